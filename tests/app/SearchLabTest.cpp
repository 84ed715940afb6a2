// "Find Cameras" and a typed camera address on real links: the window runs in
// a workstation namespace joined through a bridge to camera namespaces with
// virtual cameras. Needs root; skips without it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryFile>
#include <QtTest>

#include "AppSupport.h"
#include "foundation/StreamMemory.h"
#include "foundation/ThreadStart.h"
#include "settings/Producer.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/LabCameras.h"
#include "tests/support/NetLab.h"

using namespace apptest;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;

namespace {

// Builds one virtual camera's settings. The second sensor number is always the first plus one, so
// 11 shows as "11|12" in an expected row and 0 shows as "0|1". The MAC ending becomes the last
// byte of the listed MAC: 0x30 gives "02-00-00-0B-C2-30".
CameraConfig Camera(const std::string& ip, std::uint8_t macEnd, std::uint16_t model,
                    std::uint16_t sensorA) {
    return vcam::CameraBuilder()
        .At(ip)
        .NoWeb()
        .Model(model)
        .Sensors(sensorA, static_cast<std::uint16_t>(sensorA + 1))
        .MacEnding(macEnd);
}

// Moves the calling thread into a namespace and back when destroyed.
class InNamespace {
public:
    // A network namespace belongs to a thread, not to the process, so the way back is taken from
    // thread-self. It must be opened before setns, because afterwards the same path names the new
    // namespace.
    explicit InNamespace(const std::string& ns) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // If either open or setns fails, the thread stays where it was and entered_ stays false.
        // Nothing is thrown, so callers must check Entered() before they rely on the namespace.
        entered_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        // The thread's membership keeps the namespace in use from here on, so this descriptor can
        // go at once, whether or not setns worked.
        if (fd >= 0) {
            close(fd);
        }
    }
    // Must run on the thread that constructed the object, since setns moves the calling thread
    // alone. Without a successful entry there is nothing to undo and only the descriptor is
    // closed.
    ~InNamespace() {
        if (entered_ && setns(home_, CLONE_NEWNET) != 0) {
            std::abort();  // never carry on in the wrong namespace
        }
        if (home_ >= 0) {
            close(home_);
        }
    }
    bool Entered() const { return entered_; }

private:
    // Descriptor of the namespace the thread came from, owned by this object and held open until
    // the destructor has gone back through it; -1 when it could not be opened.
    int home_ = -1;
    bool entered_ = false;
};

// The window with the adapters and ARP table of the namespace it runs in.
std::unique_ptr<TTntForm1> WorkstationWindow(const std::shared_ptr<Record>& record) {
    TTntForm1::Services services = Services(record);
    // Drops the adapters and ARP services that the test support supplied, so the window works with
    // those of the namespace. It therefore has to be built on a thread that has already entered
    // one.
    services.adapters.reset();
    services.arp.reset();
    return std::make_unique<TTntForm1>(std::move(services));
}

// Joins the row's cells with '|', the result last. A camera without a result ends in a bare '|',
// one with a result in "|error"; the message is not part of the text and is checked through
// colMessage.
QString Text(const ListRow& row) {
    return row.Texts().join('|');
}

}  // namespace

