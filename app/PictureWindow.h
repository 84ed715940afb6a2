#pragma once

#include <QPixmap>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/KS7000Client.h"

class FileDialog;
class QLabel;
class QPushButton;

// A camera's current picture in a window of its own, named after the camera.
// The picture is fetched on a worker thread with a camera client of the
// window's own, so the main window's client and its flows are never shared
// and the window stays responsive.
class PictureWindow : public QWidget {
    Q_OBJECT

public:
    struct Target {
        std::string title;  // model text, address and MAC address
        std::string ip;
        std::uint16_t port = 69;
        std::uint32_t timeout = 1000;
        std::uint32_t transferTimeout = 1000;
    };

    // `flowRunning` tells whether the main window runs a flow now; no picture
    // is asked for meanwhile. `fileDialog` stays the main window's.
    PictureWindow(Target target, FileDialog& fileDialog, std::function<bool()> flowRunning,
                  QWidget* parent);
    ~PictureWindow() override;

    // Starts fetching a new picture unless one is on its way.
    void RefreshClick();
    void SaveAsClick();

    bool Busy() const { return busy_; }
    // The last picture at its own size, and its file as the camera sent it.
    const QPixmap& Pixmap() const { return picture_; }
    const std::vector<std::uint8_t>& Jpeg() const { return jpeg_; }
    const std::string& Ip() const { return target_.ip; }

    void ShowError(const std::string& text);
    void ShowInfo(const std::string& text);

    QLabel* PictureLabel = nullptr;
    QLabel* StatusLabel = nullptr;
    QPushButton* RefreshButton = nullptr;
    QPushButton* SaveAsButton = nullptr;

signals:
    // A fetch ended, with or without a picture.
    void Finished();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Starts the fetch's thread; throws std::system_error when the system
    // refuses it.
    void StartFetch();
    void Fetched(std::vector<std::uint8_t> jpeg, int width, int height, std::string error);
    void ShowScaled();
    void Join();

    Target target_;
    FileDialog& fileDialog_;
    std::function<bool()> flowRunning_;
    std::unique_ptr<KS7000Client> client_;
    std::thread worker_;
    bool busy_ = false;
    QPixmap picture_;
    std::vector<std::uint8_t> jpeg_;
};
