// The camera list's "Picture": a window per camera, fed by virtual cameras of
// every model family on loopback addresses.

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include "AppSupport.h"
#include "LoopbackSite.h"
#include "app/PictureWindow.h"
#include "foundation/StreamMemory.h"
#include "foundation/ThreadStart.h"
#include "settings/Producer.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/JpegSize.h"

using namespace apptest;
using kestrel::sim::CameraConfig;

namespace {

// Opens picture windows from the main window's camera list and checks what they show, save and
// report. Before each test, init starts seven virtual cameras on loopback addresses, builds a main
// window and lists every camera in it; cleanup takes this down again. A test finds a camera with
// Listed, opens its window by a click, a menu or a call, and waits in Fetched until the fetch is
// over before it looks at the picture. The commands that a virtual camera has logged tell how many
// image requests reached it.
CameraConfig Camera(int host, std::uint16_t port, std::uint16_t model) {
    // The MAC ends in 0x20 plus the host. MacOf has to build the same address, since the window
    // titles are compared with it.
    return vcam::CameraBuilder::Loopback(LoopbackAddress(host).toStdString(), port)
        .NoWeb()
        .Model(model)
        .MacEnding(static_cast<std::uint8_t>(0x20 + host))
        .Retransmit(std::chrono::milliseconds(200));
}

QString MacOf(int host) {
    // Two hexadecimal digits padded with 0: host 3 gives 0x23 and so 02-00-00-0B-C2-23.
    return QString("02-00-00-0B-C2-%1").arg(0x20 + host, 2, 16, QChar('0')).toUpper();
}

// Answers the save dialog with a path of the test's choosing.
class SaveTo : public FileDialog {
public:
    explicit SaveTo(QString path) : path_(std::move(path)) {}
    std::optional<QString> ChooseFile(QWidget*, const QString&, const QString&) override {
        // No path, as if the user had cancelled the dialog.
        return std::nullopt;
    }
    std::optional<QString> ChooseSaveFile(QWidget*, const QString& filter,
                                          const QString& name) override {
        // The filter and the suggested name are kept so that a test can check what the window
        // asked for.
        filters << filter;
        names << name;
        return path_;
    }
    // Changes the path for later saves, so one window can be led to several targets.
    void Answer(QString path) { path_ = std::move(path); }
    QStringList filters;
    QStringList names;

private:
    QString path_;
};

int ImageRequests(const kestrel::sim::VirtualCamera& camera) {
    int n = 0;
    for (const auto& c : camera.commands()) {
        // rfind with position 0 matches only at the start of the name, so this counts the commands
        // whose name begins with "image".
        n += c.name.rfind("image", 0) == 0 ? 1 : 0;
    }
    return n;
}

}  // namespace

class PictureWindowTest : public QObject {
    Q_OBJECT

private:
    // Hosts 2 to 5: one camera of each model family; 6 answers the image
    // request with an error packet, 7 cuts its trailer short, 8 never
    // answers it.
    const std::vector<std::pair<int, std::uint16_t>> kCameras{
        {2, 7000}, {3, 7010}, {4, 7024}, {5, 7095}, {6, 7010}, {7, 7020}, {8, 7010}};

    std::unique_ptr<ConfigHome> home_;
    std::shared_ptr<Record> record_;
    std::unique_ptr<LoopbackSite> site_;
    std::unique_ptr<TTntForm1> w_;
    // Not owned: the dialog moves into the main window's services, so this pointer must not be
    // used once w_ is reset.
    SaveTo* saveDialog_ = nullptr;
    // One directory for the whole class, not for each test: a file saved by one test is still
    // there in the next.
    QTemporaryDir dir_;

    kestrel::sim::VirtualCamera& Cam(int host) { return site_->Camera(host); }

    const TTntForm1::Camera& Listed(int host) {
        const CameraListModel& cameras = w_->CameraList();
        for (int row = 0; row < cameras.Count(); ++row) {
            // Matched by address text, because the row of a camera in the list need not follow its
            // host number.
            if (QString(cameras.At(row).IpText().c_str()) == LoopbackAddress(host)) {
                return cameras.At(row);
            }
        }
        throw std::runtime_error("camera not listed");
    }