// Each network test builds its own namespaces, servers, settings home, record and window, on
// separate address ranges. What could leak from one test to the next is the limit on thread
// starts, which is process-wide and reset in cleanup().
class SearchLabTest : public QObject {
    Q_OBJECT

private slots:
    // As the program's main does.
    void initTestCase() { InstallStreamMemory(); }
    // Runs after a failed test too, so a limit of 0 or 1 left behind by an early return cannot
    // refuse threads to the next test.
    void cleanup() { LimitThreadStarts(-1); }
    void findCamerasListsTheSegment() {
        if (!lab::NetLab::Available()) {
            QSKIP("network namespaces need root");
        }
        lab::NetLab net;
        const std::string ws = net.Namespace("ws");
        const std::string hub = net.Namespace("hub");
        // The hub namespace holds just the bridge. The workstation and every camera host hang on
        // it by a veth pair, which makes them one broadcast segment.
        net.Bridge(hub, "br1");
        net.Veth(ws, "eth0", hub, "up1");
        net.Attach(hub, "up1", "br1");
        net.Ip(ws, "addr add 10.77.0.1/24 dev eth0");

        // One namespace per host; host 14 plays two cameras.
        const std::vector<std::vector<CameraConfig>> hosts = [] {
            // Two cameras that must stay off the list for different reasons: one gives errors
            // instead of its texts, the other answers but reports version 0.
            auto silent = Camera("10.77.0.13", 0x05, 7010, 0);
            silent.textForm = kestrel::sim::TextForm::Error;
            auto broken = Camera("10.77.0.15", 0x50, 7050, 0);
            broken.version = 0;
            return std::vector<std::vector<CameraConfig>>{
                {Camera("10.77.0.11", 0x30, 7010, 11)},
                {Camera("10.77.0.12", 0x10, 7024, 21)},
                {silent},
                {Camera("10.77.0.14", 0x40, 7095, 31), Camera("10.77.0.16", 0x20, 7020, 0)},
                {broken},
                {Camera("10.77.0.17", 0x01, 7040, 0)},  // does not hear the broadcast
            };
        }();
        std::vector<std::unique_ptr<CameraServer>> servers;
        int n = 0;
        for (const auto& configs : hosts) {
            const std::string port = "c" + std::to_string(++n);
            const std::string ns = net.Namespace("cam" + std::to_string(n));
            net.Veth(ns, "eth0", hub, port);
            net.Attach(hub, port, "br1");
            // A host with two cameras gets both addresses on the one interface, before its server
            // starts.
            for (const CameraConfig& c : configs) {
                net.Ip(ns, "addr add " + c.ip + "/24 dev eth0");
            }
            // A socket stays in the namespace of the thread that made it, so the server is
            // constructed inside the host's namespace.
            lab::RunIn(ns, [&] {
                kestrel::sim::ServerOptions options;
                // n counts from 1, so 6 is the last host, 10.77.0.17. Without a broadcast listener
                // it is missed by the search and left for the typed address further down.
                options.broadcastListener = n != 6;
                servers.push_back(std::make_unique<CameraServer>(configs, options));
            });
        }
        // The count is far above the three requests per pass, so this camera's register reads keep
        // failing for the whole search.
        servers[2]->camera().failNext("reg_get", 1000);

        // Declared before the window on purpose: locals are destroyed in reverse order, so even
        // when a check returns early the window goes first and the thread leaves the namespace
        // afterwards.
        InNamespace inside(ws);
        QVERIFY(inside.Entered());
        ConfigHome home;
        auto record = std::make_shared<Record>();
        auto w = WorkstationWindow(record);
        // No camera here has this address. Finding it unchanged after the search shows that
        // probing other cameras did not redirect the window's own client.
        w->Client().SetIP("10.77.0.99");

        w->TntButton4Click();
        QVERIFY(WaitForRun(*w));

        QStringList rows;
        for (int i = 0; i < ListedCount(*w); ++i) {
            rows << Text(ShownRow(*w, i));
        }
        const auto model = [](int code) { return QString::fromStdString(ModelTextForCode(code)); };
        QCOMPARE(rows, (QStringList{
                           "02-00-00-0B-C2-10|10.77.0.12|" + model(7024) + "|62100|21|22|",
                           "02-00-00-0B-C2-20|10.77.0.16|" + model(7020) + "|62100|0|1|",
                           "02-00-00-0B-C2-30|10.77.0.11|" + model(7010) + "|62100|11|12|",
                           "02-00-00-0B-C2-40|10.77.0.14|" + model(7095) + "|62100|31|32|",
                       }));
        // Every listed camera answered three probes; the silent one was asked
        // three times per pass and is not listed.
        QCOMPARE(servers[0]->camera().probes(), 3u);
        // The camera of unknown version is reported, and the flow ends idle.
        QCOMPARE(w->StateLabel->text(), QString("Error: Version of camera is unknown"));
        QCOMPARE(w->TntLabel1->text(), QString("4 cameras found"));
        QVERIFY(w->TntButton4->isEnabled());
        QVERIFY(w->Edit1->isEnabled());
        QCOMPARE(QString(w->Client().GetIP().c_str()), QString("10.77.0.99"));
        QVERIFY(record->exceptions.isEmpty());

        // A camera that does not answer the search is added by its address,
        // ticked, with the MAC from its image trailer.
        w->Edit1->setText("10");
        w->Edit2->setText("77");
        w->Edit3->setText("0");
        w->Edit4->setText("17");
        w->Button5Click();
        QVERIFY(WaitForRun(*w));
        // The four found before plus the typed one. Its MAC ending 01 sorts before 10, which is
        // why it is expected in row 0.
        QCOMPARE(ListedCount(*w), 5);
        ListRow first = ShownRow(*w, 0);
        QCOMPARE(Text(first), "02-00-00-0B-C2-01|10.77.0.17|" + model(7040) + "|62100|0|1|");
        QCOMPARE(first.checkState(CameraListModel::colMac), Qt::Checked);
        QCOMPARE(w->TickedCount(), 1);

        // A second search shows each camera's last result from the record:
        // here one an earlier run left. The camera it does not find stays
        // listed, grey, and says so.
        {
            kestrel::record::Record& runs = *w->RunRecord();
            kestrel::record::CameraStart start;
            // The record is matched to the listed camera of this MAC, which is row 2 once the
            // endings 01, 10, 20, 30 and 40 are sorted.
            start.camera.mac = "02-00-00-0B-C2-20";
            start.camera.address = "10.77.0.16";
            kestrel::record::CameraEnd end;
            end.result = "error";
            end.message = "Camera in an unknown state";
            runs.CameraFinished(
                runs.CameraStarted(runs.BeginRun({"firmware", 1, "ws", "tech", 1}), start), end);
        }
        w->TntButton4Click();
        QVERIFY(WaitForRun(*w));
        QCOMPARE(ListedCount(*w), 5);
        QCOMPARE(Text(ShownRow(*w, 2)),
                 "02-00-00-0B-C2-20|10.77.0.16|" + model(7020) + "|62100|0|1|error");
        QCOMPARE(ShownRow(*w, 2).text(CameraListModel::colMessage),
                 QString("Camera in an unknown state"));
        QCOMPARE(Text(ShownRow(*w, 1)),
                 "02-00-00-0B-C2-10|10.77.0.12|" + model(7024) + "|62100|21|22|");
        // No foreground value means the view's normal colour, so a camera that was found again is
        // not greyed.
        QVERIFY(!ShownRow(*w, 1).Index().data(Qt::ForegroundRole).isValid());
        QCOMPARE(Text(ShownRow(*w, 0)),
                 "02-00-00-0B-C2-01|10.77.0.17|" + model(7040) + "|62100|0|1|");
        QCOMPARE(ShownRow(*w, 0).text(CameraListModel::colMessage),
                 QString("not found in the last search"));
        QCOMPARE(ShownRow(*w, 0).Index().data(Qt::ForegroundRole).value<QColor>(),
                 QColor(Qt::gray));
        // The typed camera was ticked before this search, so 0 shows that the search took its tick
        // away although the row stayed.
        QCOMPARE(w->TickedCount(), 0);
        // Counts what this search found, not the rows: five are listed, and the grey one is left
        // out.
        QCOMPARE(w->TntLabel1->text(), QString("4 cameras found"));
        w.reset();  // inside the namespace: its temporary addresses go there
    }

