// "Upgrade Firmware" through the main window against virtual cameras on
// loopback: the file dialog and its name rule, the file reading errors, the
// walk over the ticked cameras with their Result column, and closing while
// the window waits for a camera. Waits run on a test clock.
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>

#include "AppSupport.h"
#include "foundation/GMemoryStream.h"
#include "foundation/StreamMemory.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"

using namespace apptest;
using namespace std::chrono_literals;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using kestrel::sim::VirtualCamera;

namespace {

constexpr int kResultColumn = CameraListModel::colResult;
constexpr int kVersionColumn = CameraListModel::colVersion;

// The version goes from 62000 to 62400 with the upgrade, so a row showing 62400 proves that the
// camera was read again after its restart.
CameraConfig Camera(const std::string& ip, std::uint16_t port, std::uint8_t macEnd,
                    std::uint16_t model) {
    return vcam::CameraBuilder()
        .At(ip)
        .TftpPort(port)
        .NoWeb()
        .MacEnding(macEnd)
        .Model(model)
        .Version(62000)  // no keep-alive needed
        .VersionAfter(62400)
        // Back before the client's first repeat of a request.
        .RestartSilence(300ms)
        .Retransmit(200ms);
}

// The words run 1000, 1007, 100E and so on in hex, up to 12B5 for a hundred. Since they all
// differ, a word that is lost, doubled or out of order shows up in the comparison.
std::vector<std::uint16_t> Sequence(std::size_t count) {
    std::vector<std::uint16_t> words;
    for (std::size_t i = 0; i < count; ++i) {
        words.push_back(static_cast<std::uint16_t>(0x1000 + i * 7));
    }
    return words;
}

}  // namespace

class FirmwareFlowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ConfigHome> home_;
    std::shared_ptr<Record> record_;
    std::unique_ptr<TTntForm1> w_;
    FakeFlowClock* clock_ = nullptr;
    // The path the file dialog gives back. While it is empty the dialog counts as cancelled.
    std::optional<QString> answer_;
    QStringList filters_;
    QTemporaryDir files_;

    // The services get pointers to `answer_` and `filters_`, so a test may choose its file after
    // the window is open, as long as it does so before starting the upgrade.
    void Open(std::uint16_t port) {
        w_ = std::make_unique<TTntForm1>(
            ChosenFileServices(record_, port, &answer_, &filters_, &clock_));
    }

    // A firmware file under a directory of the given name.
    QString File(const QString& dir, const QString& name, const std::string& content) {
        const QString path = files_.path() + "/" + dir;
        // The stream below does not create directories, so the path has to exist first. A
        // directory left by an earlier test does no harm.
        QDir().mkpath(path);
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete on disk when the path is returned.
        std::ofstream(path.toStdString() + "/" + name.toStdString()) << content;
        return path + "/" + name;
    }

    static std::string Text(const std::vector<std::uint16_t>& words) {
        std::string text;
        for (const auto w : words) {
            // Four hex digits, the newline and the closing zero take six of the eight bytes, and a
            // 16-bit word never needs more than four digits.
            char line[8];
            std::snprintf(line, sizeof line, "%04x\n", w);
            text += line;
        }
        return text;
    }

    // `Type` only fills the address boxes and leaves it to the upgrade to add the camera, while
    // `List` adds it beforehand and tells whether that worked.
    void Type(const std::string& ip) { TypeByHand(*w_, QString::fromStdString(ip)); }
    bool List(const std::string& ip) { return ListTyped(*w_, QString::fromStdString(ip)); }

    ListRow Row(int i) const { return ShownRow(*w_, i); }

