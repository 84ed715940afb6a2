// The camera list: cameras added by their typed address (virtual cameras on
// loopback addresses), row texts, ticks and selection, and the walk over the
// ticked cameras.
#include <arpa/inet.h>

#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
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

CameraConfig Camera(int host, std::uint8_t macEnd, std::uint16_t port, std::uint16_t model) {
    return vcam::CameraBuilder::Loopback(LoopbackAddress(host).toStdString(), port)
        .NoWeb()
        .Model(model)
        .Sensors(11, 12)
        .MacEnding(macEnd)
        .Retransmit(std::chrono::milliseconds(200));
}

int IdentifyStarts(const kestrel::sim::VirtualCamera& camera) {
    int n = 0;
    for (const auto& c : camera.commands()) {
        n += c.name == "getreg?page=3;reg=122;" ? 1 : 0;
    }
    return n;
}

QStringList Row(QTreeWidgetItem* row) {
    QStringList texts;
    for (int c = 0; c < 7; ++c) {
        texts << row->text(c);
    }
    return texts;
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

    void Type(int host) { TypeAddress(*w_, LoopbackAddress(host)); }

    QString Boxes() const {
        return w_->Edit1->text() + "." + w_->Edit2->text() + "." + w_->Edit3->text() + "." +
               w_->Edit4->text();
    }

private slots:
    // As the program's main does.
    void initTestCase() { InstallStreamMemory(); }
    void init() {
        home_ = std::make_unique<ConfigHome>();
        record_ = std::make_shared<Record>();
        site_ = LoopbackSite::Open({2, 3, 4, 5}, [](int host, std::uint16_t port) {
            constexpr std::uint8_t macEnds[] = {0x30, 0x10, 0x40, 0x50};
            constexpr std::uint16_t models[] = {7010, 7024, 7010, 7050};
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
        QVERIFY(site_);
        Cam(4).failNext("reg_get", 1000);
        w_ = std::make_unique<TTntForm1>(Services(record_, site_->Port()));
        w_->Client().SetIP("127.0.0.1");
    }
    void cleanup() {
        w_.reset();
        site_.reset();
        home_.reset();
    }

    void typedAddressAddsATickedRow() {
        MIB_IPNETROW stale;
        stale.dwAddr = inet_addr(LoopbackAddress(2).toUtf8().constData());
        stale.dwType = MIB_IPNET_TYPE_DYNAMIC;  // learned, so it goes
        record_->arpRows = {stale};
        Type(2);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->TntListView1->topLevelItemCount(), 1);
        QTreeWidgetItem* row = w_->TntListView1->topLevelItem(0);
        QCOMPARE(Row(row), (QStringList{"02-00-00-0B-C2-30", LoopbackAddress(2),
                                        QString::fromStdString(ModelTextForCode(7010)), "62100",
                                        "11", "12", ""}));
        QCOMPARE(row->checkState(TTntForm1::colMac), Qt::Checked);
        QCOMPARE(w_->TickedCount(), 1);
        QCOMPARE(record_->arpDeleted, std::vector<std::string>{LoopbackAddress(2).toStdString()});
        QCOMPARE(QString(w_->Client().GetIP().c_str()), QString("127.0.0.1"));
        QVERIFY(w_->StateLabel->text().isEmpty());

        // A second camera: rows in MAC order, the new one ticked.
        Type(3);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(w_->TntListView1->topLevelItemCount(), 2);
        QCOMPARE(w_->TntListView1->topLevelItem(0)->text(TTntForm1::colMac),
                 QString("02-00-00-0B-C2-10"));
        QCOMPARE(w_->TntListView1->topLevelItem(0)->text(TTntForm1::colModel),
                 QString::fromStdString(ModelTextForCode(7024)));
        QCOMPARE(w_->TntListView1->topLevelItem(0)->checkState(TTntForm1::colMac), Qt::Checked);
        QCOMPARE(Boxes(), LoopbackAddress(3));

        // A listed address is not identified again.
        const int before = IdentifyStarts(Cam(2));
        Type(2);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(IdentifyStarts(Cam(2)), before);
        QCOMPARE(w_->TntListView1->topLevelItemCount(), 2);
    }

    void aCameraThatDoesNotAnswerIsNotAdded() {
        Type(4);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(IdentifyStarts(Cam(4)), 5);
        QCOMPARE(w_->TntListView1->topLevelItemCount(), 0);
        QVERIFY2(w_->StateLabel->text().startsWith("Error: "), qPrintable(w_->StateLabel->text()));
        QCOMPARE(QString(w_->Client().GetIP().c_str()), QString("127.0.0.1"));
    }

    void aCameraClientErrorIsShownNotRetried() {
        Type(5);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(IdentifyStarts(Cam(5)), 1);
        QCOMPARE(w_->StateLabel->text(), QString("Error: Version of camera is unknown"));
        QCOMPARE(w_->TntListView1->topLevelItemCount(), 0);
        QCOMPARE(QString(w_->Client().GetIP().c_str()), QString("127.0.0.1"));
    }

    void ticksFollowSelectionAndTheAddressFollowsTheRow() {
        Type(2);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        Type(3);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        QTreeWidget* list = w_->TntListView1;
        QTreeWidgetItem* first = list->topLevelItem(0);   // host 3
        QTreeWidgetItem* second = list->topLevelItem(1);  // host 2

        list->clearSelection();
        second->setSelected(true);
        QCOMPARE(second->checkState(TTntForm1::colMac), Qt::Checked);
        QCOMPARE(Boxes(), LoopbackAddress(2));
        second->setSelected(false);
        QCOMPARE(second->checkState(TTntForm1::colMac), Qt::Unchecked);

        // A click on the tick box ticks without selecting.
        const QRect cell = list->visualItemRect(second);
        QTest::mousePress(list->viewport(), Qt::LeftButton, {},
                          QPoint(cell.left() + 6, cell.center().y()));
        QCOMPARE(second->checkState(TTntForm1::colMac), Qt::Checked);
        QVERIFY(!second->isSelected());

        // A click in the list shows the first ticked camera.
        first->setCheckState(TTntForm1::colMac, Qt::Unchecked);
        Type(3);
        w_->TntListView1Click();
        QCOMPARE(Boxes(), LoopbackAddress(2));

        // Entering the address group by hand clears every tick.
        w_->TntGroupBox1Enter();
        QCOMPARE(w_->TickedCount(), 0);
        QVERIFY(list->selectedItems().isEmpty());
    }

    void walkOverTheTickedCameras() {
        Type(2);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        Type(3);
        w_->Button5Click();
        QVERIFY(WaitForRun(*w_));
        for (int i = 0; i < 2; ++i) {
            w_->TntListView1->topLevelItem(i)->setCheckState(TTntForm1::colMac, Qt::Checked);
        }
        // A run takes the ticked cameras in the list's order, each with its
        // record; the address boxes play no part.
        Type(2);
        TTntForm1::RunTargets targets = w_->TickedTargets();
        QCOMPARE(targets.cameras.size(), std::size_t{2});
        QCOMPARE(QString::fromStdString(targets.cameras[0].ip), LoopbackAddress(3));
        QCOMPARE(QString::fromStdString(targets.cameras[1].ip), LoopbackAddress(2));
        QVERIFY(!targets.cameras[0].typed);
        QCOMPARE(targets.cameras[0].before->model, 7024u);
        QCOMPARE(targets.rows[1], &w_->CameraOfItem(w_->TntListView1->topLevelItem(1)));

        // A tick taken away leaves that camera out.
        w_->TntListView1->topLevelItem(1)->setCheckState(TTntForm1::colMac, Qt::Unchecked);
        QCOMPARE(w_->TickedTargets().cameras.size(), std::size_t{1});
    }

    void aRowOfNoCamera() {
        QTreeWidgetItem stray;
        try {
            w_->CameraOfItem(&stray);
            QFAIL("found a camera for a stray row");
        } catch (const Exception& e) {
            QCOMPARE(QString::fromStdString(e.message()), QString("item not found"));
        }
    }
};

QTEST_MAIN(CameraListTest)
#include "CameraListTest.moc"
