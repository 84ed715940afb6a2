/*
 * Shows one camera's picture and fetches it on a worker thread. RefreshClick starts the worker,
 * which identifies the camera, downloads the JPEG and queues the outcome to Fetched on the
 * window's thread. Fetched joins the worker, keeps the picture for display and its bytes for
 * saving, and emits Finished on success and on failure. The flag busy_ is written on the window's
 * thread alone and lets one fetch run at a time, so the client is never used by two fetches
 * together.
 */
#include "app/PictureWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <system_error>

#include "app/Dialogs.h"
#include "app/TTntForm1.h"
#include "flows/FleetEngine.h"
#include "flows/Identify.h"
#include "flows/Picture.h"
#include "foundation/AtomicFile.h"
#include "foundation/ErrorText.h"
#include "foundation/ThreadStart.h"

namespace {

constexpr int kMaxErrorText = 255;

void SetTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// The constant holds red in its lowest byte and blue in the third: 0x332211 gives red 0x11, green
// 0x22 and blue 0x33.
QColor FormColour() {
    const unsigned bgr = TTntForm1::kFormColour;
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

}  // namespace

// The client is made from target_, not from the parameter, which has been moved from by then. This
// relies on target_ being declared before client_ in the class, since members are initialised in
// that order.
PictureWindow::PictureWindow(Target target, FileDialog& fileDialog,
                             std::function<bool()> flowRunning, QWidget* parent)
    : QWidget(parent, Qt::Window),
      target_(std::move(target)),
      fileDialog_(fileDialog),
      flowRunning_(std::move(flowRunning)),
      client_(MakeCameraClient(target_.port, target_.timeout)) {
    setObjectName("PictureWindow");
    setWindowTitle(QString::fromStdString(target_.title));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, FormColour());
    palette.setColor(QPalette::WindowText, TTntForm1::kGrey);
    setPalette(palette);
    setAutoFillBackground(true);

    PictureLabel = new QLabel(this);
    PictureLabel->setObjectName("PictureLabel");
    PictureLabel->setAlignment(Qt::AlignCenter);
    PictureLabel->setMinimumSize(160, 120);
    // Ignored keeps the shown pixmap's size out of the layout. Otherwise the label would ask for
    // the size of the last scaled picture and hinder making the window smaller.
    PictureLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName("StatusLabel");
    StatusLabel->setTextFormat(Qt::PlainText);
    RefreshButton = new QPushButton("Refresh", this);
    RefreshButton->setObjectName("RefreshButton");
    SaveAsButton = new QPushButton("Save As...", this);
    SaveAsButton->setObjectName("SaveAsButton");
    // Stays disabled until Fetched has stored a first picture.
    SaveAsButton->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(StatusLabel, 1);
    buttons->addWidget(RefreshButton);
    buttons->addWidget(SaveAsButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PictureLabel, 1);
    layout->addLayout(buttons);
    resize(656, 540);

    client_->SetIP(GString(target_.ip.c_str()));
    client_->SetTransferTimeout(target_.transferTimeout);

    connect(RefreshButton, &QPushButton::clicked, this, [this] { RefreshClick(); });
    connect(SaveAsButton, &QPushButton::clicked, this, [this] { SaveAsClick(); });
}

// The worker uses this object and its client, so destruction waits for a fetch under way, however
// long the camera takes to answer or time out.
PictureWindow::~PictureWindow() {
    Join();
}

// A thread that was never started or is already joined is not joinable, and joining it would
// throw, so repeated calls do nothing.
void PictureWindow::Join() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

// An empty text clears the line without the "Error: " prefix. The limit of 255 counts bytes of the
// text, not the prefix.
void PictureWindow::ShowError(const std::string& text) {
    SetTextColour(StatusLabel, TTntForm1::kRed);
    StatusLabel->setText(text.empty()
                             ? QString()
                             : "Error: " + QString::fromStdString(text.substr(0, kMaxErrorText)));
}

void PictureWindow::ShowInfo(const std::string& text) {
    SetTextColour(StatusLabel, TTntForm1::kBlue);
    StatusLabel->setText(QString::fromStdString(text));
}

