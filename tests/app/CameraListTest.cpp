// The camera list: cameras added by their typed address (virtual cameras on
// loopback addresses), row texts, ticks and selection, and the walk over the
// ticked cameras.
#include <arpa/inet.h>

#include <QLabel>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QTextDocument>
#include <QTreeView>
#include <QtTest>

#include "AppSupport.h"
#include "LoopbackSite.h"
#include "foundation/Exception.h"
#include "foundation/StreamMemory.h"
#include "settings/Producer.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"

using namespace apptest;
using kestrel::sim::CameraConfig;

namespace {

// The sensor versions 11 and 12 are the Proc and Net texts the rows are checked for. The MAC
// ending decides where the camera lands in the list, whatever its host number.
CameraConfig Camera(int host, std::uint8_t macEnd, std::uint16_t port, std::uint16_t model) {
    return vcam::CameraBuilder::Loopback(LoopbackAddress(host).toStdString(), port)
        .NoWeb()
        .Model(model)
        .Sensors(11, 12)
        .MacEnding(macEnd)
        .Retransmit(std::chrono::milliseconds(200));
}

// Counts how often the camera was asked for this one register. The tests take that as the number
// of identification attempts, so they can tell a retry from a single try.
int IdentifyStarts(const kestrel::sim::VirtualCamera& camera) {
    int n = 0;
    for (const auto& c : camera.commands()) {
        n += c.name == "getreg?page=3;reg=122;" ? 1 : 0;
    }
    return n;
}

}  // namespace

class CameraListTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ConfigHome> home_;
    std::shared_ptr<Record> record_;
    std::unique_ptr<LoopbackSite> site_;
    std::unique_ptr<TTntForm1> w_;

    // Hosts: 2 a 7010 (MAC ..30), 3 a 7024 (MAC ..10), 4 never identifies,
    // 5 a 7050 reporting version 0.
    kestrel::sim::VirtualCamera& Cam(int host) { return site_->Camera(host); }

    // Fills the address boxes without clearing the ticks. `TypeByHand`, used further down, stands
    // for the user's own typing, which does clear them.
    void Type(int host) { TypeAddress(*w_, LoopbackAddress(host)); }

    QString Boxes() const {
        return w_->Edit1->text() + "." + w_->Edit2->text() + "." + w_->Edit3->text() + "." +
               w_->Edit4->text();
    }