    // The form once its fetch has ended; null when it has not within 20 s.
    static PictureWindow* Fetched(PictureWindow* form) {
        // A null form passes straight through, so one check on the result covers both a window
        // that never opened and a fetch that never ended. qWaitFor handles events while it waits,
        // which lets the window take in the result.
        if (!form || !QTest::qWaitFor([form] { return !form->Busy(); }, 20000)) {
            return nullptr;
        }
        return form;
    }

private slots:
    // As the program's main does.
    void initTestCase() { InstallStreamMemory(); }
    void init() {
        home_ = std::make_unique<ConfigHome>();
        record_ = std::make_shared<Record>();
        std::vector<int> hosts;
        for (const auto& [host, model] : kCameras) {
            hosts.push_back(host);
        }
        // The cameras come before the main window because its services need the port that they
        // share.
        site_ = LoopbackSite::Open(hosts, [this](int host, std::uint16_t port) {
            // The table is indexed by host - 2, so its hosts must stay consecutive and start at 2.
            // Host 5, for example, reads index 3 and gets model 7095.
            return Camera(host, port, kCameras[static_cast<std::size_t>(host - 2)].second);
        });
        // Null when no common port was free on all the addresses after several draws.
        QVERIFY(site_);
        TTntForm1::Services services = Services(record_, site_->Port());
        auto dialog = std::make_unique<SaveTo>(dir_.filePath("saved.jpg"));
        // Taken before the move, which leaves the unique_ptr empty.
        saveDialog_ = dialog.get();
        services.fileDialog = std::move(dialog);
        w_ = std::make_unique<TTntForm1>(std::move(services));
        w_->Client().SetIP("127.0.0.1");
        for (const auto& [host, model] : kCameras) {
            TTntForm1::Address bytes{};
            // Splits the dotted address into its four numbers, since the window takes a camera's
            // address as bytes.
            const QStringList parts = LoopbackAddress(host).split('.');
            for (int i = 0; i < 4; ++i) {
                bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(parts[i].toInt());
            }
            w_->AddCameraByAddress(bytes);
        }
        QCOMPARE(ListedCount(*w_), static_cast<int>(kCameras.size()));
    }
    void cleanup() {
        // Lifts the limit on thread starts even when a test that set it failed halfway, so the
        // next test can start its threads.
        LimitThreadStarts(-1);
        // The main window goes first, while the cameras it talks to still exist and its
        // configuration directory is still in place.
        w_.reset();
        site_.reset();
        home_.reset();
    }

    void everyFamilyShowsItsPictureAtTheSizeAskedFor() {
        const struct {
            int host;
            int width;
            int height;
        } cases[] = {{2, 752, 568}, {3, 800, 600}, {4, 1024, 768}, {5, 1600, 1200}};
        for (const auto& c : cases) {
            PictureWindow* form = Fetched(w_->PictureClick(Listed(c.host)));
            QVERIFY(form);
            QVERIFY(form->isVisible());
            const std::uint16_t model = kCameras[static_cast<std::size_t>(c.host - 2)].second;
            QCOMPARE(form->windowTitle(), QString::fromStdString(ModelTextForCode(model)) + " - " +
                                              LoopbackAddress(c.host) + " - " + MacOf(c.host));
            QVERIFY2(!form->StatusLabel->text().startsWith("Error"),
                     qPrintable(form->StatusLabel->text()));
            // Pixmap is the picture at its full size. The label shows a copy that must fit inside
            // it, so that one is only checked against the label's width and height.
            QCOMPARE(form->Pixmap().size(), QSize(c.width, c.height));
            const QPixmap shown = form->PictureLabel->pixmap();
            QVERIFY(!shown.isNull());
            QVERIFY(shown.width() <= form->PictureLabel->width());
            QVERIFY(shown.height() <= form->PictureLabel->height());
            // Decodes the kept bytes apart from the window's own decoding, so the size is proved
            // for the JPEG itself and not just for the pixmap.
            const jpegtest::Decoded d = jpegtest::Decode(form->Jpeg());
            QVERIFY(d.ok);
            QCOMPARE(d.width, c.width);
            QCOMPARE(d.height, c.height);
            QVERIFY(d.spread > 20.0);
            QVERIFY(form->SaveAsButton->isEnabled());
        }
        // A second "Picture" of a camera refreshes its window.
        const int before = ImageRequests(Cam(3));
        PictureWindow* again = Fetched(w_->PictureClick(Listed(3)));
        // The second click must return the window that is already open and send exactly one more
        // image request.
        QCOMPARE(again, w_->PictureWindowOf(Listed(3)));
        QCOMPARE(ImageRequests(Cam(3)), before + 1);
        // Five clicks on four cameras leave four windows.
        QCOMPARE(w_->findChildren<PictureWindow*>().size(), 4);
    }

