// The window's upgrades from one folder of files on a site of several models:
// each ticked camera gets the file for its model, a model without a file is
// skipped, and a folder that cannot serve every camera touches none. Cameras
// sit on loopback addresses of this process; waits run on a test clock.

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>

#include "AppSupport.h"
#include "LoopbackSite.h"
#include "flows/HardwareUpgrade.h"
#include "foundation/StreamMemory.h"
#include "settings/Producer.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"

using namespace apptest;
using namespace std::chrono_literals;
using kestrel::sim::CameraConfig;
using kestrel::sim::VirtualCamera;

namespace {

constexpr int kResult = CameraListModel::colResult;
constexpr int kMessage = CameraListModel::colMessage;

// Hosts 1 and 3 are KS7010, host 2 a KS7024, host 4 a KS7040 for which the
// folders hold no file.
constexpr int kCameras = 4;
constexpr std::uint16_t kModels[kCameras] = {7010, 7024, 7010, 7040};

CameraConfig Camera(int host, std::uint16_t port) {
    return vcam::CameraBuilder::Loopback(LoopbackAddress(host).toStdString(), port)
        .NoWeb()
        .MacEnding(static_cast<std::uint8_t>(host))
        .Model(kModels[host - 1])
        .Version(62000)  // no keep-alive needed
        .VersionAfter(62400)
        .ApplySilence(0ms)  // the test clock decides what the window sees
        .SensorsAfter(21, 22)
        .RestartSilence(300ms)
        .Retransmit(200ms);
}

// `count` words from `first` on, one per line.
std::string Words(unsigned first, unsigned count) {
    std::string text;
    for (unsigned i = 0; i < count; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "%04x\n", first + i);
        text += line;
    }
    return text;
}

std::vector<std::uint16_t> WordValues(unsigned first, unsigned count) {
    std::vector<std::uint16_t> words;
    for (unsigned i = 0; i < count; ++i) {
        words.push_back(static_cast<std::uint16_t>(first + i));
    }
    return words;
}

QString Name(std::uint16_t model) {
    return QString::fromStdString(ModelTextForCode(model));
}

}  // namespace

class FolderWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ConfigHome> home_;
    std::shared_ptr<Record> record_;
    std::unique_ptr<LoopbackSite> site_;
    std::unique_ptr<TTntForm1> w_;
    std::optional<QString> answer_;
    QStringList filters_;
    QStringList boxes_;
    std::unique_ptr<QTemporaryDir> files_;

    // The four cameras on one port, listed and ticked; `change` adjusts
    // each host's camera.
    void Site(const std::function<void(int host, CameraConfig&)>& change = {}) {
        site_ = LoopbackSite::Open(kCameras, Camera, change);
        QVERIFY(site_);
        TTntForm1::Services s = ChosenFileServices(record_, site_->Port(), &answer_, &filters_);
        s.messageBoxes = std::make_unique<RecordedBoxes>(record_, &boxes_);
        w_ = std::make_unique<TTntForm1>(std::move(s));
        for (int host = 1; host <= kCameras; ++host) {
            QVERIFY(ListTyped(*w_, LoopbackAddress(host)));
        }
        QCOMPARE(ListedCount(*w_), kCameras);
        Type(1);  // a listed address: the runs take the ticked rows
        w_->TickAllClick();
        QCOMPARE(w_->TickedCount(), kCameras);
    }

    VirtualCamera& Cam(int host) { return site_->Camera(host); }

    void Type(int host) { TypeAddress(*w_, LoopbackAddress(host)); }

    ListRow RowOf(int host) const { return ShownRowOf(*w_, LoopbackAddress(host)); }

    // A folder of the test's files, by their paths below it; returns the folder.
    QString Folder(const QString& name, const std::map<QString, std::string>& files) {
        const QString dir = files_->path() + "/" + name;
        QDir().mkpath(dir);
        for (const auto& [below, content] : files) {
            const QString path = dir + "/" + below;
            QDir().mkpath(QFileInfo(path).path());
            std::ofstream(path.toStdString(), std::ios::binary) << content;
        }
        return dir;
    }