    // The system refuses the search's thread: the window says why, gives its
    // controls back, and searches once threads start again; a search whose
    // own thread is the only one finds the cameras as well.
    void refusedSearchThreadLeavesTheWindowUsable() {
        if (!lab::NetLab::Available()) {
            QSKIP("network namespaces need root");
        }
        lab::NetLab net;
        const std::string ws = net.Namespace("ws");
        const std::string cams = net.Namespace("cams");
        // With all cameras in one namespace a single veth pair is the whole segment, and no bridge
        // is needed.
        net.Veth(ws, "eth0", cams, "eth0");
        net.Ip(ws, "addr add 10.79.0.1/24 dev eth0");
        const std::vector<CameraConfig> configs{Camera("10.79.0.11", 0x30, 7010, 11),
                                                Camera("10.79.0.12", 0x10, 7024, 21)};
        for (const CameraConfig& c : configs) {
            net.Ip(cams, "addr add " + c.ip + "/24 dev eth0");
        }
        const std::unique_ptr<CameraServer> server = lab::ListeningCameras(cams, configs);

        InNamespace inside(ws);
        QVERIFY(inside.Entered());
        ConfigHome home;
        auto record = std::make_shared<Record>();
        auto w = WorkstationWindow(record);
        // In MAC order, so the second configured camera, ending 10, comes first.
        const QStringList found{
            "02-00-00-0B-C2-10|10.79.0.12|" + QString::fromStdString(ModelTextForCode(7024)) +
                "|62100|21|22|",
            "02-00-00-0B-C2-30|10.79.0.11|" + QString::fromStdString(ModelTextForCode(7010)) +
                "|62100|11|12|"};
        const auto rows = [&w] {
            QStringList texts;
            for (int i = 0; i < ListedCount(*w); ++i) {
                texts << Text(ShownRow(*w, i));
            }
            return texts;
        };

        // A limit of 0 refuses every thread start. The click then returns with no run active, so
        // the checks follow at once without WaitForRun.
        LimitThreadStarts(0);
        w->TntButton4Click();
        QVERIFY(!w->RunActive());
        QVERIFY(w->TntButton4->isEnabled());
        QVERIFY(w->Findcameras1->isEnabled());
        QVERIFY(w->Button5->isEnabled());
        // The window is never shown in this test, so isVisible() would be false for any button.
        // isHidden() tells whether the button itself was hidden.
        QVERIFY(w->StopButton->isHidden());
        QVERIFY2(w->StateLabel->text().startsWith("Error: cannot start the search: "),
                 qPrintable(w->StateLabel->text()));
        QCOMPARE(w->StateLabel->palette().color(QPalette::WindowText), TTntForm1::kRed);
        QCOMPARE(rows(), QStringList());
        // The refusal comes before anything is sent: the camera saw no probe.
        QCOMPARE(server->camera(0).probes(), 0u);
        QVERIFY(record->exceptions.isEmpty());

        // -1 lifts the limit. 1 then allows the search's own thread and refuses any further one,
        // and the same rows must still come out.
        for (const int starts : {-1, 1}) {
            LimitThreadStarts(starts);
            w->TntButton4Click();
            QVERIFY(WaitForRun(*w));
            QCOMPARE(rows(), found);
            QVERIFY(w->TntButton4->isEnabled());
            QVERIFY2(!w->StateLabel->text().startsWith("Error"), qPrintable(w->StateLabel->text()));
        }
        QVERIFY(record->exceptions.isEmpty());
        w.reset();
    }