    void doubleClickOptionsAndContextMenuOpenIt() {
        QCOMPARE(w_->Picture1->text().remove('&'), QString("Picture"));
        QVERIFY(w_->Options1->actions().contains(w_->Picture1));
        QCOMPARE(w_->ListPicture1->text(), QString("Picture"));
        QCOMPARE(w_->TntListView1->contextMenuPolicy(), Qt::CustomContextMenu);

        w_->show();
        // The list needs its layout on screen before visualRect gives a cell that mouse clicks can
        // hit.
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        // On the address column, away from the tick box.
        const QRect cell =
            w_->TntListView1->visualRect(w_->IndexOf(Listed(3), CameraListModel::colIp));
        // A double click is the second click of a pair on the same row.
        QTest::mouseClick(w_->TntListView1->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(w_->TntListView1->viewport(), Qt::LeftButton, {}, cell.center());
        // Null when the double click opened nothing, which Fetched passes on as a failure.
        QVERIFY(Fetched(w_->PictureWindowOf(Listed(3))));
        QCOMPARE(w_->PictureWindowOf(Listed(3))->Pixmap().size(), QSize(800, 600));

        // Proves that the window found below was opened by the menu action, which works on the
        // current row.
        QVERIFY(!w_->PictureWindowOf(Listed(4)));
        w_->TntListView1->setCurrentIndex(w_->IndexOf(Listed(4)));
        w_->Picture1->trigger();
        QVERIFY(Fetched(w_->PictureWindowOf(Listed(4))));
        QCOMPARE(w_->PictureWindowOf(Listed(4))->Pixmap().size(), QSize(1024, 768));

        // The context menu offers the item for the row under the pointer.
        // Chooses the item once the menu is up; gives up (closing it) after 5 s.
        QTimer chooser;
        int tries = 0;
        // The timer has to be running before the menu is asked for: the signal below returns only
        // after the menu has closed, so the choice must come from inside the menu's own event
        // loop. With a tick every 10 ms, 500 tries make the 5 s.
        connect(&chooser, &QTimer::timeout, w_.get(), [this, &tries] {
            QMenu* menu = w_->ListMenu;
            if (menu->isVisible()) {
                menu->setActiveAction(w_->ListPicture1);
                QTest::keyClick(menu, Qt::Key_Return);
            } else if (++tries > 500) {
                menu->close();
            }
        });
        chooser.start(10);
        // Host 4 is still the current row here, so a window for host 2 shows that the menu follows
        // the pointer and not the selection.
        const QRect other = w_->TntListView1->visualRect(w_->IndexOf(Listed(2)));
        emit w_->TntListView1->customContextMenuRequested(other.center());
        chooser.stop();
        QVERIFY(Fetched(w_->PictureWindowOf(Listed(2))));
        QCOMPARE(w_->PictureWindowOf(Listed(2))->Pixmap().size(), QSize(752, 568));
    }

    void saveAsWritesTheCamerasJpeg() {
        PictureWindow* form = Fetched(w_->PictureClick(Listed(5)));
        QVERIFY(form);
        form->SaveAsButton->click();
        // The suggested name is the camera's address, so pictures of different cameras do not get
        // the same name by default.
        QCOMPARE(saveDialog_->names, QStringList{LoopbackAddress(5) + ".jpg"});
        QVERIFY(saveDialog_->filters.first().contains("*.jpg"));
        QFile saved(dir_.filePath("saved.jpg"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        // Byte for byte what the camera sent, not the pixmap encoded again.
        QCOMPARE(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), form->Jpeg());
    }

    // A save that cannot be made says why and leaves what was there.
    void saveAsThatFailsKeepsTheOldFile() {
        auto* form = Fetched(w_->PictureClick(Listed(3)));
        QVERIFY(form);
        const QString saved = dir_.filePath("saved.jpg");
        // A first save that works provides the old file which the failing ones must leave alone.
        form->SaveAsButton->click();
        QCOMPARE(form->StatusLabel->text(), "saved to " + saved);
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        // A directory that bears the name of the target file. It makes the second case fail, while
        // the first fails because its parent, saved.jpg, is a file and not a directory.
        QVERIFY(QDir(dir_.path()).mkdir("taken.jpg"));
        const struct {
            QString path;
            QString reason;
        } cases[] = {
            {saved + "/inside.jpg",
             "cannot make a temporary file in " + saved + ": Not a directory"},
            {dir_.filePath("taken.jpg"), "not a regular file"},
        };
        for (const auto& c : cases) {
            saveDialog_->Answer(c.path);
            // The cut to 255 characters applies to the message without the "Error: " in front of
            // it. It matters because the text holds the path twice and a temporary directory can
            // be long.
            form->SaveAsButton->click();
            // The window shows at most 255 characters of a message.
            QCOMPARE(form->StatusLabel->text(),
                     "Error: " + ("cannot write " + c.path + ": " + c.reason).left(255));
            QCOMPARE(form->StatusLabel->palette().color(QPalette::WindowText), TTntForm1::kRed);
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        // Hidden entries are listed too, so a temporary file left behind by a failed save would
        // show up here.
        QCOMPARE(
            QDir(dir_.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
            (QStringList{"saved.jpg", "taken.jpg"}));
    }

    void faultsShowInThePictureWindowInRed() {
        Cam(6).failNext("image", 1, 2);
        // Shorter than the full trailer of 96 bytes, which is set again below to let the same
        // camera recover.
        Cam(7).setTrailerSize(10);
        // Enough drops to swallow the repeated requests as well, so the fetch ends without an
        // answer.
        Cam(8).dropNext("image", 100);
        const struct {
            int host;
            const char* message;
        } cases[] = {{6, "Error: Error From Destination"},
                     {7, "Error: picture trailer cut short"},
                     {8, "Error: "}};
        for (const auto& c : cases) {
            PictureWindow* form = w_->PictureClick(Listed(c.host));
            // The request runs while the window goes on handling events.
            QVERIFY(form->Busy());
            QVERIFY(!form->RefreshButton->isEnabled());
            bool ticked = false;
            // A timer fires only while events are handled, so it proves that the fetch does not
            // block the window. The lambda writes to a local variable, which is still alive
            // because the next line waits for it.
            QTimer::singleShot(1, form, [&ticked] { ticked = true; });
            QTRY_VERIFY(ticked);
            QVERIFY(Fetched(form));
            QVERIFY2(form->StatusLabel->text().startsWith(c.message),
                     qPrintable(form->StatusLabel->text()));
            // "Error: " alone is 7 characters, so some reason must follow it. This matters for
            // host 8, whose expected text is only that prefix.
            QVERIFY(form->StatusLabel->text().size() > 7);
            QCOMPARE(form->StatusLabel->palette().color(QPalette::WindowText), TTntForm1::kRed);
            // After a failed fetch the window holds neither picture nor bytes, so there is nothing
            // to save, but another try must be possible.
            QVERIFY(form->Pixmap().isNull());
            QVERIFY(form->Jpeg().empty());
            QVERIFY(!form->SaveAsButton->isEnabled());
            QVERIFY(form->RefreshButton->isEnabled());
        }
        // The camera answers again: Refresh brings its picture.
        PictureWindow* form = w_->PictureWindowOf(Listed(7));
        Cam(7).setTrailerSize(96);
        form->RefreshButton->click();
        QVERIFY(Fetched(form));
        // The size of model 7020, which the table gives to host 7.
        QCOMPARE(form->Pixmap().size(), QSize(960, 600));
        QCOMPARE(form->StatusLabel->palette().color(QPalette::WindowText), TTntForm1::kBlue);
    }

    // The system refuses the fetch's thread: the window says so and Refresh
    // works once threads start again.
    void refusedThreadLeavesRefreshUsable() {
        const int before = ImageRequests(Cam(3));
        // From here on no thread may start, so the fetch fails inside the click itself and the
        // checks need no waiting.
        LimitThreadStarts(0);
        PictureWindow* form = w_->PictureClick(Listed(3));
        QVERIFY(form);
        QVERIFY(!form->Busy());
        QVERIFY(form->RefreshButton->isEnabled());
        QVERIFY2(form->StatusLabel->text().startsWith("Error: cannot fetch the picture: "),
                 qPrintable(form->StatusLabel->text()));
        QCOMPARE(form->StatusLabel->palette().color(QPalette::WindowText), TTntForm1::kRed);
        QVERIFY(form->Pixmap().isNull());
        QVERIFY(!form->SaveAsButton->isEnabled());
        // The failure came before anything was sent to the camera.
        QCOMPARE(ImageRequests(Cam(3)), before);

        LimitThreadStarts(-1);
        form->RefreshButton->click();
        QVERIFY(Fetched(form));
        QCOMPARE(form->Pixmap().size(), QSize(800, 600));
        QCOMPARE(form->StatusLabel->palette().color(QPalette::WindowText), TTntForm1::kBlue);
        // Only the refresh reached the camera; the refused fetch was not caught up on later.
        QCOMPARE(ImageRequests(Cam(3)), before + 1);
    }

    // A picture window has a client of its own: it works while a flow runs.
    void picturesWorkWhileAFlowRuns() {
        // Puts the main window into the state it has during a flow, without running one.
        w_->EnableControls(false);
        const int before = ImageRequests(Cam(3));
        PictureWindow* form = w_->PictureClick(Listed(3));
        QVERIFY(Fetched(form));
        QCOMPARE(form->StatusLabel->palette().color(QPalette::WindowText), TTntForm1::kBlue);
        // The request went out while the controls were still disabled, not after they came back.
        QCOMPARE(ImageRequests(Cam(3)), before + 1);
        w_->EnableControls(true);
        QCOMPARE(form->Pixmap().size(), QSize(800, 600));
    }
};

QTEST_MAIN(PictureWindowTest)
#include "PictureWindowTest.moc"
