#pragma once

#include <QColor>
#include <QMainWindow>
#include <QPersistentModelIndex>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/CameraListModel.h"
#include "app/Dialogs.h"
#include "camera/KS7000Client.h"
#include "discovery/AdapterPlatform.h"
#include "discovery/ArpTable.h"
#include "discovery/PhantomIps.h"
#include "discovery/SetCamera.h"
#include "flows/FirmwareUpgrade.h"
#include "flows/FleetEngine.h"
#include "flows/FleetRecord.h"
#include "flows/FleetSearch.h"
#include "flows/FlowClock.h"
#include "flows/FlowObserver.h"
#include "flows/RegisterState.h"
#include "flows/RunPlan.h"
#include "flows/UpgradeFolder.h"
#include "settings/HttpClient.h"
#include "settings/Producer.h"
#include "settings/Setup2.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeView;
class QWidget;
class PictureWindow;

// The main window: camera list, address boxes, status line, progress display
// and the buttons and menus that start the flows. The flows and the search
// run on the fleet engine's threads; the window shows their events and keeps
// the controls that would start another flow disabled meanwhile.
class TTntForm1 : public QMainWindow, public FlowObserver {
    Q_OBJECT

public:
    // One camera of the list; the list's model owns them.
    using Camera = CameraListModel::Camera;

    // Register pages of a camera's state and their (first, last) registers.
    using Existing = PageRanges;
    using Address = std::array<std::uint8_t, 4>;

    // What the window uses of the outside world. Empty members get the real
    // ones: Qt's dialogs, the system clock, the workstation's adapters and
    // ARP table. Tests hand in their own.
    struct Services {
        std::unique_ptr<MessageBoxes> messageBoxes;
        std::unique_ptr<FileDialog> fileDialog;
        std::unique_ptr<FlowClock> clock;
        std::unique_ptr<AdapterPlatform> adapters;
        std::unique_ptr<ArpPlatform> arp;
        // The camera's TFTP port; only tests and labs use another than 69.
        std::uint16_t cameraPort = 69;
        // The camera's web port for the firmware keep-alive; likewise.
        std::uint16_t httpPort = 80;
        // The record of runs; when none is given, the one Kestrel.ini names
        // ("database" in [record]), else the user's own, is opened.
        std::shared_ptr<kestrel::record::Record> record;
    };

    // The client area at its smallest; the window grows from there.
    static constexpr int kClientWidth = 562;
    static constexpr int kClientHeight = 412;
    // The form's colour value, 0x00BBGGRR.
    static constexpr unsigned kFormColour = 6307123;
    static const QColor kBlue;
    static const QColor kRed;
    static const QColor kGrey;

    TTntForm1();
    explicit TTntForm1(Services services, QWidget* parent = nullptr);
    ~TTntForm1() override;

    // Window operations used by the flows.
    void ShowInfo(const std::string& text);
    void ShowError(const std::string& text) override;
    void ShowStatus(const std::string& text, StatusColour colour) override;
    void SetProgress(int percent) override;
    void ProcessMessages() override;
    bool Closing() const override { return closing; }
    // Ends the program without asking, as a termination signal asks: the
    // flow at work stops at its next step, and the temporary addresses go
    // with the window.
    void CloseOnSignal();
    void EnableControls(bool enabled);
    // Runs a flow with the buttons and address boxes disabled; its failure
    // ends it and shows on the status line.
    // Runs a step; its failure shows on the status line.
    void ShowFailure(const std::function<void()>& step);
    Address ReadAddress() const;
    static int CheckOctet(int n);
    static std::string AddressText(const Address& bytes);
    void ShowAddress(const KS7000Addr& camera);
    static std::string ApplicationDirectory();
    // Shows the warning window with text, or hides it for an empty text.
    void ShowWarning(const std::string& text);

