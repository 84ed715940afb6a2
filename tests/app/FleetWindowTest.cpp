// The main window with many cameras: a firmware run of sixteen virtual
// cameras at once whose events show while it works, Stop, closing during a
// run with Yes and with No, and the list's sort, filter, count and tick
// commands. Cameras sit on loopback addresses of this process.

#include <QAction>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>

#include "AppSupport.h"
#include "LoopbackSite.h"
#include "app/HistoryWindow.h"
#include "app/PictureWindow.h"
#include "foundation/StreamMemory.h"
#include "settings/Producer.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"

using namespace apptest;
using namespace std::chrono_literals;
using kestrel::sim::CameraConfig;
using kestrel::sim::VirtualCamera;

namespace {

constexpr int kCameras = 16;
constexpr int kResult = CameraListModel::colResult;
constexpr int kMessage = CameraListModel::colMessage;
const QString kWriting = "Firmware update in progress.";

// Host n (1 to 16) has the MAC address ending in n, so the list's first
// order is the hosts' order.
CameraConfig Camera(int host, std::uint16_t port) {
    return vcam::CameraBuilder::Loopback(LoopbackAddress(host).toStdString(), port)
        .NoWeb()
        .MacEnding(static_cast<std::uint8_t>(host))
        .Model(7024)
        .Version(62000)  // no keep-alive needed
        .VersionAfter(62400)
        // Back before the client's first repeat of a request.
        .RestartSilence(300ms)
        .Retransmit(200ms);
}

// Every datagram the camera sends is held back a little: its words take a
// while, so a test can act while they are written.
void Slow(CameraConfig& config) {
    config.misbehaviour.delay = 1.0;
    config.misbehaviour.delayTime = 10ms;
}

std::string FirmwareText(std::size_t words) {
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "%04x\n", static_cast<unsigned>(0x2000 + i));
        text += line;
    }
    return text;
}

}  // namespace

class FleetWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ConfigHome> home_;
    std::shared_ptr<Record> record_;
    std::unique_ptr<LoopbackSite> site_;
    std::unique_ptr<TTntForm1> w_;
    // The record the window is given; none: the one of the test's data home.
    std::shared_ptr<kestrel::record::Record> runRecord_;
    std::optional<QString> answer_;
    QStringList filters_;
    QTemporaryDir files_;

    // Sixteen cameras on one port; `change` adjusts each host's camera.
    void Cameras(const std::function<void(int host, CameraConfig&)>& change = {}) {
        site_.reset();  // the cameras of a former site free the addresses first
        site_ = LoopbackSite::Open(kCameras, Camera, change);
        QVERIFY(site_);
        TTntForm1::Services s = ChosenFileServices(record_, site_->Port(), &answer_, &filters_);
        if (runRecord_) {
            s.record = runRecord_;
        }
        w_ = std::make_unique<TTntForm1>(std::move(s));
        // Every camera listed through its typed address.
        for (int host = 1; host <= kCameras; ++host) {
            QVERIFY(ListTyped(*w_, LoopbackAddress(host)));
        }
        QCOMPARE(ListedCount(*w_), kCameras);
        Type(1);  // a listed address: the runs take the ticked rows
    }

    VirtualCamera& Cam(int host) { return site_->Camera(host); }

    void Type(int host) { TypeAddress(*w_, LoopbackAddress(host)); }

    ListRow Row(int i) const { return ShownRow(*w_, i); }
    // The row of a host, wherever the sort put it.
    ListRow RowOf(int host) const { return ShownRowOf(*w_, LoopbackAddress(host)); }
    // The hosts of the rows shown, in the list's order.
    QStringList Hosts() const {
        QStringList hosts;
        for (int i = 0; i < w_->ShownCameras().rowCount(); ++i) {
            hosts << Row(i).text(CameraListModel::colIp).section('.', 3);
        }
        return hosts;
    }
    // The ticked hosts, shown or hidden by the filter.
    QStringList TickedHosts() const {
        QStringList hosts;
        const CameraListModel& cameras = w_->CameraList();
        for (int host = 1; host <= kCameras; ++host) {
            for (int row = 0; row < cameras.Count(); ++row) {
                if (QString(cameras.At(row).IpText().c_str()) == LoopbackAddress(host) &&
                    cameras.Ticked(row)) {
                    hosts << QString::number(host);
                }
            }
        }
        return hosts;
    }
    int RowsSaying(const QString& text) const {
        int n = 0;
        for (int row = 0; row < ListedCount(*w_); ++row) {
            n += w_->CameraList().index(row, kMessage).data().toString() == text ? 1 : 0;
        }
        return n;
    }

    QString Firmware(std::size_t words) {
        const QString dir = files_.path() + "/KS7024";
        QDir().mkpath(dir);
        const QString path = dir + "/fwupdate_site.txt";
        std::ofstream(path.toStdString()) << FirmwareText(words);
        return path;
    }

    // Lets the window work until `done` holds (bounded).
    bool Until(const std::function<bool()>& done) { return QTest::qWaitFor(done, 60000); }