void PictureWindow::RefreshClick() {
    if (busy_) {
        return;
    }
    // A flow may be restarting this very camera.
    if (flowRunning_ && flowRunning_()) {
        ShowError("wait until the running operation has finished");
        return;
    }
    // Assigning a new thread to a worker_ that is still joinable would terminate the program.
    Join();
    busy_ = true;
    RefreshButton->setEnabled(false);
    ShowInfo("Fetching picture...");
    try {
        StartFetch();
    } catch (const std::system_error&) {
        // A refused thread ends through the same path as a failed fetch, so busy_ is cleared, the
        // button comes back and Finished is emitted.
        Fetched({}, 0, 0, "cannot fetch the picture: " + ErrorText(std::current_exception()));
    }
}

// The worker touches no widget. It works on its own locals and the client, and whatever is thrown
// becomes text, since an exception leaving a thread would end the program.
void PictureWindow::StartFetch() {
    KS7000Client* client = client_.get();
    worker_ = StartThread([this, client] {
        std::vector<std::uint8_t> jpeg;
        int width = 0;
        int height = 0;
        std::string error;
        try {
            // Identified again each time: the camera may have been upgraded.
            SystemFlowClock clock;
            IdentifyTypedCamera(*client, clock, false);
            Picture picture = FetchPicture(*client);
            jpeg = std::move(picture.jpeg);
            width = picture.width;
            height = picture.height;
        } catch (...) {
            error = ErrorText(std::current_exception());
        }
        // Runs on the window's thread; dropped when the window is gone.
        QMetaObject::invokeMethod(
            this,
            [this, jpeg = std::move(jpeg), width, height, error = std::move(error)]() mutable {
                Fetched(std::move(jpeg), width, height, std::move(error));
            },
            Qt::QueuedConnection);
    });
}

void PictureWindow::Fetched(std::vector<std::uint8_t> jpeg, int width, int height,
                            std::string error) {
    // The worker queues this call as its last step, so the join takes hardly any time. It also
    // makes worker_ free for the next fetch.
    Join();
    busy_ = false;
    RefreshButton->setEnabled(true);
    if (error.empty()) {
        QPixmap pixmap;
        // The decoded size must equal the size reported with the picture. A mismatch is treated
        // like data that cannot be decoded, and the picture shown before stays.
        if (!pixmap.loadFromData(jpeg.data(), static_cast<uint>(jpeg.size()), "JPEG") ||
            pixmap.width() != width || pixmap.height() != height) {
            error = "the picture cannot be shown";
        } else {
            // Both members are replaced together, so Save As writes the file of the picture on
            // screen, also after a later fetch has failed.
            picture_ = pixmap;
            jpeg_ = std::move(jpeg);
            SaveAsButton->setEnabled(true);
            ShowScaled();
            ShowInfo(std::to_string(width) + " x " + std::to_string(height));
        }
    }
    if (!error.empty()) {
        ShowError(error);
    }
    emit Finished();
}

// Scales from the full-size picture each time, so repeated resizing does not add up losses. A 640
// x 480 picture in a label of 320 x 300 is drawn at 320 x 240.
void PictureWindow::ShowScaled() {
    if (picture_.isNull()) {
        return;
    }
    PictureLabel->setPixmap(
        picture_.scaled(PictureLabel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void PictureWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    ShowScaled();
}

// Writes the bytes as they were received, without encoding the picture again. A cancelled dialog
// leaves the status line as it was.
void PictureWindow::SaveAsClick() {
    if (jpeg_.empty()) {
        return;
    }
    const std::optional<QString> path = fileDialog_.ChooseSaveFile(
        this, "JPEG picture (*.jpg *.jpeg)", QString::fromStdString(target_.ip + ".jpg"));
    if (!path) {
        return;
    }
    // Written whole or not at all: a failed save keeps the file it would replace.
    try {
        AtomicFile::Replace(
            path->toStdString(),
            std::string_view(reinterpret_cast<const char*>(jpeg_.data()), jpeg_.size()),
            {.followSymlink = true, .keepMode = true});
    } catch (const EAtomicFileError& e) {
        ShowError(e.message());
        return;
    }
    ShowInfo("saved to " + path->toStdString());
}
