// Kestrel: finds, lists and upgrades the KS7000 cameras of the local segment.

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/TTntForm1.h"
#include "app/TTntForm2.h"
#include "foundation/Exception.h"
#include "settings/Producer.h"

namespace {

// Answered before Qt starts, so it needs no display.
bool AsksForVersion(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (AsksForVersion(argc, argv)) {
        try {
            std::fputs(VersionText("kestrel", Producer()).c_str(), stdout);
            return 0;
        } catch (const Exception& e) {
            std::fprintf(stderr, "kestrel: %s\n", e.message().c_str());
            return 1;
        }
    }
    QApplication application(argc, argv);
    QApplication::setStyle("Fusion");
    QApplication::setApplicationName("Kestrel");
    // Closing the main window ends the program, also while the warning window shows.
    QApplication::setQuitOnLastWindowClosed(false);
    QString failure;
    try {
        TntForm1 = new TTntForm1;
        TntForm2 = new TTntForm2;
        FormVersion = new TFormVersion(TntForm1->GetProducer(), TntForm1);
        TntForm1->show();
        const int result = QApplication::exec();
        delete TntForm2;
        delete TntForm1;  // also deletes FormVersion
        return result;
    } catch (const Exception& e) {
        failure = QString::fromStdString(e.message());
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
    }
    QMessageBox::critical(nullptr, QApplication::applicationName(), failure);
    return 1;
}
