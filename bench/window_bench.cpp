// The main window on a lab of virtual cameras, offscreen: the time of a
// "Find Cameras" run and the longest gap of the window's event loop during
// it, or during a firmware run of every listed camera.
//
//   kestrel-bench-window search [--expect N]
//   kestrel-bench-window idle [--seconds S]
//   kestrel-bench-window firmware --file PATH --address A [--expect N] [--at-once N]
//
// "idle" measures the gaps of the window left alone for S seconds (default 3),
// the yardstick of what the machine's load alone costs the event loop.
// The firmware run ticks every listed camera; A, a listed camera's address, is
// typed in the address boxes (else the run would take the typed camera alone).
// Prints "seconds S", "cameras N", "succeeded N" and "max_gap_ms G" lines. The
// settings live in a temporary XDG_CONFIG_HOME and HOME; "Cameras at once" is
// written there, in Kestrel.ini, before the window starts.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/TTntForm1.h"
#include "foundation/StreamMemory.h"

namespace {

// Any question is a fault of the run: the bench answers none.
class NoQuestions : public MessageBoxes {
public:
    bool AskYesNo(const QString& title, const QString& text) override {
        std::fprintf(stderr, "question: %s: %s\n", qPrintable(title), qPrintable(text));
        asked = true;
        return false;
    }
    void ShowException(const QString& text) override {
        std::fprintf(stderr, "exception: %s\n", qPrintable(text));
        asked = true;
    }
    void ShowErrorBox(QWidget*, const QString& title, const QString& text) override {
        ShowException(title + ": " + text);
    }
    bool asked = false;
};

class GivenFile : public FileDialog {
public:
    explicit GivenFile(QString path) : path_(std::move(path)) {}
    std::optional<QString> ChooseFile(QWidget*, const QString&, const QString&) override {
        return path_;
    }

private:
    QString path_;
};

// The longest interval between two firings of a 1 ms timer on the window's
// thread, from Start() until the window's run ends; the time of that run.
class GapProbe {
public:
    explicit GapProbe(const TTntForm1& window) : window_(window) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    }
    // Runs `start`, then the event loop until the run ended or `limitMs` passed.
    // `atLeastMs`: the measurement lasts that long even without a run.
    bool Measure(const std::function<void()>& start, int limitMs, int atLeastMs = 0) {
        ended_ = false;
        atLeastNs_ = qint64{atLeastMs} * 1'000'000;
        maxGapNs_ = 0;
        QTimer::singleShot(limitMs, &loop_, &QEventLoop::quit);
        clock_.start();
        last_ = 0;
        timer_.start();
        start();
        Tick();  // a run refused at once ends here
        if (!ended_) {
            loop_.exec();
        }
        timer_.stop();
        return ended_;
    }
    double Seconds() const { return static_cast<double>(endNs_) / 1e9; }
    double MaxGapMs() const { return static_cast<double>(maxGapNs_) / 1e6; }
    // When the longest gap ended, and the rows listed then.
    double GapEndSeconds() const { return static_cast<double>(gapEndNs_) / 1e9; }
    int GapRows() const { return gapRows_; }

private:
    void Tick() {
        const qint64 now = clock_.nsecsElapsed();
        if (now - last_ > maxGapNs_) {
            maxGapNs_ = now - last_;
            gapEndNs_ = now;
            gapRows_ = window_.CameraList().Count();
        }
        last_ = now;
        if (!ended_ && !window_.RunActive() && now >= atLeastNs_) {
            ended_ = true;
            endNs_ = now;
            loop_.quit();
        }
    }

    const TTntForm1& window_;
    QTimer timer_;
    QEventLoop loop_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 maxGapNs_ = 0;
    qint64 endNs_ = 0;
    qint64 atLeastNs_ = 0;
    qint64 gapEndNs_ = 0;
    int gapRows_ = 0;
    bool ended_ = false;
};