private slots:
    void initTestCase() {
        InstallStreamMemory();
        QVERIFY(files_.isValid());
    }
    // No window is made here: each test first needs the port of its own camera and then calls
    // `Open`. Clearing the answer keeps a file chosen in one test out of the next.
    void init() {
        home_ = std::make_unique<ConfigHome>();
        record_ = std::make_shared<Record>();
        answer_.reset();
        filters_.clear();
    }
    // The camera servers are local to the tests and are gone by now, which is one reason why each
    // test waits for its run to end before it returns.
    void cleanup() {
        w_.reset();
        home_.reset();
    }

    // The typed camera is added, ticked, receives every word in order,
    // restarts and answers with its new version.
    void typedCameraIsUpgraded() {
        // Port 0 lets the system pick a free port, which is then read back and given to the
        // window.
        CameraServer server(Camera("127.0.0.1", 0, 0x01, 7024));
        Open(server[0].tftpPort());
        const auto words = Sequence(100);
        // The directory names the model the file is for, here with letters in front of the number;
        // a plain "7010" is accepted in the next test.
        answer_ = File("KS7024", "FWUPDATE_demo.txt", Text(words));
        Type("127.0.0.1");

        w_->Button1->click();
        QVERIFY(WaitForRun(*w_));

        // The list holds one entry, so the dialog was opened once, and with this filter.
        QCOMPARE(filters_, QStringList{"Firmware files (*.txt);;All files (*)"});
        QCOMPARE(server[0].lastFirmware(), words);
        QCOMPARE(server[0].restarts(), 1u);
        QCOMPARE(w_->StateLabel->text(), QString("1 camera: 1 succeeded, 0 failed, 0 skipped"));
        QCOMPARE(Row(0).text(CameraListModel::colMessage), QString("Firmware upgrade successful"));
        QCOMPARE(w_->StateLabel->palette().color(QPalette::WindowText), TTntForm1::kBlue);
        QCOMPARE(w_->ProgressBar->value(), 100);
        QCOMPARE(w_->ProgressValueLabel->text(), QString("100"));
        QCOMPARE(w_->TntLabel1->text(), QString("camera 1 of 1"));
        // The camera was only typed, never added by hand, so its row is there because the upgrade
        // put it in the list.
        QCOMPARE(ListedCount(*w_), 1);
        QCOMPARE(Row(0).text(kResultColumn), QString("success"));
        QCOMPARE(Row(0).text(kVersionColumn), QString("62400"));
        QVERIFY(w_->Button1->isEnabled());
        QVERIFY(record_->exceptions.isEmpty());
    }

    // The first ticked camera does not answer at all: its row says "error"
    // and the second camera is still upgraded.
    void silentFirstCameraDoesNotStopTheSecond() {
        CameraServer second(Camera("127.0.0.1", 0, 0x02, 7010));
        // The window talks to all cameras on one port, so the second server's port is fixed first
        // and the other camera has to find a loopback address where that port is free.
        const std::uint16_t port = second[0].tftpPort();
        std::unique_ptr<CameraServer> first;
        // Same port on another loopback address; another test may hold it there.
        for (int octet = 2; octet < 40 && !first; ++octet) {
            try {
                first = std::make_unique<CameraServer>(
                    Camera("127.0.0." + std::to_string(octet), port, 0x01, 7010));
            } catch (const std::system_error&) {
            }
        }
        QVERIFY(first);
        const std::string firstIp = first->camera().config().ip;
        Open(port);
        // Both cameras are listed while they still answer. The MAC endings 01 and 02 put the one
        // that will fall silent in row 0, so it is also the first to be upgraded.
        QVERIFY(List(firstIp));
        QVERIFY(List("127.0.0.1"));
        QCOMPARE(ListedCount(*w_), 2);
        Row(0).setCheckState(CameraListModel::colMac,
                             Qt::Checked);  // adding the second one cleared the ticks
        QCOMPARE(w_->TickedCount(), 2);
        kestrel::sim::Misbehaviour silent;
        // From here on the camera loses everything. Set any earlier, it could not have been
        // identified and listed.
        silent.drop = 1.0;
        first->camera().setMisbehaviour(silent);
        const auto words = Sequence(10);
        answer_ = File("7010", "fwupdate.txt", Text(words));

        // Starts the upgrade through the menu action, where the other tests click `Button1`.
        w_->Firmware1->trigger();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(Row(0).text(CameraListModel::colIp), QString::fromStdString(firstIp));
        QCOMPARE(Row(0).text(kResultColumn), QString("error"));
        QCOMPARE(Row(0).toolTip(kResultColumn), QString("timeout"));
        QCOMPARE(Row(1).text(kResultColumn), QString("success"));
        QCOMPARE(Row(1).toolTip(kResultColumn), QString());
        QCOMPARE(second[0].lastFirmware(), words);
        // The failure has to leave the first camera untouched: no word written and no restart.
        QVERIFY(first->camera().firmwareWords().empty());
        QCOMPARE(first->camera().restarts(), 0u);
        QCOMPARE(w_->TntLabel1->text(), QString("camera 2 of 2"));
        QCOMPARE(w_->StateLabel->text(), QString("2 cameras: 1 succeeded, 1 failed, 0 skipped"));
        QCOMPARE(Row(1).text(CameraListModel::colMessage), QString("Firmware upgrade successful"));
    }

    void fileForAnotherModelIsRefused() {
        CameraServer server(Camera("127.0.0.1", 0, 0x01, 7010));
        Open(server[0].tftpPort());
        // A file for a 7020 meets a 7010. The name of the file itself is fine, so only the
        // directory can be the reason for refusing it.
        answer_ = File("KS7020", "fwupdate.txt", Text(Sequence(5)));
        Type("127.0.0.1");

        w_->Button1->click();
        QVERIFY(WaitForRun(*w_));

        // Unlike an unreadable file, this is found out per camera: the camera is listed, counted
        // as failed, and its row carries the reason.
        QCOMPARE(w_->StateLabel->text(), QString("1 camera: 0 succeeded, 1 failed, 0 skipped"));
        QCOMPARE(Row(0).text(CameraListModel::colMessage),
                 QString("File incompatible with selected camera."));
        QCOMPARE(w_->StateLabel->palette().color(QPalette::WindowText), TTntForm1::kRed);
        QCOMPARE(Row(0).text(kResultColumn), QString("error"));
        QCOMPARE(Row(0).toolTip(kResultColumn), QString("File incompatible with selected camera."));
        // The refusal comes before anything is written, so the camera holds no new words and has
        // not restarted.
        QVERIFY(server[0].firmwareWords().empty());
        QCOMPARE(server[0].reg(2, 25), 0);
        QCOMPARE(server[0].restarts(), 0u);
    }

    // Errors before any camera is touched end the flow with a red "Error: ".
    void fileErrors_data() {
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("status");
        // Name and content would both pass, so the cancelling alone leads to the error.
        QTest::newRow("cancelled") << "7010"
                                   << "fwupdate.txt"
                                   << "1\n"
                                   << true << "Error: canceled";
        QTest::newRow("name rule") << "7010"
                                   << "firmware.txt"
                                   << "1\n"
                                   << false << "Error: Incorrect file";
        // Shorter than the "fwupdate" a name has to start with, and equal to it as far as it goes.
        // A part of the prefix is not enough.
        QTest::newRow("short name") << "7010"
                                    << "fwup"
                                    << "1\n"
                                    << false << "Error: Incorrect file";
        // "xyz" stands on the fourth line of the text but is reported as 3, because the blank line
        // is not counted. The mixed-case name passes the name rule, or the reading would not get
        // this far.
        QTest::newRow("third value") << "7010"
                                     << "FwUpDaTe.txt"
                                     << "1\n\n2\nxyz\n"
                                     << false << "Error: Error reading file at line: 3";
        // Nine hex digits do not fit in 32 bits, so the value has to be refused and not cut down
        // to one that looks valid.
        QTest::newRow("above 32 bits") << "7010"
                                       << "fwupdate.txt"
                                       << "1\n123456789\n"
                                       << false << "Error: Error reading file at line: 2";
        QTest::newRow("above FFFF") << "7010"
                                    << "fwupdate.txt"
                                    << "FFFF\n10000\n"
                                    << false << "Error: Error reading file at line: 2";
        // A line of blanks holds no value, so the file counts as empty, and the message gives the
        // full path of the file.
        QTest::newRow("empty") << "7010"
                               << "fwupdate.txt"
                               << " \n"
                               << false
                               << "Error: File is empty: " + files_.path() + "/7010/fwupdate.txt";
    }
    void fileErrors() {
        QFETCH(QString, dir);
        QFETCH(QString, name);
        QFETCH(QString, content);
        QFETCH(bool, cancel);
        QFETCH(QString, status);
        CameraServer server(Camera("127.0.0.1", 0, 0x01, 7010));
        Open(server[0].tftpPort());
        // When cancelling, `answer_` stays empty as `init` left it, and no file is written.
        if (!cancel) {
            answer_ = File(dir, name, content.toStdString());
        }
        Type("127.0.0.1");

        w_->Button1->click();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->StateLabel->text(), status);
        QCOMPARE(w_->StateLabel->palette().color(QPalette::WindowText), TTntForm1::kRed);
        QCOMPARE(ListedCount(*w_), 0);  // the typed camera was not added
        // The file is checked before the first request goes out, so a bad one leaves no trace in
        // the camera's log.
        QVERIFY(server[0].commands().empty());
        QVERIFY(w_->Button1->isEnabled());
        QVERIFY(w_->Edit1->isEnabled());
    }

    // Closing the window while it waits for the restarted camera asks "Are
    // you sure ?". Yes is Stop: the camera's words are all written, so its
    // verification runs to its end, then the window closes. No leaves the
    // window as it was and the run goes on.
    void closingDuringARun_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("Yes") << true;
        QTest::newRow("No") << false;
    }
    void closingDuringARun() {
        QFETCH(bool, answer);
        CameraConfig config = Camera("127.0.0.1", 0, 0x01, 7024);
        // Silent for longer than an identification: the wait pauses.
        config.restartSilence = 3000ms;
        CameraServer server(config);
        Open(server[0].tftpPort());
        // Short time-outs: the wait's unanswered identifications pass quickly.
        w_->Client().SetTimeout(150);
        // The window has to be shown, or the checks on what is visible after the close would mean
        // nothing.
        w_->show();
        answer_ = File("7024", "fwupdate.txt", Text(Sequence(3)));
        Type("127.0.0.1");
        // One answer for one question; the count below checks that the window asked no more than
        // once.
        record_->answers = {answer};
        // Starts as true so that the test fails if the loop ends without ever closing the window.
        // `busyAfterNo` starts as false for the same reason.
        bool closed = true;
        bool busyAfterNo = false;

        w_->Button1->click();
        // The close comes while the camera is verified.
        for (int i = 0; i < 2000 && w_->RunActive(); ++i) {
            // This status comes after the last word is written, so a Stop from here on has no
            // writing left to break off.
            if (w_->StateLabel->text() == "Verifying firmware upgrade.") {
                closed = w_->close();
                // Taken right after the close, while the run still works: the controls stay
                // locked, Stop is offered and the window is still there. Only the "No" case checks
                // it.
                busyAfterNo = !w_->TntButton3->isEnabled() && !w_->Firmware1->isEnabled() &&
                              w_->StopButton->isVisible() && w_->isVisible();
                break;
            }
            QTest::qWait(2);
        }
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(record_->questions.size(), 1);
        QVERIFY(record_->questions[0].endsWith("|Are you sure ?"));
        QVERIFY(!closed);  // never at once while the run works
        // The verification went on to its end.
        QCOMPARE(Row(0).text(kResultColumn), QString("success"));
        QCOMPARE(Row(0).text(CameraListModel::colMessage), QString("Firmware upgrade successful"));
        // One restart and all three words, whichever answer was given: the close request neither
        // cut the upgrade short nor began it again.
        QCOMPARE(server[0].restarts(), 1u);
        QCOMPARE(server[0].lastFirmware().size(), std::size_t{3});
        if (answer) {
            // With "Yes" the window remembers the wish to close and hides once the run has ended.
            // With "No" nothing is remembered, and the controls come back as after any run.
            QVERIFY(w_->Closing());
            QVERIFY(!w_->isVisible());
        } else {
            QVERIFY(busyAfterNo);
            QVERIFY(!w_->Closing());
            QVERIFY(w_->isVisible());
            QVERIFY(w_->TntButton3->isEnabled());
            QVERIFY(w_->Firmware1->isEnabled());
        }
    }
};

QTEST_MAIN(FirmwareFlowTest)
#include "FirmwareFlowTest.moc"