    // A thousand cameras on one segment, played by one server.
    void findCamerasListsAThousandCameras() {
        if (!lab::NetLab::Available()) {
            QSKIP("network namespaces need root");
        }
        lab::NetLab net;
        const std::string ws = net.Namespace("ws");
        const std::string cams = net.Namespace("cams");
        net.Veth(ws, "eth0", cams, "eth0");
        // A thousand addresses do not fit in a /24, which has 254 hosts, so both ends use /16.
        net.Ip(ws, "addr add 10.78.0.1/16 dev eth0");
        CameraConfig first = Camera("10.78.1.1", 0x00, 7020, 5);
        // Replaces the whole MAC, including the ending given above. Row i is later compared with
        // configs[i], so the fleet's order has to match the list's order by MAC.
        first.mac = {0x02, 0x4B, 0x54, 0x00, 0x00, 0x01};
        const std::vector<CameraConfig> configs = kestrel::sim::Fleet(first, 1000);
        // One ip call reads all the addresses from this file instead of a process being started
        // for each. The file is removed when the object is destroyed, so it must outlive that
        // call.
        QTemporaryFile batch;
        QVERIFY(batch.open());
        for (const CameraConfig& c : configs) {
            batch.write(("addr add " + c.ip + "/16 dev eth0\n").c_str());
        }
        // Another process reads the file by name while it is still open here; without the flush it
        // could miss the lines still in the buffer.
        batch.flush();
        net.Ip(cams, "-batch " + batch.fileName().toStdString());
        const std::unique_ptr<CameraServer> server = lab::ListeningCameras(cams, configs);

        InNamespace inside(ws);
        QVERIFY(inside.Entered());
        ConfigHome home;
        auto record = std::make_shared<Record>();
        auto w = WorkstationWindow(record);

        w->TntButton4Click();
        QVERIFY(WaitForRun(*w));

        QCOMPARE(ListedCount(*w), 1000);
        const QString model = QString::fromStdString(ModelTextForCode(7020));
        for (int i = 0; i < 1000; ++i) {
            const CameraConfig& c = configs[static_cast<std::size_t>(i)];
            const QString mac = QString::asprintf("%02X-%02X-%02X-%02X-%02X-%02X", c.mac[0],
                                                  c.mac[1], c.mac[2], c.mac[3], c.mac[4], c.mac[5]);
            const QString expected =
                mac + "|" + QString::fromStdString(c.ip) + "|" + model + "|62100|5|6|";
            // Compared by hand rather than with QCOMPARE so that a failure names the row as well
            // as both texts.
            if (Text(ShownRow(*w, i)) != expected) {
                QFAIL(qPrintable("row " + QString::number(i) + ": " + Text(ShownRow(*w, i)) +
                                 " instead of " + expected));
            }
        }
        // The last camera got three probes, as many as a listed camera gets on the small segment,
        // so the size of the fleet caused no repeats for it.
        QCOMPARE(server->camera(999).probes(), 3u);
        QVERIFY(record->exceptions.isEmpty());
        w.reset();
    }
};

QTEST_MAIN(SearchLabTest)
#include "SearchLabTest.moc"