private slots:
    void initTestCase() {
        InstallStreamMemory();
        QVERIFY(files_.isValid());
    }
    void init() {
        home_ = std::make_unique<ConfigHome>();
        record_ = std::make_shared<Record>();
        runRecord_.reset();
        answer_.reset();
        filters_.clear();
    }
    void cleanup() {
        if (w_) {
            w_->StopClick();
            WaitForRun(*w_);
        }
        w_.reset();
        site_.reset();
        home_.reset();
    }

    // Sixteen cameras at once: each row shows its camera's status while the
    // run works, the window answers meanwhile, and every camera ends upgraded.
    void sixteenAtOnceShowWhileTheyWork() {
        Cameras([](int, CameraConfig& c) { Slow(c); });
        w_->SetCamerasAtOnce(16);
        w_->TickAllClick();
        answer_ = Firmware(60);

        w_->Button1->click();
        int mostWriting = 0;
        bool countedMeanwhile = false;
        for (int i = 0; i < 100000 && w_->RunActive(); ++i) {
            mostWriting = std::max(mostWriting, RowsSaying(kWriting));
            // The window's own work goes on: the count follows a tick.
            if (!countedMeanwhile && mostWriting > 1) {
                w_->TickNoneClick();
                countedMeanwhile = w_->CountLabel->text() == "16 cameras: 0 ticked, 0 failed" &&
                                   !w_->StopButton->isHidden() && !w_->Button1->isEnabled();
            }
            QTest::qWait(2);
        }
        QVERIFY(!w_->RunActive());

        QVERIFY2(mostWriting > 1, qPrintable(QString::number(mostWriting)));
        QVERIFY(countedMeanwhile);
        QCOMPARE(w_->StateLabel->text(), QString("16 cameras: 16 succeeded, 0 failed, 0 skipped"));
        QCOMPARE(w_->TntLabel1->text(), QString("16 of 16 cameras done"));
        for (int host = 1; host <= kCameras; ++host) {
            QCOMPARE(RowOf(host).text(kResult), QString("success"));
            QCOMPARE(RowOf(host).text(CameraListModel::colVersion), QString("62400"));
            QCOMPARE(Cam(host).restarts(), 1u);
            QCOMPARE(Cam(host).lastFirmware().size(), std::size_t{60});
        }
        QVERIFY(w_->Button1->isEnabled());
        QVERIFY(w_->TntButton3->isEnabled());
    }

    // Every camera's result goes into the record. After a restart of the
    // program the list shows each camera's last result again, and the
    // History window lists the run with every camera's whole message and
    // exports it and the cameras known as CSV.
    void recordedResultsOutliveTheWindow() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        runRecord_ = kestrel::record::OpenSqliteRecord((dir.path() + "/k.db").toStdString());
        const auto otherModel = [](int host, CameraConfig& c) {
            if (host == 3) {
                c.model = 7010;
            }
        };
        Cameras(otherModel);
        w_->SetCamerasAtOnce(4);
        w_->TickAllClick();
        answer_ = Firmware(20);
        w_->Button1->click();
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(w_->StateLabel->text(), QString("16 cameras: 15 succeeded, 1 failed, 0 skipped"));

        // A new window over the same record: the cameras listed again show
        // their last results, not the identification that listed them.
        w_.reset();
        Cameras(otherModel);
        for (int host = 1; host <= kCameras; ++host) {
            QCOMPARE(RowOf(host).text(kResult), QString(host == 3 ? "error" : "success"));
        }
        QCOMPARE(RowOf(3).text(kMessage), QString("File incompatible with selected camera."));
        QVERIFY(w_->CountLabel->text().endsWith("1 failed"));

        ChosenFile files(&answer_, &filters_);
        HistoryWindow history(*runRecord_, files);
        QTreeWidgetItem* firmware = nullptr;
        for (int i = 0; i < history.RunList->topLevelItemCount(); ++i) {
            if (history.RunList->topLevelItem(i)->text(1) == "firmware") {
                firmware = history.RunList->topLevelItem(i);
            }
        }
        QVERIFY(firmware);
        QCOMPARE(firmware->text(4), QString("finished"));
        history.RunList->setCurrentItem(firmware);
        QCOMPARE(history.ResultList->topLevelItemCount(), kCameras);
        int incompatible = 0;
        for (int i = 0; i < kCameras; ++i) {
            incompatible += history.ResultList->topLevelItem(i)->text(3) ==
                                    "File incompatible with selected camera."
                                ? 1
                                : 0;
        }
        QCOMPARE(incompatible, 1);

        const QString run = dir.path() + "/run.csv";
        answer_ = run;
        QVERIFY(history.ExportRun());
        std::ifstream in(run.toStdString());
        std::string line;
        int lines = 0;
        bool named = false;
        while (std::getline(in, line)) {
            ++lines;
            named =
                named || line.find("File incompatible with selected camera.") != std::string::npos;
        }
        QCOMPARE(lines, kCameras + 1);
        QVERIFY(named);
        const QString inventory = dir.path() + "/cameras.csv";
        answer_ = inventory;
        QVERIFY(history.ExportInventory());
        std::ifstream cameras(inventory.toStdString());
        lines = 0;
        while (std::getline(cameras, line)) {
            ++lines;
        }
        QCOMPARE(lines, kCameras + 1);
        QVERIFY(filters_.contains("CSV files (*.csv);;All files (*)"));
    }

    // Stop while two cameras are done and four write their words: those four
    // stop between two words and say how far they got, the ten never begun
    // are skipped and untouched. Close with Yes is the same Stop, and the
    // window then closes.
    void stopDuringARun_data() {
        QTest::addColumn<bool>("byClose");
        QTest::newRow("Stop") << false;
        QTest::newRow("Close, Yes") << true;
    }
    void stopDuringARun() {
        QFETCH(bool, byClose);
        Cameras([](int host, CameraConfig& c) {
            if (host > 2) {
                Slow(c);
            }
        });
        w_->show();
        w_->SetCamerasAtOnce(4);
        w_->TickAllClick();
        constexpr std::size_t kWords = 300;
        answer_ = Firmware(kWords);
        record_->answers = {true};

        w_->Button1->click();
        // Hosts 1 and 2 are done, their workers took hosts 5 and 6.
        QVERIFY(Until([&] {
            return RowOf(2).text(kResult) == "success" && RowOf(1).text(kResult) == "success" &&
                   RowOf(5).text(kMessage) == kWriting && RowOf(6).text(kMessage) == kWriting;
        }));
        if (byClose) {
            QVERIFY(!w_->close());
            QCOMPARE(record_->questions.size(), 1);
            QVERIFY(record_->questions[0].endsWith("|Are you sure ?"));
        } else {
            w_->StopButton->click();
        }
        QVERIFY(!w_->StopButton->isEnabled());
        QVERIFY(WaitForRun(*w_));

        // The cameras Stop never began failed too, and say so.
        QCOMPARE(w_->StateLabel->text(),
                 QString("16 cameras: 2 succeeded, 14 failed (10 not started), 0 skipped"));
        // Progress counts the cameras that ended, not those written off.
        QCOMPARE(w_->TntLabel1->text(), QString("6 of 16 cameras done"));
        QCOMPARE(w_->ProgressBar->value(), 6 * 100 / 16);
        for (int host = 1; host <= kCameras; ++host) {
            const QString result = RowOf(host).text(kResult);
            const QString message = RowOf(host).text(kMessage);
            if (host <= 2) {
                QCOMPARE(result, QString("success"));
                QCOMPARE(Cam(host).restarts(), 1u);
            } else if (host <= 6) {
                QCOMPARE(result, QString("stopped"));
                QVERIFY2(message.contains(QRegularExpression(
                             R"(\(\d+ of 300 words confirmed.*the camera was not restarted)")),
                         qPrintable(message));
                QCOMPARE(Cam(host).restarts(), 0u);
                QVERIFY(Cam(host).firmwareWords().size() < kWords);
            } else {
                QCOMPARE(result, QString("not started (stopped)"));
                // Listed by the window, never spoken to by the run.
                for (const auto& command : Cam(host).commands()) {
                    QVERIFY2(command.name.rfind("setreg?page=2;", 0) != 0, command.name.c_str());
                }
                QVERIFY(Cam(host).firmwareWords().empty());
            }
        }
        QCOMPARE(w_->Closing(), byClose);
        QCOMPARE(w_->isVisible(), !byClose);
    }

    // No to the question: the window stays exactly as it was, the run goes
    // on to its end, and then the Close button, the menu and the picture
    // windows work.
    void closeWithNoChangesNothing() {
        Cameras([](int host, CameraConfig& c) {
            if (host > 12) {
                Slow(c);
            }
        });
        w_->show();
        w_->SetCamerasAtOnce(4);
        w_->TickAllClick();
        answer_ = Firmware(100);
        record_->answers = {false};

        w_->Button1->click();
        QVERIFY(Until([&] { return RowOf(13).text(kMessage) == kWriting; }));
        const QString status = w_->StateLabel->text();
        const QString label = w_->TntLabel1->text();
        QVERIFY(!w_->close());
        QCOMPARE(record_->questions.size(), 1);
        QVERIFY(w_->isVisible());
        QVERIFY(!w_->Closing());
        QVERIFY(w_->StopButton->isVisible());
        QVERIFY(w_->StopButton->isEnabled());
        QVERIFY(!w_->TntButton3->isEnabled());
        QVERIFY(!w_->Firmware1->isEnabled());
        QCOMPARE(w_->StateLabel->text(), status);
        QCOMPARE(w_->TntLabel1->text(), label);
        // A picture window works while the run goes on.
        PictureWindow* during = w_->PictureClick(w_->CameraOfItem(RowOf(1).Index()));
        QVERIFY(QTest::qWaitFor([during] { return !during->Busy(); }, 20000));
        QVERIFY(!during->Jpeg().empty());
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->StateLabel->text(), QString("16 cameras: 16 succeeded, 0 failed, 0 skipped"));
        QVERIFY(w_->isVisible());
        QVERIFY(w_->TntButton3->isEnabled());
        QVERIFY(w_->Firmware1->isEnabled());
        QVERIFY(!w_->StopButton->isVisible());
        PictureWindow* after = w_->PictureClick(w_->CameraOfItem(RowOf(16).Index()));
        QVERIFY(QTest::qWaitFor([after] { return !after->Busy(); }, 20000));
        QVERIFY(!after->Jpeg().empty());
        QCOMPARE(record_->questions.size(), 1);
    }

    // Sort by a column as numbers, filter, count, and the tick commands on
    // the rows shown; a run still takes every ticked row.
    void sortFilterAndTickCommands() {
        // Hosts 1 to 16: 7010 for odd hosts, 7024 for even; versions fall
        // from 61400 to 52400; the first sensor word grows from 7 to 112, so
        // its text order would differ, as would the addresses'.
        Cameras([](int host, CameraConfig& c) {
            c.model = host % 2 == 1 ? 7010 : 7024;
            c.version = static_cast<std::uint16_t>(62000 - host * 600);
            c.sensorA = static_cast<std::uint16_t>(host * 7);
        });
        const QString model7024 = QString::fromStdString(ModelTextForCode(7024));
        QTreeView* list = w_->TntListView1;
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));

        // A click on the header sorts by that column, as numbers.
        QHeaderView* header = list->header();
        const auto clickHeader = [&](int column) {
            QTest::mouseClick(
                header->viewport(), Qt::LeftButton, {},
                QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
        };
        QStringList expected;
        for (int host = 1; host <= kCameras; ++host) {
            expected << QString::number(host);
        }
        const QStringList reversed(expected.rbegin(), expected.rend());
        const struct {
            int column;
            QStringList ascending;
        } sorts[] = {{CameraListModel::colProc, expected}, {CameraListModel::colVersion, reversed}};
        for (const auto& sort : sorts) {
            clickHeader(sort.column);
            QCOMPARE(list->header()->sortIndicatorSection(), sort.column);
            const bool up = header->sortIndicatorOrder() == Qt::AscendingOrder;
            QCOMPARE(Hosts(), up ? sort.ascending
                                 : QStringList(sort.ascending.rbegin(), sort.ascending.rend()));
            clickHeader(sort.column);  // the other way
            QCOMPARE(Hosts(), !up ? sort.ascending
                                  : QStringList(sort.ascending.rbegin(), sort.ascending.rend()));
        }
        clickHeader(CameraListModel::colIp);
        QCOMPARE(list->header()->sortIndicatorSection(), int(CameraListModel::colIp));
        list->sortByColumn(CameraListModel::colIp, Qt::AscendingOrder);
        QCOMPARE(Hosts(), expected);

        // The filter matches the model text: the even hosts.
        w_->TickNoneClick();
        w_->FilterEdit->setText(model7024.toLower());
        QCOMPARE(Hosts(), (QStringList{"2", "4", "6", "8", "10", "12", "14", "16"}));
        QCOMPARE(w_->CountLabel->text(), QString("16 cameras (8 shown): 0 ticked, 0 failed"));
        w_->TickAllClick();
        QCOMPARE(TickedHosts(), (QStringList{"2", "4", "6", "8", "10", "12", "14", "16"}));
        // The MAC address, the address and the version match too.
        const struct {
            QString filter;
            QStringList hosts;
        } matches[] = {
            {"C2-0B", {"11"}}, {LoopbackAddress(13), {"13"}}, {"56000", {"10"}}, {"", expected}};
        for (const auto& m : matches) {
            w_->FilterEdit->setText(m.filter);
            QCOMPARE(Hosts(), m.hosts);
        }
        // Hidden ticked rows are counted, kept by None and run on.
        w_->FilterEdit->setText(LoopbackAddress(3));
        QCOMPARE(w_->CountLabel->text(),
                 QString("16 cameras (1 shown): 8 ticked (8 hidden by the filter), 0 failed"));
        w_->TickAllClick();
        w_->FilterEdit->setText(LoopbackAddress(1));  // hosts 1 and 10 to 16
        w_->TickNoneClick();
        QCOMPARE(TickedHosts(), (QStringList{"2", "3", "4", "6", "8"}));
        QCOMPARE(w_->TickedTargets().cameras.size(), std::size_t{5});
        w_->FilterEdit->clear();

        w_->TickNoneClick();
        w_->TickModelClick(7010);
        QCOMPARE(TickedHosts(), (QStringList{"1", "3", "5", "7", "9", "11", "13", "15"}));
        w_->TickNoneClick();
        w_->TickBelowVersionClick(54000);  // hosts 14 to 16 have 53600 to 52400
        QCOMPARE(TickedHosts(), (QStringList{"14", "15", "16"}));
        // The model menu lists the models shown.
        w_->FilterEdit->setText(model7024);
        emit w_->TickModel1->aboutToShow();
        QCOMPARE(w_->TickModel1->actions().size(), 1);
        QCOMPARE(w_->TickModel1->actions()[0]->text(), model7024);
        w_->FilterEdit->clear();

        // A run on the ticked rows: the 7010 cameras refuse a 7024 file.
        w_->TickNoneClick();
        RowOf(1).setCheckState(CameraListModel::colMac, Qt::Checked);
        RowOf(2).setCheckState(CameraListModel::colMac, Qt::Checked);
        answer_ = Firmware(4);
        w_->Button1->click();
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(RowOf(1).text(kResult), QString("error"));
        QCOMPARE(RowOf(2).text(kResult), QString("success"));
        QTest::qWait(0);
        QCOMPARE(w_->CountLabel->text(), QString("16 cameras: 2 ticked, 1 failed"));
        w_->TickNoneClick();
        w_->TickFailedClick();
        QCOMPARE(TickedHosts(), QStringList{"1"});
        w_->FilterEdit->setText("error");
        QCOMPARE(Hosts(), QStringList{"1"});
        w_->FilterEdit->clear();
    }

    // A click without Ctrl selects one row and leaves the other ticks; Ctrl
    // and Shift select as usual; typing into the address boxes clears every
    // tick, the focus entering them none.
    void clicksKeepOtherTicks() {
        Cameras();
        QTreeView* list = w_->TntListView1;
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        w_->TickNoneClick();
        RowOf(1).setCheckState(CameraListModel::colMac, Qt::Checked);
        RowOf(2).setCheckState(CameraListModel::colMac, Qt::Checked);
        const auto click = [&](int host, Qt::KeyboardModifiers modifiers) {
            const QRect cell = list->visualRect(RowOf(host).Index());
            QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers,
                              QPoint(list->columnViewportPosition(CameraListModel::colIp) + 10,
                                     cell.center().y()));
        };
        click(4, {});
        QCOMPARE(TickedHosts(), (QStringList{"1", "2", "4"}));
        click(5, {});  // host 4 loses the selection, not the tick
        QVERIFY(!list->selectionModel()->isRowSelected(RowOf(4).Index().row()));
        QCOMPARE(TickedHosts(), (QStringList{"1", "2", "4", "5"}));
        click(7, Qt::ShiftModifier);  // 5 to 7
        QCOMPARE(TickedHosts(), (QStringList{"1", "2", "4", "5", "6", "7"}));
        click(9, Qt::ControlModifier);
        QCOMPARE(list->selectionModel()->selectedRows().size(), 4);
        click(6, Qt::ControlModifier);  // a Ctrl click takes one row out
        QCOMPARE(TickedHosts(), (QStringList{"1", "2", "4", "5", "7", "9"}));
        QTest::keyClick(list, Qt::Key_Down);  // one row selected, the ticks stay
        QCOMPARE(list->selectionModel()->selectedRows(), QModelIndexList{RowOf(7).Index()});
        QCOMPARE(TickedHosts(), (QStringList{"1", "2", "4", "5", "7", "9"}));
        w_->Edit1->setFocus();
        QCOMPARE(TickedHosts(), (QStringList{"1", "2", "4", "5", "7", "9"}));
        TypeByHand(*w_, LoopbackAddress(200));
        QCOMPARE(w_->TickedCount(), 0);
    }
};

QTEST_MAIN(FleetWindowTest)
#include "FleetWindowTest.moc"
