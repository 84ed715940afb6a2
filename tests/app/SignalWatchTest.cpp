// The window's signal watcher: SIGTERM, SIGINT and SIGHUP go to its thread,
// and where that thread cannot start they keep their default action.
#include <signal.h>

#include <QtTest>

#include "app/SignalWatch.h"
#include "foundation/ThreadStart.h"

namespace {

// Which of the three signals the calling thread blocks, as "TERM INT HUP".
QString Blocked() {
    sigset_t now;
    sigemptyset(&now);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
    QStringList names;
    for (const auto& [signal, name] :
         {std::pair{SIGTERM, "TERM"}, std::pair{SIGINT, "INT"}, std::pair{SIGHUP, "HUP"}}) {
        if (sigismember(&now, signal) == 1) {
            names << name;
        }
    }
    return names.join(' ');
}

}  // namespace

class SignalWatchTest : public QObject {
    Q_OBJECT

private:
    sigset_t before_{};

private slots:
    void init() { ::pthread_sigmask(SIG_BLOCK, nullptr, &before_); }
    void cleanup() {
        LimitThreadStarts(-1);
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }

    void watcherTakesTheSignals() {
        QCOMPARE(Blocked(), QString());
        {
            const SignalWatch watch;
            QVERIFY(watch.Watching());
            QVERIFY(watch.Readable() >= 0);
            QCOMPARE(Blocked(), QString("TERM INT HUP"));
        }
    }

    void refusedWatcherLeavesTheDefaultAction() {
        QCOMPARE(Blocked(), QString());
        LimitThreadStarts(0);
        {
            const SignalWatch watch;
            QVERIFY(!watch.Watching());
            QCOMPARE(watch.Readable(), -1);
            QCOMPARE(Blocked(), QString());
        }
        // A watcher that starts later takes them again.
        LimitThreadStarts(-1);
        const SignalWatch watch;
        QVERIFY(watch.Watching());
        QCOMPARE(Blocked(), QString("TERM INT HUP"));
    }
};

QTEST_GUILESS_MAIN(SignalWatchTest)
#include "SignalWatchTest.moc"
