// kestrel-screenshot: opens the main window, runs "Find Cameras", ticks the
// first camera and saves a picture of the window. Meant for the network lab
// (scripts/screenshot), where virtual cameras answer.
//
//   kestrel-screenshot PICTURE.png
#include <QApplication>
#include <QPixmap>
#include <QTreeView>
#include <cstdio>

#include "app/TTntForm1.h"
#include "app/TTntForm2.h"
#include "foundation/StreamMemory.h"

int main(int argc, char** argv) {
    InstallStreamMemory();
    QApplication application(argc, argv);
    QApplication::setStyle("Fusion");
    QApplication::setApplicationName("Kestrel");
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrel-screenshot PICTURE.png\n");
        return 2;
    }
    auto window = std::make_unique<TTntForm1>();
    TntForm1 = window.get();
    window->show();
    QApplication::processEvents();
    window->TntButton4Click();
    const CameraListProxy& list = window->ShownCameras();
    if (list.rowCount() > 0) {
        window->TntListView1SelectItem(list.index(0, CameraListModel::colMac), true);
    }
    window->ShowInfo("Found " + std::to_string(list.rowCount()) + " cameras");
    QApplication::processEvents();
    if (!window->grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "kestrel-screenshot: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s\n", argv[1]);
    return 0;
}
