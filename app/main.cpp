// Kestrel: finds, lists and upgrades the KS7000 cameras of the local segment.

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "app/DropRights.h"
#include "app/SignalWatch.h"
#include "app/TTntForm1.h"
#include "app/TTntForm2.h"
#include "foundation/ErrorText.h"
#include "foundation/Exception.h"
#include "foundation/StreamMemory.h"
#include "settings/Producer.h"

namespace {

// --version and --help are answered before Qt starts, so they need no display.
bool Asks(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], option) == 0) {
            return true;
        }
    }
    return false;
}

constexpr char kHelpText[] =
    "usage: kestrel [--help | --version]\n"
    "\n"
    "Opens the window that finds the KS7000 cameras of the local network\n"
    "segments and upgrades their firmware and logic image.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
    // Before Qt reads its environment and loads any plugin.
    const bool rightsDropped = DropFileRights();
    if (Asks(argc, argv, "--help")) {
        std::fputs(kHelpText, stdout);
        return 0;
    }
    if (Asks(argc, argv, "--version")) {
        try {
            std::fputs(VersionText("kestrel", Producer()).c_str(), stdout);
            return 0;
        } catch (const Exception& e) {
            std::fprintf(stderr, "kestrel: %s\n", e.message().c_str());
            return 1;
        }
    }
    // Before any thread starts.
    InstallStreamMemory();
    const SignalWatch signalWatch;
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
        // Without a watcher the signals keep their default action.
        std::unique_ptr<QSocketNotifier> terminate;
        if (const int readable = signalWatch.Readable(); readable >= 0) {
            terminate = std::make_unique<QSocketNotifier>(readable, QSocketNotifier::Read);
            QSocketNotifier* notifier = terminate.get();
            QObject::connect(notifier, &QSocketNotifier::activated, [notifier, readable] {
                char bytes[16];
                while (::read(readable, bytes, sizeof bytes) > 0) {
                }
                notifier->setEnabled(false);
                TntForm1->CloseOnSignal();
            });
        }
        TntForm1->show();
        if (rightsDropped) {
            TntForm1->ShowStatus(kRightsDroppedText, StatusColour::Red);
        }
        const int result = QApplication::exec();
        delete TntForm2;
        delete TntForm1;  // also deletes FormVersion
        // The window is gone; what could not be removed is said where a
        // started program's output goes, and the exit status is not 0.
        const auto left = PhantomIps::LeftBehind();
        for (const PhantomIps::LeftAddress& a : left) {
            std::fprintf(stderr,
                         "kestrel: the temporary address %s is still on %s; remove it with \"ip "
                         "address del %s dev %s\" as root\n",
                         a.address.c_str(), a.adapter.c_str(), a.address.c_str(),
                         a.adapter.c_str());
        }
        return result != 0 ? result : left.empty() ? 0 : 1;
    } catch (...) {
        failure = QString::fromStdString(ErrorText(std::current_exception()));
    }
    QMessageBox::critical(nullptr, QApplication::applicationName(), failure);
    return 1;
}