private slots:
    void initTestCase() { InstallStreamMemory(); }
    void init() {
        home_ = std::make_unique<ConfigHome>();
        record_ = std::make_shared<Record>();
        files_ = std::make_unique<QTemporaryDir>();
        QVERIFY(files_->isValid());
        answer_.reset();
        filters_.clear();
        boxes_.clear();
    }
    void cleanup() {
        if (w_) {
            w_->StopClick();
            WaitForRun(*w_);
        }
        w_.reset();
        site_.reset();
        files_.reset();
        home_.reset();
    }

    // Each firmware file goes into the cameras of its model only, the
    // camera of the model without a file is skipped and untouched, and the
    // run counts as no failure: "tick failed" finds nothing.
    void firmwareFolderGivesEachModelItsFile() {
        Site();
        answer_ = Folder("site", {{Name(7010) + "/fwupdate.txt", Words(0x1000, 5)},
                                  {"fwupdate_7024.txt", Words(0x2400, 9)}});
        w_->FirmwareFolder1->trigger();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(filters_, QStringList{"folder"});
        QCOMPARE(w_->StateLabel->text(), QString("4 cameras: 3 succeeded, 0 failed, 1 skipped"));
        for (const int host : {1, 3}) {
            QCOMPARE(RowOf(host).text(kResult), QString("success"));
            QCOMPARE(RowOf(host).text(CameraListModel::colVersion), QString("62400"));
            QCOMPARE(Cam(host).lastFirmware(), WordValues(0x1000, 5));
        }
        QCOMPARE(RowOf(2).text(kResult), QString("success"));
        QCOMPARE(Cam(2).lastFirmware(), WordValues(0x2400, 9));
        QCOMPARE(RowOf(4).text(kResult), QString("skipped (no file for this model)"));
        QCOMPARE(RowOf(4).text(kMessage), QString("no file for this model"));
        QCOMPARE(RowOf(4).text(CameraListModel::colVersion), QString("62000"));
        QVERIFY(Cam(4).firmwareWords().empty());
        QCOMPARE(Cam(4).restarts(), 0u);
        QVERIFY(w_->FirmwareFolder1->isEnabled());

        w_->TickNoneClick();
        w_->TickFailedClick();
        QCOMPARE(w_->TickedCount(), 0);
    }

    // Hardware images likewise; the camera of the model without a file gets none.
    void hardwareFolderGivesEachModelItsImage() {
        Site();
        answer_ = Folder("site", {{"hwupdate_7010.bin", std::string(3000, 'a')},
                                  {Name(7024) + "/hwupdate.bin", std::string(5000, 'b')}});
        w_->HardwareFolder1->trigger();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->StateLabel->text(), QString("4 cameras: 3 succeeded, 0 failed, 1 skipped"));
        const std::size_t sizes[] = {3000, 5000, 3000};
        for (int host = 1; host <= 3; ++host) {
            QCOMPARE(RowOf(host).text(kResult), QString("success"));
            QVERIFY(Cam(host).hardwareImage().has_value());
            QCOMPARE(Cam(host).hardwareImage()->size, sizes[host - 1]);
            QCOMPARE(Cam(host).hardwareUploads(), 1u);
        }
        QCOMPARE(RowOf(4).text(kResult), QString("skipped (no file for this model)"));
        QCOMPARE(Cam(4).hardwareUploads(), 0u);
    }

    // An image two attempts could not apply stops the other cameras of its
    // model only: the camera of the other file is still upgraded.
    void failedImageStopsOnlyItsModel() {
        Site([](int host, CameraConfig& c) {
            if (host == 1) {
                c.applyOutcome = kestrel::sim::ApplyOutcome::FailAlways;
            }
        });
        answer_ = Folder("site", {{"hwupdate_7010.bin", std::string(3000, 'a')},
                                  {"hwupdate_7024.bin", std::string(5000, 'b')}});
        w_->HardwareFolder1->trigger();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->StateLabel->text(),
                 QString("4 cameras: 1 succeeded, 2 failed (1 not started), 1 skipped"));
        QCOMPARE(RowOf(1).text(kResult), QString("error"));
        QCOMPARE(Cam(1).hardwareUploads(), 2u);
        QCOMPARE(RowOf(2).text(kResult), QString("success"));
        QCOMPARE(Cam(2).hardwareImage()->size, std::size_t{5000});
        QCOMPARE(RowOf(3).text(kResult), QString("not started (after a failure)"));
        QCOMPARE(Cam(3).hardwareUploads(), 0u);
        // The failed image is said as loudly as in a run of one file.
        QCOMPARE(boxes_.size(), 1);
        QVERIFY2(boxes_[0].contains(QString::fromUtf8(kHardwareTwoFailuresText)),
                 qPrintable(boxes_[0]));
        QCOMPARE(RowOf(4).text(kResult), QString("skipped (no file for this model)"));

        // The failed camera and the one it left unbegun are ticked again;
        // not the one without a file.
        w_->TickNoneClick();
        w_->TickFailedClick();
        QCOMPARE(w_->TickedCount(), 2);
        QCOMPARE(RowOf(1).checkState(CameraListModel::colMac), Qt::Checked);
        QCOMPARE(RowOf(3).checkState(CameraListModel::colMac), Qt::Checked);
    }

    // A folder that cannot serve the site stops the run before any camera
    // is spoken to, and the status line names the file or files at fault.
    void unfitFoldersTouchNoCamera_data() {
        QTest::addColumn<bool>("hardware");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("contents");
        QTest::addColumn<QString>("status");  // %1: the folder
        const std::string good = Words(0x1000, 3);
        QTest::newRow("two files fit one model")
            << false << QStringList{Name(7010) + "/fwupdate.txt", "fwupdate_7010.txt"}
            << QStringList{"0001\n", "0002\n"}
            << "Error: two files fit model 7010: %1/" + Name(7010) + "/fwupdate.txt and " +
                   "%1/fwupdate_7010.txt";
        QTest::newRow("bad firmware file")
            << false << QStringList{"fwupdate_7010.txt", "fwupdate_7024.txt"}
            << QStringList{"0001\n", "0002\nzz\n"}
            << QString("Error: Error reading file at line: 2 in %1/fwupdate_7024.txt");
        QTest::newRow("empty hardware image")
            << true << QStringList{"hwupdate_7010.bin", "hwupdate_7024.bin"}
            << QStringList{"image", ""} << QString("Error: File is empty: %1/hwupdate_7024.bin");
        QTest::newRow("no file of the kind")
            << true << QStringList{"fwupdate_7010.txt"} << QStringList{"0001\n"}
            << QString("Error: the folder %1 holds no file whose name begins with \"hwupdate\"");
    }
    void unfitFoldersTouchNoCamera() {
        QFETCH(bool, hardware);
        QFETCH(QStringList, files);
        QFETCH(QStringList, contents);
        QFETCH(QString, status);
        Site();
        std::map<QString, std::string> folder;
        for (int i = 0; i < files.size(); ++i) {
            folder[files[i]] = contents[i].toStdString();
        }
        const QString dir = Folder("site", folder);
        answer_ = dir;
        std::size_t commands[kCameras] = {};
        for (int host = 1; host <= kCameras; ++host) {
            commands[host - 1] = Cam(host).commands().size();
        }

        (hardware ? w_->HardwareFolder1 : w_->FirmwareFolder1)->trigger();
        QVERIFY(WaitForRun(*w_));

        QCOMPARE(w_->StateLabel->text(), status.arg(dir));
        QCOMPARE(w_->StateLabel->palette().color(QPalette::WindowText), TTntForm1::kRed);
        for (int host = 1; host <= kCameras; ++host) {
            QCOMPARE(Cam(host).commands().size(), commands[host - 1]);
            QCOMPARE(RowOf(host).text(kResult), QString());
        }
        QVERIFY(w_->Button1->isEnabled());
    }

    // No folder chosen: nothing starts.
    void cancelledFolder() {
        Site();
        w_->FirmwareFolder1->trigger();
        QVERIFY(WaitForRun(*w_));
        QCOMPARE(w_->StateLabel->text(), QString("Error: canceled"));
        QCOMPARE(filters_, QStringList{"folder"});
    }
};

QTEST_MAIN(FolderWindowTest)
#include "FolderWindowTest.moc"