private slots:
    // As the program's main does.
    void initTestCase() { InstallStreamMemory(); }
    // Each test gets its own settings, record, cameras and window. The cameras open before the
    // window because the window's services need the port they share.
    void init() {
        home_ = std::make_unique<ConfigHome>();
        record_ = std::make_shared<Record>();
        site_ = LoopbackSite::Open({2, 3, 4, 5}, [](int host, std::uint16_t port) {
            constexpr std::uint8_t macEnds[] = {0x30, 0x10, 0x40, 0x50};
            constexpr std::uint16_t models[] = {7010, 7024, 7010, 7050};
            // Hosts start at 2 and the arrays at 0: host 5 takes entry 3, which is MAC ending 50
            // and model 7050.
            const auto i = static_cast<std::size_t>(host - 2);
            CameraConfig config = Camera(host, macEnds[i], port, models[i]);
            if (host == 4) {
                config.textForm = kestrel::sim::TextForm::Error;
            }
            if (host == 5) {
                config.version = 0;
            }
            return config;
        });
        // `Open` can come back with nothing. The check then leaves `init` before the lines below
        // use the site.
        QVERIFY(site_);
        // Together with the error form set above, this makes host 4 fail each time it is asked. A
        // thousand failures are far more than the five attempts a test makes.
        Cam(4).failNext("reg_get", 1000);
        w_ = std::make_unique<TTntForm1>(Services(record_, site_->Port()));
        // A known address to start from: after an add the tests check that the client points here
        // again and not at the camera just identified.
        w_->Client().SetIP("127.0.0.1");
    }
    // The window goes first, while the cameras and settings it works with still exist.
    void cleanup() {
        w_.reset();
        site_.reset();
        home_.reset();
    }

    void typedAddressAddsATickedRow() {
        MIB_IPNETROW stale;
        // `inet_addr` gives the address in network byte order, which is how an ARP row holds it.
        stale.dwAddr = inet_addr(LoopbackAddress(2).toUtf8().constData());
        stale.dwType = MIB_IPNET_TYPE_DYNAMIC;  // learned, so it goes
        record_->arpRows = {stale};
        Type(2);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(ListedCount(*w_), 1);
        ListRow row = ShownRow(*w_, 0);
        QCOMPARE(row.Texts(), (QStringList{"02-00-00-0B-C2-30", LoopbackAddress(2),
                                           QString::fromStdString(ModelTextForCode(7010)), "62100",
                                           "11", "12", ""}));
        QCOMPARE(row.checkState(CameraListModel::colMac), Qt::Checked);
        QCOMPARE(w_->TickedCount(), 1);
        // Adding the camera has to drop the stale ARP entry for its address, exactly once and for
        // no other address.
        QCOMPARE(record_->arpDeleted, std::vector<std::string>{LoopbackAddress(2).toStdString()});
        QCOMPARE(QString(w_->Client().GetIP().c_str()), QString("127.0.0.1"));
        QVERIFY(w_->StateLabel->text().isEmpty());

        // A second camera: rows in MAC order, the new one ticked.
        Type(3);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(ListedCount(*w_), 2);
        QCOMPARE(ShownRow(*w_, 0).text(CameraListModel::colMac), QString("02-00-00-0B-C2-10"));
        QCOMPARE(ShownRow(*w_, 0).text(CameraListModel::colModel),
                 QString::fromStdString(ModelTextForCode(7024)));
        QCOMPARE(ShownRow(*w_, 0).checkState(CameraListModel::colMac), Qt::Checked);
        QCOMPARE(Boxes(), LoopbackAddress(3));

        // A listed address is not identified again.
        const int before = IdentifyStarts(Cam(2));
        Type(2);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(IdentifyStarts(Cam(2)), before);
        QCOMPARE(ListedCount(*w_), 2);
    }

    void aCameraThatDoesNotAnswerIsNotAdded() {
        Type(4);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        // A camera that does not answer properly is tried five times before the add gives up. The
        // client's own address has to be restored on this path too.
        QCOMPARE(IdentifyStarts(Cam(4)), 5);
        QCOMPARE(ListedCount(*w_), 0);
        QVERIFY2(w_->StateLabel->text().startsWith("Error: "), qPrintable(w_->StateLabel->text()));
        QCOMPARE(QString(w_->Client().GetIP().c_str()), QString("127.0.0.1"));
    }

    void aCameraClientErrorIsShownNotRetried() {
        Type(5);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        // The camera answers, but with version 0. Asking again would bring the same answer, so one
        // attempt is all it gets, against five for host 4.
        QCOMPARE(IdentifyStarts(Cam(5)), 1);
        QCOMPARE(w_->StateLabel->text(), QString("Error: Version of camera is unknown"));
        QCOMPARE(ListedCount(*w_), 0);
        QCOMPARE(QString(w_->Client().GetIP().c_str()), QString("127.0.0.1"));
    }

    void ticksFollowSelectionAndTheAddressFollowsTheRow() {
        Type(2);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        Type(3);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        QTreeView* list = w_->TntListView1;
        QItemSelectionModel* selection = list->selectionModel();
        ListRow first = ShownRow(*w_, 0);   // host 3
        ListRow second = ShownRow(*w_, 1);  // host 2

        // Adding a camera may leave its row selected, and selecting a selected row signals no
        // change. Clearing first makes the next select a real change that the ticks can follow.
        list->clearSelection();
        selection->select(second.Index(), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(second.checkState(CameraListModel::colMac), Qt::Checked);
        QCOMPARE(Boxes(), LoopbackAddress(2));
        selection->select(second.Index(),
                          QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        QCOMPARE(second.checkState(CameraListModel::colMac), Qt::Unchecked);

        // A click on the tick box ticks without selecting.
        const QRect cell = list->visualRect(second.Index());
        // Six pixels in from the left edge of the cell lies on the tick box and not on the text.
        // The tick has to change on the press alone, as no release is sent.
        QTest::mousePress(list->viewport(), Qt::LeftButton, {},
                          QPoint(cell.left() + 6, cell.center().y()));
        QCOMPARE(second.checkState(CameraListModel::colMac), Qt::Checked);
        QVERIFY(!selection->isRowSelected(second.Index().row()));

        // A click in the list shows the first ticked camera.
        first.setCheckState(CameraListModel::colMac, Qt::Unchecked);
        Type(3);
        w_->TntListView1Click();
        QCOMPARE(Boxes(), LoopbackAddress(2));

        // Typing into the address boxes by hand clears every tick.
        TypeByHand(*w_, LoopbackAddress(9));
        QCOMPARE(w_->TickedCount(), 0);
        QVERIFY(!selection->hasSelection());
    }

    void walkOverTheTickedCameras() {
        Type(2);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        Type(3);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        // Ticks both rows outright, so the test does not depend on which ticks are left after the
        // second camera was added.
        for (int i = 0; i < 2; ++i) {
            ShownRow(*w_, i).setCheckState(CameraListModel::colMac, Qt::Checked);
        }
        // A run takes the ticked cameras in the list's order, each with its
        // record; the address boxes play no part.
        Type(2);
        // `cameras` and `rows` run in parallel: entry i of `rows` points to the listed camera that
        // entry i of `cameras` was made from. Host 3 comes first through its lower MAC address,
        // although host 2 was added first and is in the boxes.
        TTntForm1::RunTargets targets = w_->TickedTargets();
        QCOMPARE(targets.cameras.size(), std::size_t{2});
        QCOMPARE(QString::fromStdString(targets.cameras[0].ip), LoopbackAddress(3));
        QCOMPARE(QString::fromStdString(targets.cameras[1].ip), LoopbackAddress(2));
        // A target from the list is not marked as typed, and `before` holds what is known of the
        // camera, here model 7024.
        QVERIFY(!targets.cameras[0].typed);
        QCOMPARE(targets.cameras[0].before->model, 7024u);
        QCOMPARE(targets.rows[1], &w_->CameraOfItem(ShownRow(*w_, 1).Index()));

        // A tick taken away leaves that camera out.
        ShownRow(*w_, 1).setCheckState(CameraListModel::colMac, Qt::Unchecked);
        QCOMPARE(w_->TickedTargets().cameras.size(), std::size_t{1});
    }

    void aRowOfNoCamera() {
        // No index, and an index of another model.
        QStandardItemModel other(1, 1);
        // The second index is valid in itself, row 0 and column 0 of another model, so checking
        // `isValid` alone would let it through.
        for (const QModelIndex& stray : {QModelIndex(), other.index(0, 0)}) {
            try {
                w_->CameraOfItem(stray);
                // Reached only if no exception came. `QFAIL` records the failure and returns, so
                // the catch below does not see it.
                QFAIL("found a camera for a stray row");
            } catch (const Exception& e) {
                QCOMPARE(QString::fromStdString(e.message()), QString("item not found"));
            }
        }
    }

    // A tooltip shows what a camera's failure said as it is, markup too.
    void toolTipsShowTextAsItIs() {
        // No virtual camera is involved: a camera with a bare record goes straight into the
        // window's model.
        KS7000AddrInherit record;
        record.ip[0] = 10;
        CameraListModel& cameras = w_->CameraList();
        const TTntForm1::Camera& camera =
            *cameras.Insert(TTntForm1::Camera(record, KS7000ClientInherit1::Camera{})).first;
        // Plain text is passed on as it is. Text that looks like markup is escaped into HTML,
        // which Qt then shows as the characters that were received.
        const struct {
            std::string message;
            QString tip;
        } cases[] = {{"timeout", "timeout"},
                     {"<b>x</b>", Qt::convertFromPlainText("<b>x</b>", Qt::WhiteSpaceNormal)},
                     {"a & b <i>c", Qt::convertFromPlainText("a & b <i>c", Qt::WhiteSpaceNormal)}};
        for (const auto& c : cases) {
            CameraReport report;
            report.result = CameraResult::Error;
            report.message = c.message;
            cameras.SetReport(camera, report, true);
            // The result and the message cell carry the same tooltip, so either one explains the
            // failure; the MAC cell has none.
            for (const int column : {CameraListModel::colResult, CameraListModel::colMessage}) {
                const QString tip = cameras.index(0, column).data(Qt::ToolTipRole).toString();
                QCOMPARE(tip, c.tip);
                // As the tooltip shows it: the text itself, no markup.
                QTextDocument shown;
                shown.setHtml(tip);
                QCOMPARE(Qt::mightBeRichText(tip) ? shown.toPlainText() : tip,
                         QString::fromStdString(c.message));
            }
        }
        QVERIFY(!cameras.index(0, CameraListModel::colMac).data(Qt::ToolTipRole).isValid());
    }
};

QTEST_MAIN(CameraListTest)
#include "CameraListTest.moc"