    // The fleet engine's runs. A run takes the cameras ticked when it
    // starts; with none ticked, the address typed into the boxes since the
    // last tick. Raises Exception kNoTarget when there is neither.
    struct RunTargets {
        std::vector<FleetCamera> cameras;
        std::vector<const Camera*> rows;  // null for a typed camera
    };
    RunTargets TickedTargets();
    static constexpr char kNoTarget[] =
        "no camera ticked: tick the cameras to work on, or type an "
        "address";
    // What a run would take now, as the run buttons say it: "245 ticked",
    // "10.71.1.11", or empty for nothing.
    std::string TargetText() const;
    // Whether the address boxes were typed into since the last tick.
    bool AddressTyped() const { return addressTyped_; }
    // Asks before a run that changes cameras: `action` and the target name
    // it, `source` is the file or folder it uses. Raises Exception
    // "canceled" for No.
    void ConfirmRun(const std::string& action, const RunTargets& targets,
                    const std::string& source);
    // The plan's work on the targets. `totals`: the status line gives the
    // run's totals at its end.
    void StartRun(RunTargets targets, RunPlan plan, bool totals = true);
    // Stop: no further camera begins; those at work reach their safe point.
    void StopClick();
    bool RunActive() const { return runActive_; }
    // Cameras worked on at once, 1 to 64; kept in Kestrel.ini.
    unsigned CamerasAtOnce() const { return camerasAtOnce_; }
    void SetCamerasAtOnce(unsigned count);
    void CamerasAtOnce1Click();

    // The camera list: a view over `cameras`, sorted and filtered by
    // `shownCameras`. Rows of the view are indexes of either model.
    void FillList();
    const Camera& AddRow(const Camera& camera);
    void UpdateRow(const Camera& camera);
    bool IsListed(const std::string& text) const;
    void AddCameraByAddress(const Address& bytes);
    const Camera& CameraOfItem(const QModelIndex& row) const;
    int TickedCount() const;
    // The view's index of a camera's cell.
    QModelIndex IndexOf(const Camera& camera, int column = CameraListModel::colMac) const;

    // The list for many cameras: a filter over MAC, address, model, version
    // and result, a count, and tick commands that act on the rows shown.
    void FilterChanged();
    std::string CountText() const;
    void UpdateCount();
    void TickAllClick();
    void TickNoneClick();
    void TickModelClick(std::uint32_t model);
    void TickFailedClick();
    void TickBelowVersionClick(std::uint32_t version);
    // Asks for the version, then TickBelowVersionClick.
    void TickBelow1Click();

    // Event handlers.
    void TntFormCreate();
    void TntFormDestroy();
    void TntFormActivate() { formActive = true; }
    void TntFormDeactivate() { formActive = false; }
    bool TntFormCloseQuery();
    void TntButton3Click();
    bool Edit1Change();
    bool Edit2Change();
    bool Edit3Change();
    bool Edit4Change();
    // The technician typed into an address box: the ticks go, and a run
    // with none ticked goes to the typed address. Focus alone changes
    // nothing.
    void AddressEdited();
    void ClearClick();
    void About1Click();
    void TntButton4Click();
    // The menu stays enabled while a flow runs and waits, but a second flow
    // started from it would change the camera set under the running one.
    // Busy from EnableControls(false) to EnableControls(true).
    bool FlowRunning() const { return busy_; }
    void Findcameras1Click() {
        if (!FlowRunning()) {
            TntButton4Click();
        }
    }
    void TntListView1SelectItem(const QModelIndex& row, bool selected);
    void TntListView1Click();
    void Button5Click();

    // Firmware upgrade (FirmwareFlow.cpp).
    void Button1Click();
    void Firmware1Click() {
        if (!FlowRunning()) {
            Button1Click();
        }
    }
    // What a flow asks the user to pick: a state file may have any name.
    enum class FileKind { State, Firmware, Hardware };
    // The full path of a file the user picks; raises Exception "canceled" or,
    // for an upgrade file of another name, "Incorrect file".
    std::string ChooseFile(FileKind kind);
    LoadedFirmware ReadFirmwareFile(const std::string& path);
    // The folder the user picks; raises Exception "canceled".
    std::string ChooseFolder();

    // The upgrades from one folder: each ticked camera gets the folder's file
    // for its model; a camera of a model without one is skipped. Every file
    // is read before any camera is spoken to.
    void FirmwareFolderClick();
    void FirmwareFolder1Click() {
        if (!FlowRunning()) {
            FirmwareFolderClick();
        }
    }
    void HardwareFolderClick();
    void HardwareFolder1Click() {
        if (!FlowRunning()) {
            HardwareFolderClick();
        }
    }

    // Hardware upgrade (HardwareFlow.cpp).
    void Button4Click();
    void Hardware1Click() {
        if (!FlowRunning()) {
            Button4Click();
        }
    }

    // Register state save and load (StateFlow.cpp).
    void Save1Click() {
        if (!FlowRunning()) {
            StateSave();
        }
    }
    void Load1Click() {
        if (!FlowRunning()) {
            StateLoad();
        }
    }
    void TntButton2Click() { SaveSnapshot(); }

