// What a run takes and what changes a tick: the cameras ticked when it
// starts, or an address typed since the last tick; ticks that only a tick
// action changes; one failed rule for the Tick menu and the count line.
// The cameras are listed without a network: nothing here reaches a camera.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <thread>

#include "AppSupport.h"
#include "app/PictureWindow.h"
#include "flows/RunPlan.h"
#include "foundation/Exception.h"
#include "foundation/StreamMemory.h"

using namespace apptest;

namespace {

// Nothing listens there: a picture asked for fails at once.
constexpr std::uint16_t kNoCameraPort = 9;

}  // namespace

class TargetsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ConfigHome> home_;
    std::shared_ptr<Record> record_;
    std::unique_ptr<TTntForm1> w_;
    std::optional<QString> answer_;
    QStringList filters_;

    // Lists cameras at hosts 2, 3, ... of this process's loopback block.
    void List(int count) {
        for (int i = 0; i < count; ++i) {
            KS7000AddrInherit record;
            const QStringList parts = LoopbackAddress(2 + i).split('.');
            for (int b = 0; b < 4; ++b) {
                record.ip[b] = static_cast<std::uint8_t>(parts[b].toInt());
            }
            record.mac[0] = 0x02;
            record.mac[5] = static_cast<std::uint8_t>(0x10 + i);
            KS7000ClientInherit1::Camera info{};
            info.model = 7010;
            info.version = 62100;
            w_->CameraList().Insert(TTntForm1::Camera(record, info));
        }
    }
    const TTntForm1::Camera& At(int row) { return w_->CameraList().At(row); }
    ListRow Shown(int i) { return ShownRow(*w_, i); }
    QString Ip(int row) { return QString::fromStdString(At(row).IpText().c_str()); }

    QString NoTarget() const { return QString("Error: ") + TTntForm1::kNoTarget; }

    // TickedTargets' refusal, or empty when it gave targets.
    QString Refusal() {
        try {
            w_->TickedTargets();
        } catch (const Exception& e) {
            return QString::fromStdString(e.message());
        }
        return {};
    }

    void Show() {
        w_->show();
        w_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w_.get()));
    }

    QPoint CellCentre(int row, int column) {
        return w_->TntListView1->visualRect(Shown(row).Index(column)).center();
    }

    // As a mouse sends a double-click: press, release, double-click, release.
    void DoubleClick(int row) {
        QWidget* viewport = w_->TntListView1->viewport();
        const QPoint at = CellCentre(row, CameraListModel::colIp);
        QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
    }