int Usage() {
    std::fputs(
        "usage: kestrel-bench-window search [--expect N]\n"
        "       kestrel-bench-window idle [--seconds S]\n"
        "       kestrel-bench-window firmware --file PATH --address A [--expect N] "
        "[--at-once N]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string mode = argv[1];
    if (mode != "search" && mode != "firmware" && mode != "idle") {
        return Usage();
    }
    int expect = 0;
    int atOnce = 16;
    QString file;
    QString address;
    int idleMs = 3000;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--expect") == 0) {
            expect = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--at-once") == 0) {
            atOnce = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            idleMs = static_cast<int>(std::atof(argv[i + 1]) * 1000);
        } else if (std::strcmp(argv[i], "--address") == 0) {
            address = QString::fromLocal8Bit(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--file") == 0) {
            file = QString::fromLocal8Bit(argv[i + 1]);
        } else {
            return Usage();
        }
    }
    if (mode == "firmware" && (file.isEmpty() || address.isEmpty())) {
        return Usage();
    }

    // No user's settings are read or written.
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fputs("window bench: no temporary directory\n", stderr);
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const unsigned camerasAtOnce = mode == "firmware" ? static_cast<unsigned>(atOnce) : 1;
    {
        const QString dir = home.path() + "/Video Storage/Application";
        QDir().mkpath(dir);
        QFile ini(dir + "/Kestrel.ini");
        if (!ini.open(QIODevice::WriteOnly)) {
            std::fputs("window bench: cannot write Kestrel.ini\n", stderr);
            return 1;
        }
        QString text = QString("[misc]\ncameras_at_once=%1\n").arg(camerasAtOnce);
        // A run takes the typed camera alone when it is not listed.
        if (!address.isEmpty()) {
            text += "last_ip=" + address + "\n";
        }
        ini.write(text.toUtf8());
    }

    InstallStreamMemory();
    QApplication application(argc, argv);
    auto boxes = std::make_unique<NoQuestions>();
    NoQuestions* questions = boxes.get();
    TTntForm1::Services services;
    services.messageBoxes = std::move(boxes);
    if (!file.isEmpty()) {
        services.fileDialog = std::make_unique<GivenFile>(file);
    }
    auto window = std::make_unique<TTntForm1>(std::move(services));
    window->show();
    QApplication::processEvents();
    if (window->CamerasAtOnce() != camerasAtOnce) {
        std::fprintf(stderr, "window bench: Kestrel.ini gave %u cameras at once, not %u\n",
                     window->CamerasAtOnce(), camerasAtOnce);
        return 1;
    }

    GapProbe probe(*window);
    constexpr int kLimitMs = 600'000;
    if (mode == "idle") {
        probe.Measure([] {}, kLimitMs, std::clamp(idleMs, 1, kLimitMs - 1000));
        std::printf("seconds %.4f\nmax_gap_ms %.2f\n", probe.Seconds(), probe.MaxGapMs());
        return 0;
    }
    if (!probe.Measure([&] { window->TntButton4->click(); }, kLimitMs)) {
        std::fputs("window bench: the search did not end\n", stderr);
        return 1;
    }
    CameraListModel& cameras = window->CameraList();
    const int listed = cameras.Count();
    int succeeded = 0;
    if (mode == "firmware") {
        cameras.TickAll(true);
        if (!probe.Measure([&] { window->Button1->click(); }, kLimitMs)) {
            std::fputs("window bench: the firmware run did not end\n", stderr);
            return 1;
        }
        for (int i = 0; i < listed; ++i) {
            if (cameras.At(i).report && cameras.At(i).report->Succeeded()) {
                ++succeeded;
            }
        }
        std::printf("status %s\n", qPrintable(window->StateLabel->text()));
    }
    std::printf("seconds %.4f\ncameras %d\nsucceeded %d\nmax_gap_ms %.2f\n", probe.Seconds(),
                listed, succeeded, probe.MaxGapMs());
    std::printf("max_gap_end_s %.4f\nmax_gap_rows %d\n", probe.GapEndSeconds(), probe.GapRows());
    const bool asked = questions->asked;
    window.reset();
    if (asked) {
        return 1;
    }
    if (expect > 0 && (listed != expect || (mode == "firmware" && succeeded != expect))) {
        std::fprintf(stderr, "window bench: %d cameras listed, %d succeeded, %d expected\n", listed,
                     succeeded, expect);
        return 1;
    }
    return 0;
}
