// Kestrel: finds, lists and upgrades the KS7000 cameras of the local segment.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "app/DropRights.h"
#include "app/TTntForm1.h"
#include "app/TTntForm2.h"
#include "discovery/PhantomIps.h"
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

namespace {

int signalPipe[2] = {-1, -1};
std::atomic<bool> finished{false};

// SIGTERM, SIGINT and SIGHUP are taken by one thread: the first wakes the
// event loop, which closes the window as a normal close does, temporary
// addresses included. Should the program still run two seconds later (a
// step that does not look at the event loop) or a second signal come, the
// addresses are removed here and the program ends.
void WatchSignals(sigset_t stops) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::time_point::max();
    int first = 0;
    for (;;) {
        const timespec tick{0, 100'000'000};
        const int got = ::sigtimedwait(&stops, nullptr, &tick);
        if (finished.load()) {
            return;
        }
        if (got > 0 && first == 0) {
            first = got;
            deadline = Clock::now() + std::chrono::seconds(2);
            const char byte = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
        } else if (got > 0) {
            deadline = Clock::now();
        }
        if (Clock::now() >= deadline) {
            PhantomIps::RemoveEveryLive();
            ::_exit(128 + first);
        }
    }
}

// Blocks the three signals for every thread to come and starts the watcher;
// stops it again when main ends.
class SignalWatch {
public:
    SignalWatch() {
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        sigset_t stops;
        sigemptyset(&stops);
        for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
            sigaddset(&stops, stop);
        }
        ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        watcher_ = std::thread(WatchSignals, stops);
    }
    ~SignalWatch() {
        finished.store(true);
        if (watcher_.joinable()) {
            watcher_.join();
        }
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    std::thread watcher_;
};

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
    } catch (...) {
        failure = QString::fromStdString(ErrorText(std::current_exception()));
    }
    QMessageBox::critical(nullptr, QApplication::applicationName(), failure);
    return 1;
}