    // Camera pictures (PictureFlow.cpp): the camera's own window, made on
    // first use, showing a fresh picture.
    PictureWindow* PictureClick(const Camera& camera);
    // The Options menu's item: the list's current row, else the first ticked one.
    void Picture1Click();
    // Null until the camera's picture was asked for.
    PictureWindow* PictureWindowOf(const Camera& camera) const;
    void StateSave();
    void StateLoad();
    void ReadStateFile(const std::string& path);
    void SaveSnapshot();
    const RegisterSnapshot& Snapshot() const { return registerSnapshot; }

    // The record: the History window lists its runs and every camera's
    // result, and exports a run or the cameras known as CSV.
    void History1Click();
    kestrel::record::Record* RunRecord() const { return record_.get(); }
    // The last results the record holds, into the rows of the cameras listed.
    void ShowRecordedResults();

    // State the tests and the later flows read.
    const CameraListModel& CameraList() const { return cameras; }
    CameraListModel& CameraList() { return cameras; }
    const CameraListProxy& ShownCameras() const { return shownCameras; }
    CameraListProxy& ShownCameras() { return shownCameras; }
    KS7000Client& Client() { return client; }
    const Producer& GetProducer() const { return producer; }
    bool FormActive() const { return formActive; }

    // Controls, named as on the form.
    QLabel* StateLabel = nullptr;
    QGroupBox* TntGroupBox1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLineEdit* Edit3 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QWidget* ProgressPanel = nullptr;
    QLabel* ProgressLabel = nullptr;
    QLabel* ProgressValueLabel = nullptr;
    QLabel* ProgressLabelps = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QLabel* TntLabel1 = nullptr;
    QTreeView* TntListView1 = nullptr;
    QWidget* Panel1 = nullptr;
    QPushButton* TntButton4 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* TntButton3 = nullptr;
    QGroupBox* TntGroupBox2 = nullptr;
    QPlainTextEdit* Memo = nullptr;
    QPushButton* Clear = nullptr;
    QComboBox* TntComboBox1 = nullptr;
    QPushButton* TntButton2 = nullptr;
    QPushButton* Button5 = nullptr;
    QPushButton* StopButton = nullptr;
    QLineEdit* FilterEdit = nullptr;
    QLabel* CountLabel = nullptr;
    QPushButton* TickButton = nullptr;
    QMenu* TickMenu = nullptr;
    QAction* TickAll1 = nullptr;
    QAction* TickNone1 = nullptr;
    QMenu* TickModel1 = nullptr;
    QAction* TickFailed1 = nullptr;
    QAction* TickBelow1 = nullptr;
    QAction* CamerasAtOnce1 = nullptr;
    QMenuBar* MainMenu1 = nullptr;
    QMenu* Options1 = nullptr;
    QAction* Findcameras1 = nullptr;
    QMenu* Upgrade1 = nullptr;
    QAction* Firmware1 = nullptr;
    QAction* Hardware1 = nullptr;
    QAction* FirmwareFolder1 = nullptr;
    QAction* HardwareFolder1 = nullptr;
    QMenu* State1 = nullptr;
    QAction* Save1 = nullptr;
    QAction* Load1 = nullptr;
    QAction* Picture1 = nullptr;
    QMenu* ListMenu = nullptr;
    QAction* ListPicture1 = nullptr;
    QAction* History1 = nullptr;
    QMenu* Help1 = nullptr;
    QAction* About1 = nullptr;

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool BuildControls();
    // Places the controls for the client area's size.
    void LayOut();
    // The client area the window opens with: every column of the list shown.
    static QSize OpenClientSize();
    void FillTickModelMenu();
    bool ValidateBox(QLineEdit* box, int& tag, int maximum);
    void AdvanceFocus(QLineEdit* box, int tag, bool valid, QLineEdit* next);
    // The run buttons name what a run would take now.
    void UpdateRunButtons();
    // A plain click, a double-click or a key in the list, before the list
    // sees it; true when it was handled here.
    bool ListMouse(QEvent* event);
    bool ListKey(QEvent* event);
    void ListSelectionChanged(const class QItemSelection& selected,
                              const class QItemSelection& deselected);
    // Runs a handler; whatever escapes it goes to the exception display,
    // never into Qt's event loop.
    void Guarded(const std::function<void()>& handler);
    bool WireFirmwareFlow();
    bool WireHardwareAndStateFlows();
    bool WirePictures();
    class RunEvents;
    friend class RunEvents;
    void BeginRun();
    void EndRun();
    void RunStarted(std::size_t index);
    void RunStatus(std::size_t index, const std::string& text, StatusColour colour);
    void RunProgress(std::size_t index, int percent);
    void RunCameraFinished(std::size_t index, const CameraReport& report);
    void RunEnded(const FleetCounts& counts);
    void RunWarning(std::size_t index, const std::string& text);
    void SearchFound(const FoundCamera& found);
    void SearchEnded();
    // Starts the search's thread; throws std::system_error when the system
    // refuses it.
    void StartSearch(unsigned atOnce);
    std::unique_ptr<FlowClock> WorkerClock();
    std::unique_ptr<KS7000Client> WorkerClient();
    // Hands a call to the window's thread. Calls run in the order posted,
    // many per pass of the event loop; the list repaints once per pass.
    void Post(std::function<void()> call);
    void RunPosted();

