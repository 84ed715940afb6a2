// "Upgrade Hardware" and the State menu through the main window against
// virtual cameras on loopback: the warning window, the result per camera, the
// message box after two failed attempts, the state files, the single-camera
// rule of the load and the report file. Waits run on a test clock.
#include <sys/stat.h>

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>

#include "AppSupport.h"
#include "app/TTntForm2.h"
#include "flows/HardwareUpgrade.h"
#include "flows/RegisterState.h"
#include "foundation/StreamMemory.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"

using namespace apptest;
using namespace std::chrono_literals;
using kestrel::sim::ApplyOutcome;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using kestrel::sim::VirtualCamera;

namespace {

constexpr int kProcColumn = CameraListModel::colProc;
constexpr int kNetColumn = CameraListModel::colNet;
constexpr int kResultColumn = CameraListModel::colResult;
// Compared for equality with the panel text while the upgrade runs, so a change of wording in the
// window has to be repeated here to the letter.
const QString kWarning =
    "Disconnecting power to the camera during the update WILL result in permanent damage to the "
    "device.";

// Tests pass port 0 and read the real port back from the server, then hand it to the window. The
// sensor words go from 11/12 to 21/22 with an upgrade, so a 21/22 in the window can only have been
// read after the new image was applied. Distinct MAC endings keep several cameras apart.
CameraConfig Camera(const std::string& ip, std::uint16_t port, std::uint8_t macEnd) {
    return vcam::CameraBuilder()
        .At(ip)
        .TftpPort(port)
        .NoWeb()
        .MacEnding(macEnd)
        .ApplySilence(0ms)  // the test clock decides what the window sees
        .Sensors(11, 12)
        .SensorsAfter(21, 22)
        .Retransmit(200ms);
}

// A second camera on the first one's port, on another loopback address.
std::unique_ptr<CameraServer> Beside(CameraConfig config, std::uint16_t port) {
    // The window is opened with one port for the whole site, so a further camera has to share the
    // port and differ by address.
    config.tftpPort = port;
    for (int octet = 2; octet < 40; ++octet) {
        config.ip = "127.0.0." + std::to_string(octet);
        try {
            return std::make_unique<CameraServer>(config);
        } catch (const std::system_error&) {
        }
    }
    // No address was usable. Callers check the pointer with QVERIFY before they use it.
    return nullptr;
}

// Counts the "setreg?" commands the camera received, starting with the first command whose name
// begins with `from`; an empty `from` counts from the beginning. Writes to registers 112, 113 and
// 126 among them are added to `*skipped`, which is not reset here, so the caller has to initialise
// it.
int TextWrites(const VirtualCamera& camera, int* skipped, const std::string& from = {}) {
    int writes = 0;
    bool counting = from.empty();
    for (const auto& c : camera.commands()) {
        // Once set, the flag stays set: the matching command and everything after it count,
        // whatever their names. rfind with position 0 is a plain "starts with" test.
        counting = counting || c.name.rfind(from, 0) == 0;
        if (counting && c.name.rfind("setreg?", 0) == 0) {
            ++writes;
            // The semicolons on both sides pin the whole number, so register 12 is not taken for
            // 112.
            for (const char* reg : {";reg=112;", ";reg=113;", ";reg=126;"}) {
                *skipped += c.name.find(reg) != std::string::npos ? 1 : 0;
            }
        }
    }
    return writes;
}

}  // namespace

