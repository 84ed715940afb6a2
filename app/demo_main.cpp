// kestrel-demo: plays the user of the main window for a machine without a
// screen. It finds the cameras, upgrades each one with the firmware file of
// its model from FIRMWARE_DIR, gives the first one the hardware image when
// one is named and saves its register state into the current directory,
// prints the list and saves a picture of the window. Beside it go the first
// camera's own picture (PICTURE-camera.jpg, as the camera sent it) and its
// picture window (PICTURE-camera.png).
//
//   kestrel-demo FIRMWARE_DIR PICTURE.png [HARDWARE_IMAGE]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "app/PictureWindow.h"
#include "app/TTntForm1.h"
#include "foundation/ErrorText.h"
#include "foundation/StreamMemory.h"

namespace {

// Hands the flow the file the demo chose for the camera at hand.
class DemoFileDialog : public FileDialog {
public:
    explicit DemoFileDialog(const QString* next) : next_(next) {}
    std::optional<QString> ChooseFile(QWidget*, const QString&, const QString&) override {
        if (next_->isEmpty()) {
            return std::nullopt;
        }
        return *next_;
    }

private:
    const QString* next_;
};

// The first camera's picture window, and the picture in it as the camera sent it.
bool SaveCameraPicture(TTntForm1& window, const QString& windowPicture) {
    const TTntForm1::Camera& first = window.CameraList().At(0);
    std::printf("Picture of %s\n", first.IpText().c_str());
    PictureWindow* form = window.PictureClick(first);
    QElapsedTimer waited;
    waited.start();
    while (form->Busy() && waited.elapsed() < 30000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    std::printf("  status: %s\n", qPrintable(form->StatusLabel->text()));
    if (form->Jpeg().empty()) {
        return false;
    }
    const QFileInfo base(windowPicture);
    const QString stem = base.dir().filePath(base.completeBaseName() + "-camera");
    QFile jpeg(stem + ".jpg");
    if (!jpeg.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        jpeg.write(reinterpret_cast<const char*>(form->Jpeg().data()),
                   static_cast<qint64>(form->Jpeg().size())) !=
            static_cast<qint64>(form->Jpeg().size())) {
        std::fprintf(stderr, "kestrel-demo: cannot write %s\n", qPrintable(jpeg.fileName()));
        return false;
    }
    jpeg.close();
    QApplication::processEvents();
    if (!form->grab().save(stem + ".png")) {
        std::fprintf(stderr, "kestrel-demo: cannot write %s.png\n", qPrintable(stem));
        return false;
    }
    std::printf("Camera's picture: %s, its window: %s.png\n", qPrintable(jpeg.fileName()),
                qPrintable(stem));
    return true;
}

void PrintRows(const TTntForm1& window) {
    const CameraListProxy& list = window.ShownCameras();
    for (int i = 0; i < list.rowCount(); ++i) {
        QStringList cells;
        for (int c = 0; c < list.columnCount(); ++c) {
            cells << list.index(i, c).data().toString();
        }
        std::printf("  %s\n", qPrintable(cells.join("  ")));
    }
}

// The demo's user says Yes to every run it starts; the rest as Qt shows it.
class DemoMessageBoxes : public MessageBoxes {
public:
    bool AskYesNo(const QString& title, const QString& text) override {
        return boxes_->AskYesNo(title, text);
    }
    void ShowException(const QString& text) override { boxes_->ShowException(text); }
    bool ConfirmRun(QWidget*, const QString& title, const QString&) override {
        std::printf("  %s: Yes\n", qPrintable(title));
        return true;
    }

private:
    std::unique_ptr<MessageBoxes> boxes_ = MakeQtMessageBoxes();
};

// One ticked camera at a time.
void TickOnly(TTntForm1& window, const TTntForm1::Camera& camera) {
    window.CameraList().TickAll(false);
    window.TntListView1SelectItem(window.IndexOf(camera), true);
}

// The window works on its own threads; the demo waits for each run's end.
void AwaitRun(const TTntForm1& window) {
    for (int i = 0; i < 60000 && window.RunActive(); ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
}

int Run(const QString& firmwareDir, const QString& picture, const QString& hardwareImage) {
    QString next;
    TTntForm1::Services services;
    services.fileDialog = std::make_unique<DemoFileDialog>(&next);
    services.messageBoxes = std::make_unique<DemoMessageBoxes>();
    TTntForm1 window(std::move(services));
    window.show();
    QApplication::processEvents();

    std::printf("Find Cameras\n");
    window.TntButton4->click();
    AwaitRun(window);
    PrintRows(window);
    std::printf("  status: %s\n", qPrintable(window.StateLabel->text()));
    const CameraListModel& cameras = window.CameraList();
    if (cameras.Count() == 0) {
        std::fprintf(stderr, "kestrel-demo: no camera found\n");
    }

    // One camera at a time: each model has its own file.
    for (int row = 0; row < cameras.Count(); ++row) {
        const TTntForm1::Camera& camera = cameras.At(row);
        TickOnly(window, camera);
        next = QDir(firmwareDir).filePath(QString("fwupdate_%1.txt").arg(camera.info.model));
        std::printf("Upgrade Firmware of %s with %s\n", camera.IpText().c_str(),
                    qPrintable(QDir(firmwareDir).relativeFilePath(next)));
        window.Button1->click();
        AwaitRun(window);
        std::printf("  status: %s\n", qPrintable(window.StateLabel->text()));
    }
    if (!hardwareImage.isEmpty() && cameras.Count() > 0) {
        const TTntForm1::Camera& first = cameras.At(0);
        TickOnly(window, first);
        next = hardwareImage;
        std::printf("Upgrade Hardware of %s with %s (takes half a minute or more)\n",
                    first.IpText().c_str(), qPrintable(QDir().relativeFilePath(next)));
        window.Button4->click();
        AwaitRun(window);
        std::printf("  status: %s\n", qPrintable(window.StateLabel->text()));
        std::printf("State, Save of %s into %s\n", first.IpText().c_str(),
                    qPrintable(QDir::currentPath()));
        window.Save1->trigger();
        AwaitRun(window);
        std::printf("  status: %s\n", qPrintable(window.StateLabel->text()));
    }
    window.CameraList().TickAll(true);
    std::printf("The list afterwards\n");
    PrintRows(window);

    QApplication::processEvents();
    if (!window.grab().save(picture)) {
        std::fprintf(stderr, "kestrel-demo: cannot write %s\n", qPrintable(picture));
        return 1;
    }
    std::printf("Picture of the window: %s\n", qPrintable(picture));
    if (cameras.Count() > 0 && !SaveCameraPicture(window, picture)) {
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    InstallStreamMemory();
    QApplication application(argc, argv);
    QApplication::setStyle("Fusion");
    QApplication::setApplicationName("Kestrel");
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: kestrel-demo FIRMWARE_DIR PICTURE.png [HARDWARE_IMAGE]\n");
        return 2;
    }
    try {
        return Run(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                   argc == 4 ? QString::fromLocal8Bit(argv[3]) : QString());
    } catch (...) {
        std::fprintf(stderr, "kestrel-demo: %s\n", ErrorText(std::current_exception()).c_str());
    }
    return 1;
}