    // The outside world; set before the members below are built.
    Services services_;
    // The cameras, before the list that shows them.
    CameraListModel cameras;
    CameraListProxy shownCameras{cameras};
    bool controlsBuilt_ = BuildControls();
    bool firmwareWired_ = WireFirmwareFlow();
    bool hardwareWired_ = WireHardwareAndStateFlows();
    bool picturesWired_ = WirePictures();
    // One picture window per camera, by address and MAC address.
    std::map<std::string, PictureWindow*> pictureWindows_;
    // The open-file dialog's filter, kept for flows that do not set one.
    QString openDialogFilter_;
    // Re-entry counters of the four address boxes.
    int edit1Tag_ = 0;
    int edit2Tag_ = 0;
    int edit3Tag_ = 0;
    int edit4Tag_ = 0;
    // Set while rows of the view come and go: selections they lose keep
    // their ticks.
    bool listChanging_ = false;
    // Set while the list handles a click or key without Ctrl: the rows it
    // deselects keep their ticks.
    bool keepTicks_ = false;
    // Set while the list handles a key: the current row moves, ticks stay.
    bool keyMoving_ = false;
    // The row a plain click just ticked: a double-click on it opens the
    // picture and leaves it as it was.
    QPersistentModelIndex clickTicked_;
    // Typed into the address boxes since the last tick.
    bool addressTyped_ = false;
    // From EnableControls(false) to EnableControls(true).
    bool busy_ = false;
    bool redelivering_ = false;
    bool countPending_ = false;
    // Where OpenDialog1 starts: the current directory at start-up.
    QString openDialogDirectory_;

    Existing existingPages = StatePages();
    KS7000Client client;
    SetCamera finder;
    RegisterSnapshot registerSnapshot;
    // Size and SHA-256 of the bytes the snapshot was read from.
    std::optional<kestrel::record::FileFacts> registerSnapshotFacts_;
    Setup2 settings;
    bool formActive = false;
    bool closing = false;
    bool listClickActive = false;
    PhantomIps phantomIps;
    Producer producer;
    std::unique_ptr<HttpClient> webClient;

    // The run at work: its engine or search thread, the rows of its cameras,
    // and what the window still has to do when it ends.
    unsigned camerasAtOnce_ = 1;
    bool clockGiven_ = false;
    std::mutex clockLock_;
    FleetStop stop_;
    std::unique_ptr<FleetEvents> runEvents_;
    std::unique_ptr<FleetEngine> engine_;
    // The record and what writes the runs into it; none when it cannot be used.
    std::shared_ptr<kestrel::record::Record> record_;
    std::shared_ptr<FleetRecorder> recorder_;
    void OpenRunRecord();
    std::thread searchThread_;
    bool runActive_ = false;
    bool closeAfterRun_ = false;
    RunTargets run_;
    std::size_t runStarted_ = 0;
    // Cameras of the run that ended; those a Stop left unbegun do not count.
    std::size_t runDone_ = 0;
    // Cameras the search at work found so far.
    std::size_t searchFound_ = 0;
    bool runShowsTotals_ = true;
    std::string typedFailure_;
    std::set<std::size_t> runWarnings_;
    // Calls from other threads waiting for the window's thread.
    std::mutex postedLock_;
    std::deque<std::function<void()>> posted_;
    bool postedPending_ = false;
};