// Each test starts virtual cameras, opens the window on their port, types or lists their
// addresses, puts the dialog's answer in answer_, presses a button or menu entry and waits for the
// run. It then compares two sides: what the window shows, and what the cameras themselves
// recorded. The second side proves that a refused run really sent nothing.
class HardwareStateTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ConfigHome> home_;
    std::shared_ptr<Record> record_;
    // Owns the warning window; the program's code reaches it through the global TntForm2, which
    // init() and cleanup() keep in step with this pointer.
    std::unique_ptr<TTntForm2> warning_;
    std::unique_ptr<TTntForm1> w_;
    // Not owned: Open() has it filled in while the services are built, so it is null until then.
    FakeFlowClock* clock_ = nullptr;
    // The path the file dialog gives back. Left empty, the dialog counts as cancelled and the run
    // ends with "Error: canceled".
    std::optional<QString> answer_;
    // Gets one entry per dialog shown, in order, so its length also tells how often the user was
    // asked.
    QStringList filters_;
    // One entry per message box, in the form "title|text".
    QStringList boxes_;
    std::unique_ptr<QTemporaryDir> files_;
    QString savedCurrent_;

    // The services get the addresses of answer_, filters_ and boxes_, not their contents, so a
    // test may set answer_ after the window is open. The message boxes have to be replaced before
    // the services are moved into the window.
    void Open(std::uint16_t port) {
        TTntForm1::Services s = ChosenFileServices(record_, port, &answer_, &filters_, &clock_);
        s.messageBoxes = std::make_unique<RecordedBoxes>(record_, &boxes_);
        w_ = std::make_unique<TTntForm1>(std::move(s));
    }

    // The stream is a temporary that closes at the end of its statement, so the content is on disk
    // before the path is returned. Binary mode keeps image bytes unchanged.
    QString File(const QString& name, const std::string& content) {
        const QString path = files_->path() + "/" + name;
        std::ofstream(path.toStdString(), std::ios::binary) << content;
        return path;
    }

    // Typing only fills in the address, and the camera gets its row when a run begins. List() adds
    // the row at once.
    void Type(const std::string& ip) { TypeByHand(*w_, QString::fromStdString(ip)); }
    // After two calls the camera listed last is the one ticked; tests that need both ticked set
    // row 0 themselves.
    bool List(const std::string& ip) { return ListTyped(*w_, QString::fromStdString(ip)); }

    ListRow Row(int i) const { return ShownRow(*w_, i); }
    QColor StatusColour() const { return w_->StateLabel->palette().color(QPalette::WindowText); }