private slots:
    void initTestCase() { InstallStreamMemory(); }
    void init() {
        home_ = std::make_unique<ConfigHome>();
        record_ = std::make_shared<Record>();
        answer_.reset();
        filters_.clear();
        w_ = std::make_unique<TTntForm1>(
            ChosenFileServices(record_, kNoCameraPort, &answer_, &filters_));
    }
    void cleanup() {
        w_.reset();
        home_.reset();
    }

    // Ticked with the Tick menu, focus into the address boxes, a folder
    // chosen from the menu: the run's question names the ticked cameras,
    // and every tick is still there.
    void tickedCamerasStayTheTarget() {
        List(3);
        Show();
        w_->TickAll1->trigger();
        QCOMPARE(w_->TickedCount(), 3);
        QCOMPARE(w_->Button1->text(), QString("Upgrade Firmware (3 ticked)"));
        QCOMPARE(w_->Button4->text(), QString("Upgrade Hardware (3 ticked)"));

        // Focus alone, by Tab and by a click, changes no tick.
        w_->TntListView1->setFocus();
        QTest::keyClick(w_->TntListView1, Qt::Key_Tab);
        w_->Edit2->setFocus();
        QTest::mouseClick(w_->Edit3, Qt::LeftButton);
        QVERIFY(w_->TntGroupBox1->isAncestorOf(QApplication::focusWidget()));
        QCOMPARE(w_->TickedCount(), 3);

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QFile file(folder.filePath("fwupdate_7010.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("0001\n0002\n");
        file.close();
        answer_ = folder.path();
        record_->confirmAnswers = {false};
        w_->FirmwareFolder1->trigger();

        QCOMPARE(record_->confirmations,
                 QStringList{"Firmware from folder (3 ticked)|Firmware from folder on 3 ticked "
                             "cameras with " +
                             folder.path() + "?"});
        QVERIFY(!w_->RunActive());
        QCOMPARE(w_->StateLabel->text(), QString("Error: canceled"));
        QCOMPARE(w_->TickedCount(), 3);
        const TTntForm1::RunTargets targets = w_->TickedTargets();
        QCOMPARE(targets.cameras.size(), std::size_t{3});
        for (std::size_t i = 0; i < 3; ++i) {
            QVERIFY(!targets.cameras[i].typed);
            QCOMPARE(QString::fromStdString(targets.cameras[i].ip), Ip(static_cast<int>(i)));
        }
    }

    // The address in the boxes is a target only when none is ticked and it
    // was typed by hand since the last tick.
    void typedAddressOnlyWhenTypedSinceTheLastTick() {
        List(2);
        answer_ = home_->Path() + "/fwupdate.txt";
        {
            QFile firmware(*answer_);
            QVERIFY(firmware.open(QIODevice::WriteOnly));
            firmware.write("0001\n");
        }
        // The address left from the last session was not typed now.
        QCOMPARE(Refusal(), QString(TTntForm1::kNoTarget));
        QCOMPARE(w_->Button1->text(), QString("Upgrade Firmware"));
        w_->Button1->click();
        QCOMPARE(w_->StateLabel->text(), NoTarget());
        QVERIFY(record_->confirmations.isEmpty());
        QVERIFY(!w_->RunActive());

        // Typed by hand: the run goes there, and the buttons say so.
        const QString typed = LoopbackAddress(200);
        TypeByHand(*w_, typed);
        QVERIFY(w_->AddressTyped());
        QCOMPARE(w_->Button1->text(), "Upgrade Firmware (" + typed + ")");
        QCOMPARE(w_->Button4->text(), "Upgrade Hardware (" + typed + ")");
        TTntForm1::RunTargets targets = w_->TickedTargets();
        QCOMPARE(targets.cameras.size(), std::size_t{1});
        QVERIFY(targets.cameras[0].typed);
        QCOMPARE(QString::fromStdString(targets.cameras[0].ip), typed);
        QCOMPARE(targets.rows[0], nullptr);

        // A tick since: the ticked camera alone, the typed address no more.
        Shown(1).setCheckState(CameraListModel::colMac, Qt::Checked);
        QVERIFY(!w_->AddressTyped());
        QCOMPARE(w_->Button1->text(), QString("Upgrade Firmware (1 ticked)"));
        targets = w_->TickedTargets();
        QCOMPARE(targets.cameras.size(), std::size_t{1});
        QVERIFY(!targets.cameras[0].typed);
        QCOMPARE(QString::fromStdString(targets.cameras[0].ip), Ip(1));
        Shown(1).setCheckState(CameraListModel::colMac, Qt::Unchecked);
        QCOMPARE(Refusal(), QString(TTntForm1::kNoTarget));
        QCOMPARE(w_->Button1->text(), QString("Upgrade Firmware"));

        // A listed camera's address typed: its row, with its record.
        TypeByHand(*w_, Ip(0));
        targets = w_->TickedTargets();
        QCOMPARE(targets.cameras.size(), std::size_t{1});
        QVERIFY(!targets.cameras[0].typed);
        QCOMPARE(targets.rows[0], &At(0));
        QCOMPARE(targets.cameras[0].before->model, 7010u);

        // An address the window writes is not typed: a click in the list.
        Shown(0).setCheckState(CameraListModel::colMac, Qt::Checked);
        w_->TntListView1Click();
        Shown(0).setCheckState(CameraListModel::colMac, Qt::Unchecked);
        QCOMPARE(Refusal(), QString(TTntForm1::kNoTarget));

        // The run's question names the typed address.
        TypeByHand(*w_, typed);
        record_->confirmAnswers = {false};
        w_->Button1->click();
        QCOMPARE(record_->confirmations,
                 QStringList{"Upgrade Firmware (" + typed + ")|Upgrade Firmware on the camera at " +
                             typed + " with " + *answer_ + "?"});
        QVERIFY(!w_->RunActive());
    }

    // Editing an address box takes every tick away; writing into it from
    // the list does not.
    void editingClearsTheTicks() {
        List(3);
        w_->TickAllClick();
        w_->ShowAddress(At(1));
        QCOMPARE(w_->TickedCount(), 3);
        QTest::keyClick(w_->Edit4, Qt::Key_Backspace);
        QCOMPARE(w_->TickedCount(), 0);
        QVERIFY(w_->AddressTyped());
    }

    // Arrow keys move the current row and tick nothing; Space ticks and
    // unticks the current row.
    void keysMoveWithoutTicking() {
        List(4);
        Show();
        QTreeView* list = w_->TntListView1;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          CellCentre(0, CameraListModel::colIp));
        QCOMPARE(w_->TickedCount(), 1);
        QVERIFY(Shown(0).checkState(CameraListModel::colMac) == Qt::Checked);

        for (int i = 0; i < 2; ++i) {
            QTest::keyClick(list, Qt::Key_Down);
        }
        QCOMPARE(list->currentIndex().row(), 2);
        QTest::keyClick(list, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(list->currentIndex().row(), 3);
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(w_->TickedCount(), 1);

        QTest::keyClick(list, Qt::Key_Space);
        QCOMPARE(w_->TickedCount(), 2);
        QVERIFY(Shown(2).checkState(CameraListModel::colMac) == Qt::Checked);
        QCOMPARE(w_->Edit4->text(), Ip(2).section('.', 3));
        QTest::keyClick(list, Qt::Key_Space);
        QCOMPARE(w_->TickedCount(), 1);
        QVERIFY(Shown(2).checkState(CameraListModel::colMac) == Qt::Unchecked);
        QVERIFY(Shown(0).checkState(CameraListModel::colMac) == Qt::Checked);
    }

    // A double-click opens the camera's picture and leaves its tick as it
    // was.
    void doubleClickOpensThePictureWithoutTicking() {
        List(2);
        Show();
        // The pictures asked for give up soon: nothing answers them.
        w_->Client().SetTimeout(20);
        w_->Client().SetTransferTimeout(20);
        QWidget* viewport = w_->TntListView1->viewport();
        DoubleClick(0);
        QVERIFY(w_->PictureWindowOf(At(0)));
        QCOMPARE(w_->TickedCount(), 0);

        Shown(1).setCheckState(CameraListModel::colMac, Qt::Checked);
        DoubleClick(1);
        QVERIFY(w_->PictureWindowOf(At(1)));
        QCOMPARE(w_->TickedCount(), 1);
        QVERIFY(Shown(1).checkState(CameraListModel::colMac) == Qt::Checked);

        // A plain click still ticks.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, CellCentre(0, CameraListModel::colIp));
        QCOMPARE(w_->TickedCount(), 2);
    }

    // A new run starts without the last run's totals, and the rows keep
    // their places while its results come in; sorted again at its end.
    void runKeepsRowsInPlace() {
        List(3);
        w_->TntListView1->sortByColumn(CameraListModel::colResult, Qt::AscendingOrder);
        w_->ShowStatus("3 cameras: 0 succeeded, 3 failed, 0 skipped", StatusColour::Red);
        std::atomic<bool> release{false};
        RunPlan plan("test");
        // The first camera succeeds, the second errs, the last waits to be
        // let go: "error" sorts before "success".
        plan.Work([&release](CameraWork& work) {
            if (work.index == 2) {
                for (int i = 0; i < 2000 && !release.load(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            work.report.result = work.index == 1 ? CameraResult::Error : CameraResult::Success;
        });
        w_->TickAllClick();
        w_->StartRun(w_->TickedTargets(), std::move(plan));
        QCOMPARE(w_->StateLabel->text(), QString());
        QVERIFY(QTest::qWaitFor([&] { return !At(1).Result().empty(); }, 10000));
        QTest::qWait(20);
        QCOMPARE(Shown(0).text(CameraListModel::colIp), Ip(0));
        QCOMPARE(Shown(1).text(CameraListModel::colIp), Ip(1));
        QCOMPARE(Shown(1).text(CameraListModel::colResult), QString("error"));
        release = true;
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(Shown(0).text(CameraListModel::colIp), Ip(1));
        QCOMPARE(w_->StateLabel->text(), QString("3 cameras: 2 succeeded, 1 failed, 0 skipped"));
    }

    // "Tick > All failed" and the count line take every camera that did not
    // get its work: erred, stopped, cut short, or never begun.
    void oneFailedRule() {
        List(7);
        const struct {
            CameraResult result;
            const char* message;
            bool failed;
            const char* shown;
        } cases[] = {
            {CameraResult::Success, "Firmware upgrade successful", false, "success"},
            {CameraResult::Error, "timeout", true, "error"},
            {CameraResult::Stopped, "stopped (3 of 300 words confirmed)", true, "stopped"},
            {CameraResult::Interrupted, "interrupted", true, "interrupted"},
            {CameraResult::NotBegunStopped, "stopped", true, "not started (stopped)"},
            {CameraResult::NotBegunAfterFailure, "not begun after a failure", true,
             "not started (after a failure)"},
            {CameraResult::LeftOut, "other model", false, "skipped (other model)"},
        };
        for (int i = 0; i < 7; ++i) {
            CameraReport report;
            report.result = cases[i].result;
            report.message = cases[i].message;
            w_->CameraList().SetReport(At(i), report, true);
        }
        w_->CameraList().Flush();
        w_->TickFailed1->trigger();
        for (int i = 0; i < 7; ++i) {
            QCOMPARE(At(i).ticked, cases[i].failed);
            QCOMPARE(w_->CameraList().index(i, CameraListModel::colResult).data().toString(),
                     QString(cases[i].shown));
        }
        QCOMPARE(w_->CountText(), std::string("7 cameras: 5 ticked, 5 failed"));
    }
};

QTEST_MAIN(TargetsTest)
#include "TargetsTest.moc"
