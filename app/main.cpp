// Kestrel: finds, lists and upgrades the KS7000 cameras of the local segment.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <exception>

#include "app/DropRights.h"
#include "app/TTntForm1.h"
#include "app/TTntForm2.h"
#include "foundation/Exception.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnTerminate(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP end the program through its event loop, so the
// window's temporary addresses are removed as on a normal close.
void CatchTerminationSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(stop, &action, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before Qt reads its environment and loads any plugin.
    const bool rightsDropped = DropFileRights();
    CatchTerminationSignals();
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
        QSocketNotifier terminate(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&terminate, &QSocketNotifier::activated, [&terminate] {
            char bytes[16];
            while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
            }
            terminate.setEnabled(false);
            TntForm1->CloseOnSignal();
        });
        TntForm1->show();
        if (rightsDropped) {
            TntForm1->ShowStatus(kRightsDroppedText, StatusColour::Red);
        }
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