private slots:
    // As the program's main does.
    void initTestCase() { InstallStreamMemory(); }
    void init() {
        home_ = std::make_unique<ConfigHome>();
        record_ = std::make_shared<Record>();
        files_ = std::make_unique<QTemporaryDir>();
        QVERIFY(files_->isValid());
        // State files go to the current directory.
        savedCurrent_ = QDir::currentPath();
        // Each test gets an empty directory of its own, so the state files found there afterwards
        // are those of its own run.
        QDir::setCurrent(files_->path());
        warning_ = std::make_unique<TTntForm2>();
        // Has to be set before a window runs an upgrade, since the warning is shown through this
        // global.
        TntForm2 = warning_.get();
        answer_.reset();
        filters_.clear();
        boxes_.clear();
    }
    void cleanup() {
        // The window goes first, as it uses the warning window and the fields its services point
        // to. The global is cleared before its target is destroyed, and the current directory is
        // left before the temporary one is removed.
        w_.reset();
        TntForm2 = nullptr;
        warning_.reset();
        QDir::setCurrent(savedCurrent_);
        files_.reset();
        home_.reset();
    }

    // The typed camera takes the image whole, shows the warning while it
    // applies it and answers with its new sensor words.
    void hardwareUpgradeSucceeds() {
        CameraServer server(Camera("127.0.0.1", 0, 0x01));
        Open(server[0].tftpPort());
        // Byte i is i * 31 % 251, so byte 1 is 31 and byte 9 is 279 % 251 = 28. The pattern
        // repeats every 251 bytes, which does not line up with blocks of a power of two.
        std::string image(40000, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>(i * 31 % 251);
        }
        answer_ = File("HwUpdate_demo.bin", image);
        Type("127.0.0.1");
        // Remembers a sighting: the warning is gone again by the end of the run, so it has to be
        // caught at one of the clock's sleeps.
        bool warned = false;
        // The clock runs on the camera's worker; the window is asked on its
        // own thread, after the events posted before.
        clock_->onSleep = [&] {
            // The blocking call makes the worker wait until the window's thread has looked, so the
            // references captured here stay valid and the warning cannot change meanwhile. Called
            // from the window's own thread it would deadlock.
            QMetaObject::invokeMethod(
                w_.get(),
                [&] {
                    warned = warned ||
                             (TntForm2->isVisible() && TntForm2->TntPanel1->text() == kWarning);
                },
                Qt::BlockingQueuedConnection);
        };

        w_->Button4->click();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(filters_, QStringList{"Hardware files (*.bin);;All files (*)"});
        QVERIFY(server[0].hardwareImage().has_value());
        QCOMPARE(server[0].hardwareImage()->size, image.size());
        QCOMPARE(server[0].applies(), 1u);
        QCOMPARE(w_->StateLabel->text(), QString("1 camera: 1 succeeded, 0 failed, 0 skipped"));
        QCOMPARE(Row(0).text(CameraListModel::colMessage),
                 QString("Success! New hardware version is 21/22"));
        QCOMPARE(StatusColour(), TTntForm1::kBlue);
        QCOMPARE(w_->ProgressBar->value(), 100);
        QCOMPARE(Row(0).text(kResultColumn), QString("success"));
        // The list has to carry the words read after the upgrade, 21 and 22, not the 11 and 12 the
        // camera started with.
        QCOMPARE(Row(0).text(kProcColumn), QString("21"));
        QCOMPARE(Row(0).text(kNetColumn), QString("22"));
        QVERIFY(warned);
        QVERIFY(!TntForm2->isVisible());
        QVERIFY(boxes_.isEmpty());
        QVERIFY(w_->Button4->isEnabled());
    }

    // An image that cannot be right reaches no camera: the typed camera is
    // not even added.
    void unfitImages_data() {
        // Qt runs the test once per row, with init() and cleanup() around each, so every kind
        // starts with an empty directory.
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty") << "empty";
        QTest::newRow("directory") << "directory";
        QTest::newRow("fifo") << "fifo";
    }
    void unfitImages() {
        QFETCH(QString, kind);
        CameraServer server(Camera("127.0.0.1", 0, 0x01));
        Open(server[0].tftpPort());
        const QString path = files_->path() + "/HwUpdate_demo.bin";
        QString status;
        if (kind == "empty") {
            File("HwUpdate_demo.bin", "");
            status = "Error: File is empty: " + path;
        } else if (kind == "directory") {
            QVERIFY(QDir().mkpath(path));
            status = "Error: Not a regular file: " + path;
        } else {
            // Opening a fifo for reading blocks until somebody writes to it, and nobody does here.
            // The kind of file must be found out before it is opened, or the run would hang.
            QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
            status = "Error: Not a regular file: " + path;
        }
        answer_ = path;
        Type("127.0.0.1");

        w_->Button4->click();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->StateLabel->text(), status);
        QCOMPARE(StatusColour(), TTntForm1::kRed);
        // The file is judged before the typed address gets a row, so the list stays empty and the
        // camera has received no command at all.
        QCOMPARE(ListedCount(*w_), 0);
        QVERIFY(server[0].commands().empty());
        QVERIFY(w_->Button4->isEnabled());
    }

    // Two failed attempts: the message box, "corrupted file", and the next
    // ticked camera is left alone.
    void twoFailuresStopTheWalk() {
        CameraConfig config = Camera("127.0.0.1", 0, 0x01);
        config.applyOutcome = ApplyOutcome::FailAlways;
        CameraServer first(config);
        const std::uint16_t port = first[0].tftpPort();
        // Address and port given here do not matter; Beside() replaces both.
        std::unique_ptr<CameraServer> second = Beside(Camera("", 0, 0x02), port);
        QVERIFY(second);
        Open(port);
        QVERIFY(List("127.0.0.1"));
        QVERIFY(List(second->camera().config().ip));
        // Listing the second camera left the first one unticked.
        Row(0).setCheckState(CameraListModel::colMac, Qt::Checked);
        QCOMPARE(w_->TickedCount(), 2);
        answer_ = File("hwupdate.bin", std::string(3000, 'x'));

        w_->Hardware1->trigger();
        QVERIFY(WaitForRun(*w_));

        // Comparing the whole list also proves that the box appeared once, not once per attempt.
        QCOMPARE(boxes_, QStringList{w_->windowTitle() + "|" + kHardwareTwoFailuresText});
        // The camera never begun failed too, by the one rule.
        QCOMPARE(w_->StateLabel->text(),
                 QString("2 cameras: 0 succeeded, 2 failed (1 not started), 0 skipped"));
        QCOMPARE(StatusColour(), TTntForm1::kRed);
        // Two uploads are the two attempts on the first camera; the second camera must have seen
        // none.
        QCOMPARE(first[0].hardwareUploads(), 2u);
        QCOMPARE(second->camera().hardwareUploads(), 0u);
        QCOMPARE(w_->CameraList().At(0).Result(), std::string("error"));
        // The label still stands at the first camera because the walk never moved on.
        QCOMPARE(w_->TntLabel1->text(), QString("camera 1 of 2"));
        QVERIFY(!TntForm2->isVisible());

        // The load's dialog shows state files, whatever the dialog before it showed.
        answer_.reset();
        // answer_ is empty now, so this load ends as cancelled, but its dialog still adds its
        // filter behind the one from the upgrade.
        w_->Load1->trigger();
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(filters_, (QStringList{"Hardware files (*.bin);;All files (*)",
                                        "State files (*.dat);;All files (*)"}));
        QCOMPARE(w_->StateLabel->text(), QString("Error: canceled"));
    }

    // A camera that stops answering halfway through its registers gets no
    // file, not even a partial one, and the cameras after it are saved.
    void stateSaveGoesOnAfterADeadCamera() {
        CameraServer first(Camera("127.0.0.1", 0, 0x01));
        const std::uint16_t port = first[0].tftpPort();
        std::unique_ptr<CameraServer> dying = Beside(Camera("", 0, 0x02), port);
        QVERIFY(dying);
        std::unique_ptr<CameraServer> third = Beside(Camera("", 0, 0x03), port);
        QVERIFY(third);
        Open(port);
        w_->Client().SetTimeout(150);  // the dead camera's reads fail quickly
        for (const std::string& ip :
             {std::string("127.0.0.1"), dying->camera().config().ip, third->camera().config().ip}) {
            QVERIFY(List(ip));
        }
        w_->TickAllClick();
        QCOMPARE(w_->TickedCount(), 3);
        VirtualCamera& dead = dying->camera();
        // Forgets what listing the camera sent, so the reads counted below belong to the save.
        dead.clearCommands();
        // Its answers come slowly, so it dies while its registers are read.
        kestrel::sim::Misbehaviour slow;
        slow.delay = 1.0;
        slow.delayTime = 5ms;
        dead.setMisbehaviour(slow);
        // Registers can be read by two commands, "reg_get" and "getreg?...", and both count. The
        // list is counted afresh at every poll.
        const auto reads = [&dead] {
            int n = 0;
            for (const auto& c : dead.commands()) {
                n += c.name == "reg_get" || c.name.rfind("getreg?", 0) == 0 ? 1 : 0;
            }
            return n;
        };

        w_->Save1->trigger();
        // A whole state is 1120 registers, so 300 reads put the failure well inside the reading,
        // with most registers still to come.
        QVERIFY(QTest::qWaitFor([&] { return reads() >= 300; }, 60000));
        // Both families of register commands fail, so the program cannot fall back from one to the
        // other. The count is far above the 1120 registers, so the camera does not recover during
        // the run.
        for (const char* command : {"reg_get", "reg_sset", "reg_set", "getreg"}) {
            dead.failNext(command, 100000);
        }
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->StateLabel->text(), QString("3 cameras: 2 succeeded, 1 failed, 0 skipped"));
        QCOMPARE(Row(1).text(kResultColumn), QString("error"));
        QCOMPARE(Row(1).text(CameraListModel::colMessage),
                 QString("failed accessing camera registers"));
        // Only the two whole files, no trace of the third.
        const QStringList files =
            QDir(files_->path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        // Hidden and system entries are listed too, so a leftover temporary file under a dotted
        // name would also be counted.
        QCOMPARE(files.size(), 2);
        const QString names[] = {"127.0.0.1#",
                                 QString::fromStdString(third->camera().config().ip) + "#"};
        for (int i = 0; i < 2; ++i) {
            QVERIFY2(files[i].startsWith(names[i]) && files[i].endsWith(".dat"),
                     qPrintable(files[i]));
            std::ifstream file((files_->path() + "/" + files[i]).toStdString());
            int lines = 0;
            for (std::string line; std::getline(file, line);) {
                ++lines;
            }
            QCOMPARE(lines, 1120);
        }
        QCOMPARE(Row(0).text(kResultColumn), QString("success"));
        QCOMPARE(Row(2).text(kResultColumn), QString("success"));
    }

    void blockedMacIsRefused() {
        CameraConfig config = Camera("127.0.0.1", 0, 0x01);
        // This address is what sets the camera apart from the one that upgrades successfully, and
        // the refusal has to come before any upload.
        config.mac = {0x02, 0xA4, 0x19, 0xD7, 0x51, 0x07};
        CameraServer server(config);
        Open(server[0].tftpPort());
        answer_ = File("hwupdate.bin", std::string(3000, 'x'));
        Type("127.0.0.1");

        w_->Button4->click();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(Row(0).text(CameraListModel::colMac), QString("02-A4-19-D7-51-07"));
        QCOMPARE(w_->StateLabel->text(), QString("1 camera: 0 succeeded, 1 failed, 0 skipped"));
        QCOMPARE(Row(0).text(CameraListModel::colMessage),
                 QString("Hardware upgrade not supported on this camera."));
        QCOMPARE(StatusColour(), TTntForm1::kRed);
        QCOMPARE(Row(0).text(kResultColumn), QString("error"));
        QCOMPARE(server[0].hardwareUploads(), 0u);
        // The box belongs to two failed attempts; a refusal is reported in the row and the status
        // line alone.
        QVERIFY(boxes_.isEmpty());
    }

    // A save of one camera, the report twice, and the file loaded into
    // another camera without registers 112, 113 and 126.
    void saveReportAndLoad() {
        CameraServer source(Camera("127.0.0.1", 0, 0x01));
        const std::uint16_t port = source[0].tftpPort();
        std::unique_ptr<CameraServer> target = Beside(Camera("", 0, 0x02), port);
        QVERIFY(target);
        VirtualCamera& b = target->camera();
        // Values differ by page and register: page 3, register 5 holds 306, and page 6, register
        // 31 holds 632. A mix-up of pages would show. Register 200 holds 60000 and up, which does
        // not fit a signed 16-bit number.
        for (int page = 0; page <= 6; ++page) {
            for (int reg = 0; reg < 32; ++reg) {
                source[0].setReg(page, reg, static_cast<std::uint16_t>(page * 100 + reg + 1));
            }
            source[0].setReg(page, 200, static_cast<std::uint16_t>(60000 + page));
        }
        Open(port);
        Type("127.0.0.1");

        w_->Save1->trigger();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->StateLabel->text(), QString("1 camera: 1 succeeded, 0 failed, 0 skipped"));
        QCOMPARE(StatusColour(), TTntForm1::kBlue);
        QCOMPARE(w_->ProgressBar->value(), 100);
        const QStringList saved = QDir(files_->path()).entryList({"127.0.0.1#*.dat"}, QDir::Files);
        QCOMPARE(saved.size(), 1);
        // The name is the address, "#", the date, "@" and the time down to milliseconds.
        QVERIFY(QRegularExpression(R"(^127\.0\.0\.1#\d{4}-\d\d-\d\d@\d\d-\d\d\.\d\d\.\d{3}\.dat$)")
                    .match(saved[0])
                    .hasMatch());
        std::ifstream file((files_->path() + "/" + saved[0]).toStdString());
        int lines = 0;
        for (std::string line; std::getline(file, line);) {
            ++lines;
        }
        QCOMPARE(lines, 1120);
        std::size_t entries = 0;
        for (const auto& page : w_->Snapshot()) {
            entries += page.second.size();
        }
        // The window keeps what it saved: its snapshot has as many entries as the file has lines,
        // and the report below is written from it.
        QCOMPARE(entries, std::size_t{1120});

        // The report grows by one block per press.
        std::ostringstream block;
        // The expected text comes from the program's own writer, so the loop checks where the
        // report goes and that it is appended: after the second press the file must hold the block
        // twice.
        WriteSnapshotReport(block, w_->Snapshot());
        const QString report = home_->Path() + "/Video Storage/Application/registers.dat";
        for (int press = 1; press <= 2; ++press) {
            w_->TntButton2->click();
            QCOMPARE(w_->StateLabel->text(), "saved to file: " + report);
            std::ifstream in(report.toStdString(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), {});
            std::string expected;
            for (int i = 0; i < press; ++i) {
                expected += block.str();
            }
            QCOMPARE(content, expected);
            QVERIFY(w_->TntButton2->isEnabled());
        }

        // Marks the three registers in the target with 7. If they still hold 7 after the load, the
        // load left them alone.
        for (int page = 3; page <= 6; ++page) {
            for (int reg : {112, 113, 126}) {
                b.setReg(page, reg, 7);
            }
        }
        QVERIFY(List(b.config().ip));  // listed and ticked alone
        // The load identifies the camera before and after its writes; what
        // one identification writes is counted apart.
        b.clearCommands();
        // Measured with a separate client rather than written as a number, so the expected count
        // below follows whatever one identification writes.
        int identifyWrites = 0;
        {
            int ignored = 0;
            std::unique_ptr<KS7000Client> probe = MakeCameraClient(port, 1000);
            probe->SetIP(GString(b.config().ip.c_str()));
            probe->IdentifyCamera();
            identifyWrites = TextWrites(b, &ignored);
        }
        // Drops the probe's commands, which would otherwise be counted with the load's.
        b.clearCommands();
        answer_ = files_->path() + "/" + saved[0];

        w_->Load1->trigger();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->StateLabel->text(), QString("1 camera: 1 succeeded, 0 failed, 0 skipped"));
        int skipped = 0;
        // Text commands: the page selector travels in every command, so the
        // four page registers of pages 3 to 6 send nothing.
        // Counted from the file's first register.
        QCOMPARE(TextWrites(b, &skipped, "setreg?page=0;reg=0;"), 1108 - 4 + identifyWrites);
        QCOMPARE(skipped, 0);
        for (int page = 0; page <= 6; ++page) {
            // Register 5 was set to page * 100 + 5 + 1, so page 0 must give 6 and page 6 must give
            // 606.
            QCOMPARE(b.reg(page, 5), std::uint16_t(page * 100 + 6));
            // The marks of 7 were set on pages 3 to 6 only.
            if (page >= 3) {
                QCOMPARE(b.reg(page, 200), std::uint16_t(60000 + page));
                for (int reg : {112, 113, 126}) {
                    QCOMPARE(b.reg(page, reg), std::uint16_t(7));
                }
            }
        }
        QCOMPARE(w_->ProgressBar->value(), 100);
    }

    // Two ticked cameras, or a bad line anywhere in the file: no register is
    // written.
    void loadRefusals_data() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("bothTicked");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("entries");
        // Both lines are valid and both are held, so the file is read in full before the number of
        // ticked cameras is objected to.
        QTest::newRow("two cameras") << "0, 1, 2\n3, 16, 300\n"
                                     << true << "Error: only single camera for this operation" << 2;
        QTest::newRow("register above 255")
            << "0, 1, 2\n3, 256, 1\n"
            << false << "Error: register must be from 0 to 255: line 2" << 1;
        QTest::newRow("value above 65535")
            << "0, 1, 2\n0, 2, 3\n3, 16, 70000\n"
            << false << "Error: register value must be less then 65536: line 3" << 2;
        QTest::newRow("page not saved") << "0, 1, 2\n7, 1, 1\n"
                                        << false << "Error: page must be from 0 to 6: line 2" << 1;
        QTest::newRow("empty file") << "" << false << "Error: empty file" << 0;
        // Three good numbers are not enough: anything left over after the value makes the line
        // corrupted.
        QTest::newRow("text after the value") << "0, 1, 2 3\n"
                                              << false << "Error: line corrupted: 1" << 0;
        QTest::newRow("line too big") << "0, 1, 2\n" + QString(300, '1') + "\n"
                                      << false << "Error: line too big: 2" << 1;
    }
    void loadRefusals() {
        QFETCH(QString, content);
        QFETCH(bool, bothTicked);
        QFETCH(QString, status);
        QFETCH(int, entries);
        CameraServer first(Camera("127.0.0.1", 0, 0x01));
        const std::uint16_t port = first[0].tftpPort();
        std::unique_ptr<CameraServer> second = Beside(Camera("", 0, 0x02), port);
        QVERIFY(second);
        Open(port);
        QVERIFY(List("127.0.0.1"));
        QVERIFY(List(second->camera().config().ip));
        if (bothTicked) {
            // Otherwise the second camera alone is ticked, which satisfies the rule of a single
            // camera and lets the file's content decide.
            Row(0).setCheckState(CameraListModel::colMac, Qt::Checked);
        }
        // Listing the cameras has already sent them commands; from here on every command would
        // come from the load.
        first[0].clearCommands();
        second->camera().clearCommands();
        answer_ = File("state.dat", content.toStdString());

        w_->Load1->trigger();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->StateLabel->text(), status);
        QCOMPARE(StatusColour(), TTntForm1::kRed);
        // A load refused asks nothing first.
        QVERIFY(record_->confirmations.isEmpty());
        QVERIFY(first[0].commands().empty());
        QVERIFY(second->camera().commands().empty());
        // The snapshot is grouped by page, so the entries of all pages are added up. For "two
        // cameras" that is one on page 0 and one on page 3.
        int held = 0;
        for (const auto& page : w_->Snapshot()) {
            held += static_cast<int>(page.second.size());
        }
        QCOMPARE(held, entries);
        QVERIFY(w_->Button4->isEnabled());
    }
};

// Supplies main() with the application object the widgets need. The class is declared in a source
// file, so its generated moc code has to be included below it.
QTEST_MAIN(HardwareStateTest)
#include "HardwareStateTest.moc"
