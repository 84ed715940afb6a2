/*
 * Builds and drives the main window: camera list, address boxes, status line, progress, settings
 * and run record. Handlers of buttons, menus and the list run through Guarded, so an exception
 * ends in a message box. What a run works on comes from ticks or from a typed address: typing
 * clears the ticks, and a change of ticks drops the typed address as the target. Mouse and
 * keyboard events pass through the event filter first, which decides whether a changed selection
 * may change ticks. On destruction threads and picture windows end before the services they use,
 * and the settings are saved last.
 */
#include "app/TTntForm1.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTreeView>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "app/HistoryWindow.h"
#include "app/PictureWindow.h"
#include "app/ShownText.h"
#include "app/TTntForm2.h"
#include "discovery/NetAdminHelper.h"
#include "flows/Identify.h"
#include "flows/RegisterState.h"
#include "foundation/ErrorText.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "foundation/GIPAddress.h"
#include "foundation/Helpers.h"

// Plain clBlue and clRed vanish on the dark form; these read well on it.
const QColor TTntForm1::kBlue(0x6C, 0xB4, 0xFF);
const QColor TTntForm1::kRed(0xFF, 0x6B, 0x6B);
const QColor TTntForm1::kGrey(0xC0, 0xC0, 0xC0);

namespace {

// Counted in bytes of the message before ShownText escapes it, so the text on screen can be
// longer.
constexpr int kMaxErrorText = 255;
constexpr char kDefaultAddress[] = "192.168.1.10";
constexpr char kSettingsFile[] = "Kestrel.ini";

constexpr char kCamerasAtOnceKey[] = "cameras_at_once";
// Stored as width and height joined by an x, such as 1000x700. TntFormDestroy writes it and
// TntFormCreate checks it before use.
constexpr char kWindowSizeKey[] = "window_size";
// A size beyond any screen is no size the window had.
constexpr int kLargestSide = 16384;

// Red sits in the constant's lowest byte and blue in its third, the reverse of the usual RGB
// notation, so the bytes are taken out one by one.
QColor FormColour() {
    const unsigned bgr = TTntForm1::kFormColour;
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

void SetTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

QPushButton* MakeButton(const char* name, const char* text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    return button;
}

QLabel* MakeLabel(const char* name, const char* text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);  // camera texts are data, never markup
    return label;
}

}  // namespace

TTntForm1::TTntForm1() : TTntForm1(Services{}) {}

// A message box, file dialog, clock, ARP or adapter service that was not passed in is replaced by
// the system's own, so the methods below use them without a null check. The record is different:
// OpenRunRecord may end without one, and its users have to test for that.
TTntForm1::TTntForm1(Services services, QWidget* parent)
    : QMainWindow(parent),
      services_(std::move(services)),
      client(1),
      phantomIps(services_.adapters ? std::move(services_.adapters) : MakeSystemAdapterPlatform()),
      webClient(std::make_unique<HttpClientReal>()) {
    if (!services_.messageBoxes) {
        services_.messageBoxes = MakeQtMessageBoxes();
    }
    if (!services_.fileDialog) {
        services_.fileDialog = MakeQtFileDialog();
    }
    // Has to be noted before the default clock is made, after which a given clock and a default
    // one could no longer be told apart.
    clockGiven_ = services_.clock != nullptr;
    if (!services_.clock) {
        services_.clock = std::make_unique<SystemFlowClock>();
    }
    if (!services_.arp) {
        services_.arp = MakeSystemArpPlatform();
    }
    client.SetTimeout(1000);
    client.SetTransferTimeout(1000);
    client.SetPort(services_.cameraPort);
    // Why the network helper refused a temporary address: the window has no
    // standard error to read, so the reason goes into the window's log box.
    // It may come from the search's thread.
    netadmin::SetRefusalSink([this](const std::string& text) {
        // Queued to the window's thread, because widgets may be used there alone. The text is
        // captured by value since the caller's string is gone by the time the call runs.
        QMetaObject::invokeMethod(
            this, [this, text] { Memo->appendPlainText(QString::fromStdString(text)); },
            Qt::QueuedConnection);
    });
    // Comes last because it fills the address boxes and opens the record, for which the services
    // and the client above are already in place.
    TntFormCreate();
}

TTntForm1::~TTntForm1() {
    // The sink holds a pointer to this window, so it is taken out before anything is torn down.
    netadmin::SetRefusalSink({});
    // The run's threads end first: they use the members below.
    stop_.CutShort();
    engine_.reset();
    if (searchThread_.joinable()) {
        searchThread_.join();
    }
    // Before the services they use: each waits for its picture under way.
    for (auto& entry : pictureWindows_) {
        // As children the windows would be deleted by the base class anyway, but only after this
        // class's members, among them the file dialog they refer to. Deleting one here also takes
        // it off the parent's list of children, so it is not deleted twice.
        delete entry.second;
    }
    TntFormDestroy();
}

// Creates the widgets, places them and connects them, in that order, so setting up texts and sizes
// does not yet run the handlers. WirePictures adds to Options1 and the list made here, so it has
// to come later.
bool TTntForm1::BuildControls() {
    setObjectName("TntForm1");
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, FormColour());
    palette.setColor(QPalette::WindowText, kGrey);
    setPalette(palette);

    auto* form = new QWidget(this);
    form->setObjectName("ClientArea");
    form->setMinimumSize(kClientWidth, kClientHeight);
    form->setAutoFillBackground(true);
    setCentralWidget(form);

    StateLabel = MakeLabel("StateLabel", "", form);
    SetTextColour(StateLabel, kBlue);

    TntGroupBox1 = new QGroupBox("IP", form);
    TntGroupBox1->setObjectName("TntGroupBox1");
    TntGroupBox1->setGeometry(8, 30, 170, 56);
    // Pointers to the members let the loop both create the boxes and store them in Edit1 to Edit4.
    QLineEdit** edits[] = {&Edit1, &Edit2, &Edit3, &Edit4};
    const char* editNames[] = {"Edit1", "Edit2", "Edit3", "Edit4"};
    for (int i = 0; i < 4; ++i) {
        auto* edit = new QLineEdit(TntGroupBox1);
        edit->setObjectName(editNames[i]);
        // The boxes start at 12, 50, 88 and 126, and the last ends at 159, inside the group's
        // width of 170.
        edit->setGeometry(12 + i * 38, 24, 33, 21);
        edit->setMaxLength(3);
        edit->setAlignment(Qt::AlignCenter);
        QPalette editPalette = edit->palette();
        editPalette.setColor(QPalette::Text, Qt::black);
        editPalette.setColor(QPalette::Base, Qt::white);
        edit->setPalette(editPalette);
        *edits[i] = edit;
    }

    ProgressPanel = new QWidget(form);
    ProgressPanel->setObjectName("ProgressPanel");
    ProgressLabel = MakeLabel("ProgressLabel", "Progress", ProgressPanel);
    ProgressLabel->setGeometry(0, 8, 56, 16);
    ProgressValueLabel = MakeLabel("ProgressValueLabel", "0", ProgressPanel);
    ProgressValueLabel->move(60, 8);
    ProgressValueLabel->adjustSize();
    ProgressLabelps = MakeLabel("ProgressLabelps", "%", ProgressPanel);
    // QRect::right() is the last pixel inside, so 1 leads to the edge and 4 is the gap. A value
    // label at 60 that is 7 wide has its right at 66, which puts the percent sign at 71.
    // SetProgress repeats this sum whenever the number changes.
    ProgressLabelps->move(ProgressValueLabel->geometry().right() + 1 + 4, 8);
    ProgressLabelps->adjustSize();
    for (QLabel* label : {ProgressLabel, ProgressValueLabel, ProgressLabelps}) {
        SetTextColour(label, kGrey);
    }
    ProgressBar = new QProgressBar(ProgressPanel);
    ProgressBar->setObjectName("ProgressBar");
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);

    TntLabel1 = MakeLabel("TntLabel1", "", form);
    SetTextColour(TntLabel1, kBlue);
    // Shown while a run works.
    StopButton = MakeButton("StopButton", "Stop", form);
    StopButton->hide();

    FilterEdit = new QLineEdit(form);
    FilterEdit->setObjectName("FilterEdit");
    FilterEdit->setPlaceholderText("Filter");
    FilterEdit->setClearButtonEnabled(true);
    TickButton = MakeButton("TickButton", "Tick", form);
    TickMenu = new QMenu(TickButton);
    TickMenu->setObjectName("TickMenu");
    TickAll1 = TickMenu->addAction("&All");
    TickAll1->setObjectName("TickAll1");
    TickNone1 = TickMenu->addAction("&None");
    TickNone1->setObjectName("TickNone1");
    TickModel1 = TickMenu->addMenu("All of &model");
    TickModel1->setObjectName("TickModel1");
    TickFailed1 = TickMenu->addAction("All &failed");
    TickFailed1->setObjectName("TickFailed1");
    TickBelow1 = TickMenu->addAction("All &below version...");
    TickBelow1->setObjectName("TickBelow1");
    TickButton->setMenu(TickMenu);
    CountLabel = MakeLabel("CountLabel", "", form);
    SetTextColour(CountLabel, kGrey);

    TntListView1 = new QTreeView(form);
    TntListView1->setObjectName("TntListView1");
    // Rows that go or move take their selection along, not their ticks;
    // told before the view's selection hears of it.
    const auto changing = [this] { listChanging_ = true; };
    const auto changed = [this] { listChanging_ = false; };
    // Qt calls slots in the order they were connected, so setModel has to follow these lines.
    // Connected after it, the flag would go up once the selection model had already dropped the
    // rows, and ListSelectionChanged would untick them.
    connect(&shownCameras, &QAbstractItemModel::rowsAboutToBeRemoved, this, changing);
    connect(&shownCameras, &QAbstractItemModel::rowsRemoved, this, changed);
    connect(&shownCameras, &QAbstractItemModel::layoutAboutToBeChanged, this, changing);
    connect(&shownCameras, &QAbstractItemModel::layoutChanged, this, changed);
    connect(&shownCameras, &QAbstractItemModel::modelAboutToBeReset, this, changing);
    connect(&shownCameras, &QAbstractItemModel::modelReset, this, changed);
    TntListView1->setModel(&shownCameras);
    for (int c = 0; c < CameraListModel::kColumns; ++c) {
        TntListView1->setColumnWidth(c, CameraListModel::ColumnWidth(c));
    }
    TntListView1->header()->setStretchLastSection(false);
    TntListView1->header()->setSectionsMovable(false);
    TntListView1->setRootIsDecorated(false);
    TntListView1->setUniformRowHeights(true);
    TntListView1->setItemsExpandable(false);
    TntListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TntListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TntListView1->setAllColumnsShowFocus(true);
    TntListView1->setAlternatingRowColors(true);
    // Small enough that a MAC address and its tick box fit the Mac column.
    QFont listFont = TntListView1->font();
    listFont.setPixelSize(11);
    listFont.setStretch(QFont::SemiCondensed);
    TntListView1->setFont(listFont);
    // Two filters are needed: mouse events arrive at the viewport, key events at the view itself.
    // The event filter sends the first to ListMouse and the second to ListKey.
    TntListView1->viewport()->installEventFilter(this);
    TntListView1->installEventFilter(this);
    // Sorted by any column the user clicks; by MAC address at first.
    TntListView1->setSortingEnabled(true);
    TntListView1->sortByColumn(CameraListModel::colMac, Qt::AscendingOrder);

    Panel1 = new QWidget(form);
    Panel1->setObjectName("Panel1");
    TntButton4 = MakeButton("TntButton4", "Find Cameras", Panel1);
    TntButton4->setGeometry(8, 8, 120, 28);
    Button1 = MakeButton("Button1", "Upgrade Firmware", Panel1);
    Button1->setGeometry(136, 8, 132, 28);
    Button4 = MakeButton("Button4", "Upgrade Hardware", Panel1);
    Button4->setGeometry(276, 8, 132, 28);
    TntButton3 = MakeButton("TntButton3", "Close", Panel1);

    // Past the right edge of the client area: reachable by the keyboard only.
    TntGroupBox2 = new QGroupBox("Values", form);
    TntGroupBox2->setObjectName("TntGroupBox2");
    Memo = new QPlainTextEdit(TntGroupBox2);
    Memo->setObjectName("Memo");
    Memo->setReadOnly(true);
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo->setGeometry(8, 20, 184, 160);
    Clear = MakeButton("Clear", "Clear", TntGroupBox2);
    Clear->setGeometry(8, 188, 80, 26);
    TntComboBox1 = new QComboBox(TntGroupBox2);
    TntComboBox1->setObjectName("TntComboBox1");
    TntComboBox1->addItems({"hex", "dec", "bin"});
    TntComboBox1->setCurrentIndex(0);
    TntComboBox1->setEnabled(false);
    TntComboBox1->setGeometry(96, 188, 96, 26);
    TntButton2 = MakeButton("TntButton2", "Save", TntGroupBox2);
    TntButton2->setGeometry(8, 222, 80, 26);
    Button5 = MakeButton("Button5", "Button5", form);

    MainMenu1 = new QMenuBar(this);
    MainMenu1->setObjectName("MainMenu1");
    setMenuBar(MainMenu1);
    Options1 = MainMenu1->addMenu("&Options");
    Options1->setObjectName("Options1");
    Findcameras1 = Options1->addAction("&Find cameras");
    Findcameras1->setObjectName("Findcameras1");
    Upgrade1 = Options1->addMenu("&Upgrade");
    Upgrade1->setObjectName("Upgrade1");
    Firmware1 = Upgrade1->addAction("&Firmware");
    Firmware1->setObjectName("Firmware1");
    FirmwareFolder1 = Upgrade1->addAction("Firmware from f&older...");
    FirmwareFolder1->setObjectName("FirmwareFolder1");
    Hardware1 = Upgrade1->addAction("&Hardware");
    Hardware1->setObjectName("Hardware1");
    HardwareFolder1 = Upgrade1->addAction("Hardware from fol&der...");
    HardwareFolder1->setObjectName("HardwareFolder1");
    State1 = Options1->addMenu("&State");
    State1->setObjectName("State1");
    Save1 = State1->addAction("&Save");
    Save1->setObjectName("Save1");
    Load1 = State1->addAction("&Load");
    Load1->setObjectName("Load1");
    CamerasAtOnce1 = Options1->addAction("Cameras at &once...");
    CamerasAtOnce1->setObjectName("CamerasAtOnce1");
    History1 = Options1->addAction("Histor&y...");
    History1->setObjectName("History1");
    Help1 = MainMenu1->addMenu("&Help");
    Help1->setObjectName("Help1");
    About1 = Help1->addAction("&About");
    About1->setObjectName("About1");

    // The window opens wide enough for every column; the client area never
    // gets smaller than its first size. The menu bar sits above it.
    resize(OpenClientSize() + QSize(0, MainMenu1->sizeHint().height()));
    // The client area gets its size before LayOut, which reads it. The filter that calls LayOut on
    // a resize is installed after that, so the first layout is asked for by hand.
    form->resize(OpenClientSize());
    LayOut();
    form->installEventFilter(this);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);

    connect(Edit1, &QLineEdit::textChanged, this, [this] { Guarded([this] { Edit1Change(); }); });
    connect(Edit2, &QLineEdit::textChanged, this, [this] { Guarded([this] { Edit2Change(); }); });
    connect(Edit3, &QLineEdit::textChanged, this, [this] { Guarded([this] { Edit3Change(); }); });
    connect(Edit4, &QLineEdit::textChanged, this, [this] { Guarded([this] { Edit4Change(); }); });
    connect(TntButton3, &QPushButton::clicked, this,
            [this] { Guarded([this] { TntButton3Click(); }); });
    connect(TntButton4, &QPushButton::clicked, this,
            [this] { Guarded([this] { TntButton4Click(); }); });
    connect(Findcameras1, &QAction::triggered, this,
            [this] { Guarded([this] { Findcameras1Click(); }); });
    connect(Clear, &QPushButton::clicked, this, [this] { Guarded([this] { ClearClick(); }); });
    connect(StopButton, &QPushButton::clicked, this, [this] { Guarded([this] { StopClick(); }); });
    connect(CamerasAtOnce1, &QAction::triggered, this,
            [this] { Guarded([this] { CamerasAtOnce1Click(); }); });
    connect(Button5, &QPushButton::clicked, this, [this] { Guarded([this] { Button5Click(); }); });
    connect(About1, &QAction::triggered, this, [this] { Guarded([this] { About1Click(); }); });
    connect(History1, &QAction::triggered, this, [this] { Guarded([this] { History1Click(); }); });
    // The selection model exists from setModel on. Setting another model later would give the view
    // a new one, and this connection would no longer hear of changes.
    connect(TntListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                Guarded([&] { ListSelectionChanged(selected, deselected); });
            });
    connect(TntListView1, &QTreeView::clicked, this,
            [this] { Guarded([this] { TntListView1Click(); }); });
    connect(&cameras, &CameraListModel::countChanged, this, [this] {
        // Many rows change at once during a run: counted once they did.
        if (!countPending_) {
            // Stays set until UpdateCount clears it, so a burst of row changes leaves a single
            // call in the queue.
            countPending_ = true;
            QMetaObject::invokeMethod(
                this, [this] { UpdateCount(); }, Qt::QueuedConnection);
        }
    });
    connect(FilterEdit, &QLineEdit::textChanged, this,
            [this] { Guarded([this] { FilterChanged(); }); });
    connect(TickAll1, &QAction::triggered, this, [this] { Guarded([this] { TickAllClick(); }); });
    connect(TickNone1, &QAction::triggered, this, [this] { Guarded([this] { TickNoneClick(); }); });
    connect(TickFailed1, &QAction::triggered, this,
            [this] { Guarded([this] { TickFailedClick(); }); });
    connect(TickBelow1, &QAction::triggered, this,
            [this] { Guarded([this] { TickBelow1Click(); }); });
    connect(TickModel1, &QMenu::aboutToShow, this,
            [this] { Guarded([this] { FillTickModelMenu(); }); });
    // Typing by hand, not a text the window writes, takes the ticks away.
    for (QLineEdit* box : {Edit1, Edit2, Edit3, Edit4}) {
        connect(box, &QLineEdit::textEdited, this,
                [this] { Guarded([this] { AddressEdited(); }); });
        connect(box, &QLineEdit::textChanged, this, [this] { UpdateRunButtons(); });
    }
    // A change of ticks makes the ticks the target again, even if an address was typed before.
    // AddressEdited therefore sets addressTyped_ after it has cleared them.
    connect(&cameras, &CameraListModel::ticksChanged, this, [this] {
        addressTyped_ = false;
        UpdateRunButtons();
    });
    return true;
}

// The width is the larger of the fixed client width and the sum of the column widths plus 48, so
// adding or widening a column widens the first window too.
QSize TTntForm1::OpenClientSize() {
    int columns = 0;
    for (int c = 0; c < CameraListModel::kColumns; ++c) {
        columns += CameraListModel::ColumnWidth(c);
    }
    // The list's margins, frame and scroll bar beside the columns.
    return {std::max(kClientWidth, columns + 48), std::max(kClientHeight, 560)};
}

// Places everything by hand from the client area's size, treating anything below the first size as
// that size. At a width of 1000 the list is 984 wide, the progress panel 796 and its bar 696.
void TTntForm1::LayOut() {
    QWidget* form = centralWidget();
    const int w = std::max(form->width(), kClientWidth);
    const int h = std::max(form->height(), kClientHeight);
    StateLabel->setGeometry(12, 6, w - 24, 20);
    TntGroupBox1->setGeometry(8, 30, 170, 56);
    ProgressPanel->setGeometry(196, 44, w - 204, 32);
    ProgressBar->setGeometry(100, 6, ProgressPanel->width() - 100, 20);
    TntLabel1->setGeometry(12, 92, w - 24 - 88, 18);
    StopButton->setGeometry(w - 8 - 80, 86, 80, 24);
    FilterEdit->setGeometry(8, 114, 180, 22);
    TickButton->setGeometry(194, 113, 80, 24);
    CountLabel->setGeometry(282, 116, w - 290, 18);
    // The list ends 50 above the bottom, which leaves 6 between it and the button panel that
    // starts 44 above the bottom.
    TntListView1->setGeometry(8, 140, w - 16, h - 140 - 50);
    Panel1->setGeometry(0, h - 44, w, 44);
    TntButton4->setGeometry(8, 8, 120, 28);
    // The run buttons grow with the target they name.
    int x = 136;
    for (QPushButton* button : {Button1, Button4}) {
        // At the least width of 132 the second button starts at 136 + 132 + 8 = 276. If a longer
        // label makes the first one 180 wide, the second moves to 324.
        const int width = std::max(132, button->sizeHint().width());
        button->setGeometry(x, 8, width, 28);
        x += width + 8;
    }
    TntButton3->setGeometry(w - 8 - 100, 8, 100, 28);
    // Whatever the width, past the right edge.
    TntGroupBox2->setGeometry(form->width() + 16, 8, 200, 260);
    Button5->setGeometry(form->width() + 16, 280, 80, 26);
}

// Handlers are called by Qt's event loop, which exceptions must not pass through, so they are
// caught here whatever their type. ShowFailure does the same for run steps but reports in the
// status line.
void TTntForm1::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (...) {
        services_.messageBoxes->ShowException(ShownText(ErrorText(std::current_exception())));
    }
}

// ---- Window operations ----

void TTntForm1::ShowInfo(const std::string& text) {
    StateLabel->setText(QString());
    SetTextColour(StateLabel, kBlue);
    StateLabel->setText(ShownText(text));
    // repaint draws at once, not when the event loop next runs, so the text is visible even if the
    // caller goes on with slow work.
    StateLabel->repaint();
}

// An empty text clears the line; ValidateBox uses this at the start of each check.
void TTntForm1::ShowError(const std::string& text) {
    SetTextColour(StateLabel, kRed);
    if (text.empty()) {
        StateLabel->setText(QString());
    } else {
        StateLabel->setText("Error: " + ShownText(text.substr(0, kMaxErrorText)));
    }
    StateLabel->repaint();
}

void TTntForm1::ShowStatus(const std::string& text, StatusColour colour) {
    SetTextColour(StateLabel, colour == StatusColour::Red ? kRed : kBlue);
    StateLabel->setText(ShownText(text));
    StateLabel->repaint();
}

// Values outside the bar's range are moved to its nearest end: 130 shows as 100 and -5 as 0. The
// label takes its number from the bar, so the two agree.
void TTntForm1::SetProgress(int percent) {
    ProgressBar->setValue(std::clamp(percent, ProgressBar->minimum(), ProgressBar->maximum()));
    ProgressValueLabel->setText(QString::number(ProgressBar->value()));
    ProgressValueLabel->adjustSize();
    ProgressLabelps->move(ProgressValueLabel->geometry().right() + 1 + 4, ProgressLabelps->y());
    ProgressBar->repaint();
    ProgressValueLabel->repaint();
    ProgressLabelps->repaint();
    ProgressPanel->repaint();
}

void TTntForm1::ProcessMessages() {
    // Pending clicks and queued calls run inside this call, so a caller must expect the window's
    // state to have changed when it returns.
    QCoreApplication::processEvents();
}

// Switches the direct children of the button panel and of the address group. The Stop button
// belongs to neither and stays usable during a run. busy_ is also what TntFormCloseQuery goes by
// when it decides whether to ask.
void TTntForm1::EnableControls(bool enabled) {
    busy_ = !enabled;
    for (QWidget* holder : {Panel1, static_cast<QWidget*>(TntGroupBox1)}) {
        for (QWidget* control : holder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            control->setEnabled(enabled);
        }
    }
}

// Throws if a box holds no number or one outside 0 to 255, and never returns part of an address.
// Callers that run while the user may still be typing, such as TargetText, have to catch this.
TTntForm1::Address TTntForm1::ReadAddress() const {
    Address bytes{};
    const QLineEdit* edits[] = {Edit1, Edit2, Edit3, Edit4};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(CheckOctet(StrToInt(edits[i]->text().toStdString())));
    }
    return bytes;
}

int TTntForm1::CheckOctet(int n) {
    if (n < 0 || n > 255) {
        throw EConvertError("value: \"" + std::to_string(n) + "\" is not valid IP number");
    }
    return n;
}

std::string TTntForm1::AddressText(const Address& bytes) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

// setText emits textChanged but not textEdited. The boxes are therefore validated, which clears
// the status line, while AddressEdited does not run and the ticks stay.
void TTntForm1::ShowAddress(const KS7000Addr& camera) {
    QLineEdit* edits[] = {Edit1, Edit2, Edit3, Edit4};
    for (int i = 0; i < 4; ++i) {
        edits[i]->setText(QString::number(camera.ip[i]));
    }
}

// A relative XDG_CONFIG_HOME counts as unset, and the directory falls back to .config in the home
// directory. The result ends in a slash, so callers append a file name directly.
std::string TTntForm1::ApplicationDirectory() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        base = QDir::homePath() + "/.config";
    }
    const QString directory = base + "/Video Storage/Application/";
    QDir().mkpath(directory);  // a failure shows when the file is written
    return directory.toStdString();
}

// An empty text hides the warning window. Otherwise the window is made as wide as the text in its
// font plus 16, after escaping and the cut to 255 characters.
void TTntForm1::ShowWarning(const std::string& text) {
    if (!TntForm2) {
        return;
    }
    if (text.empty()) {
        TntForm2->TntPanel1->setText(QString());
        TntForm2->hide();
        return;
    }
    TntForm2->setWindowTitle(windowTitle() + " - WARNING");
    const QString shown = ShownText(text).left(255);
    const int width = QFontMetrics(TntForm2->font()).horizontalAdvance(shown) + 16;
    TntForm2->setFixedSize(width, TTntForm2::kClientHeight);
    TntForm2->TntPanel1->setText(shown);
    // Placed only when it appears, so a new text in a visible warning does not move it back from
    // where the user dragged it.
    if (!TntForm2->isVisible()) {
        TntForm2->move(pos() + QPoint(8, 8));
        TntForm2->show();
        TntForm2->raise();
    }
}

// ---- Address boxes ----

bool TTntForm1::ValidateBox(QLineEdit* box, int& tag, int maximum) {
    // The tag counts nested calls. setText below emits textChanged, which calls this method again
    // for the same box; the inner call finds the tag at 1, restores it and returns false, so it
    // neither corrects the text again nor moves the focus.
    if (tag++ != 0) {
        --tag;
        return false;
    }
    ShowError("");
    std::string message;
    QString text = box->text();
    for (int i = 0; i < text.size();) {
        const QChar c = text[i];
        if (c >= '0' && c <= '9') {
            ++i;
            continue;
        }
        // The index stays where it is, since the next character has moved into its place. With
        // "1a2" the a goes at index 1, the box shows "12" with the cursor after the 1, and the
        // loop goes on with the 2.
        text.remove(i, 1);
        box->setText(text);
        box->setCursorPosition(i);
        message = "only digits available";
    }
    // The range is checked once the box is full, at three digits. In the first box, whose maximum
    // is 223, "300" becomes 223 and "000" becomes 1. Shorter entries pass here, and ReadAddress
    // checks the octet when the address is used.
    if (text.size() == box->maxLength()) {
        const std::string range = " is not a valid entry. Please specify a value between 1 and " +
                                  std::to_string(maximum);
        try {
            const int value = StrToInt(text.toStdString());
            if (value <= 0) {
                message = text.toStdString() + range;
                box->setText("1");
            } else if (value > maximum) {
                message = text.toStdString() + range;
                box->setText(QString::number(maximum));
            }
        } catch (const EConvertError&) {
            message = text.toStdString() + range;
            box->selectAll();
        }
    }
    bool valid = true;
    if (!message.empty()) {
        ShowError(message);
        valid = false;
    }
    --tag;
    return valid;
}

// Moves on after three accepted digits: "192" leads to the next box, "10" leaves the cursor where
// it is. A tag other than 0 means a correction is still under way, and an inactive window must not
// move its focus.
void TTntForm1::AdvanceFocus(QLineEdit* box, int tag, bool valid, QLineEdit* next) {
    if (valid && box->text().size() == 3 && tag == 0 && formActive) {
        next->setFocus();
    }
}

bool TTntForm1::Edit1Change() {
    const bool valid = ValidateBox(Edit1, edit1Tag_, 223);
    AdvanceFocus(Edit1, edit1Tag_, valid, Edit2);
    return valid;
}

bool TTntForm1::Edit2Change() {
    const bool valid = ValidateBox(Edit2, edit2Tag_, 255);
    AdvanceFocus(Edit2, edit2Tag_, valid, Edit3);
    return valid;
}

bool TTntForm1::Edit3Change() {
    const bool valid = ValidateBox(Edit3, edit3Tag_, 255);
    AdvanceFocus(Edit3, edit3Tag_, valid, Edit4);
    return valid;
}

// The last box has no successor, so nothing is advanced here.
bool TTntForm1::Edit4Change() {
    return ValidateBox(Edit4, edit4Tag_, 255);
}

// ---- Window events ----

void TTntForm1::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow()) {
            TntFormActivate();
        } else {
            TntFormDeactivate();
        }
    }
    QMainWindow::changeEvent(event);
}

void TTntForm1::closeEvent(QCloseEvent* event) {
    // Starts as false so that an exception in the query, which Guarded catches, keeps the window
    // open.
    bool allowed = false;
    Guarded([&] { allowed = TntFormCloseQuery(); });
    if (!allowed) {
        event->ignore();
        return;
    }
    if (runActive_) {
        // Yes means Stop: the window closes once the cameras at work
        // reached their safe point.
        closeAfterRun_ = true;
        stop_.Stop();
        // Stopping has been asked for, so a second click would add nothing. The event is ignored
        // below, and closeAfterRun_ keeps the wish to close until the run has ended.
        StopButton->setEnabled(false);
        ShowStatus("stopping: " + std::to_string(stop_.Running()) + " cameras finishing",
                   StatusColour::Blue);
        event->ignore();
        return;
    }
    event->accept();
    QCoreApplication::quit();
}

// Unlike closeEvent this asks no question and does not let the cameras at work finish first: the
// run is cut short and the event loop ends.
void TTntForm1::CloseOnSignal() {
    closing = true;
    stop_.CutShort();
    QCoreApplication::quit();
}

bool TTntForm1::TntFormCloseQuery() {
    // Busy is the flows' own state: the Close button disables itself too.
    if (!busy_) {
        closing = true;
        return true;
    }
    // The answer goes into closing as well, so a No also takes back a value set by an earlier
    // attempt.
    const bool yes = services_.messageBoxes->AskYesNo("Close - " + windowTitle(), "Are you sure ?");
    closing = yes;
    return yes;
}

void TTntForm1::TntButton3Click() {
    // close() calls closeEvent, which may show a question. With the button disabled until the
    // answer is in, it cannot be pressed again meanwhile.
    TntButton3->setEnabled(false);
    // The close query decides; a close refused leaves the button as it was.
    if (!close()) {
        TntButton3->setEnabled(!busy_);
    }
}

void TTntForm1::ClearClick() {
    Memo->clear();
}

void TTntForm1::About1Click() {
    if (FormVersion) {
        FormVersion->exec();
    }
}

// Restores the window's state from the settings file. Each stored value that cannot be used is
// replaced by a default or ignored on its own, so a bad number of cameras does not cost the window
// size or the address.
void TTntForm1::TntFormCreate() {
    const std::string path = ApplicationDirectory() + kSettingsFile;
    try {
        settings.Open(path);
    } catch (const ESETException&) {
        settings.Load(path);
    }
    // Kept for the end of this method, as the status line is cleared several times before that.
    const std::string settingsProblem = settings.LoadProblem();
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    setWindowTitle(Q(producer.BrandText()) + " - " + program);
    StateLabel->setText(QString());
    openDialogDirectory_ = QDir::currentPath();
    TntLabel1->setText(QString());

    try {
        // stoul throws when the text does not start with a number or the number is too large, and
        // the window then works with one camera at a time.
        SetCamerasAtOnce(static_cast<unsigned>(
            std::stoul(*settings.ValueOf("misc", kCamerasAtOnceKey, "1", false))));
    } catch (const std::exception&) {
        SetCamerasAtOnce(1);
    }

    // The size the window had when it was last closed.
    int width = 0;
    int height = 0;
    char more = 0;
    const std::string size = *settings.ValueOf("misc", kWindowSizeKey, "", false);
    // Exactly two conversions must succeed. The third, %c, catches text after the size: "800x600"
    // gives 2 and is used, "800x600a" gives 3 and is ignored. This also filters out an empty value
    // and sizes of zero or below.
    if (std::sscanf(size.c_str(), "%dx%d%c", &width, &height, &more) == 2 && width > 0 &&
        height > 0 && width <= kLargestSide && height <= kLargestSide) {
        // A stored size below what the contents need is raised to that minimum, separately for
        // width and height.
        resize(std::max(width, minimumSizeHint().width()),
               std::max(height, minimumSizeHint().height()));
    }

    const std::string text = *settings.ValueOf("misc", "last_ip", kDefaultAddress, false);
    int numbers[4];
    try {
        const GIPAddress address(text);
        for (int i = 0; i < 4; ++i) {
            // The octets of GIPAddress are numbered from 1, those of the array from 0.
            numbers[i] = CheckOctet(address[i + 1]);
        }
    } catch (const Exception&) {
        // The default replaces all four numbers, also when the stored address failed at a later
        // octet, so the boxes never show a mix of both.
        const GIPAddress address(kDefaultAddress);
        for (int i = 0; i < 4; ++i) {
            numbers[i] = address[i + 1];
        }
    }
    QLineEdit* edits[] = {Edit1, Edit2, Edit3, Edit4};
    for (int i = 0; i < 4; ++i) {
        edits[i]->setText(QString::number(numbers[i]));
    }
    // After the boxes: filling them clears the status line.
    if (!settingsProblem.empty()) {
        ShowStatus(settingsProblem, StatusColour::Red);
        Memo->appendPlainText(
            Q(settingsProblem + " - the file is left as it is and settings are not saved"));
    }
    OpenRunRecord();
}

// Takes the record passed with the services, or else opens the one the settings name. If neither
// gives a record the window works on without: record_ and recorder_ stay null, and the reason goes
// to the log box.
void TTntForm1::OpenRunRecord() {
    // The recorder speaks from the engine's threads.
    const auto log = [this](const std::string& text) {
        QMetaObject::invokeMethod(
            this, [this, text] { Memo->appendPlainText(QString::fromStdString(text)); },
            Qt::QueuedConnection);
    };
    record_ = services_.record;
    if (!record_) {
        record_ = OpenFleetRecord(
            [&log](const std::string& why) { log("nothing is being recorded: " + why); },
            *settings.ValueOf("record", "database", "", false));
    }
    if (record_) {
        recorder_ = std::make_shared<FleetRecorder>(record_, log);
    }
}

void TTntForm1::ShowRecordedResults() {
    // Only cameras without a result of this window are asked for: after a
    // run of every camera listed the record is not read at all.
    bool without = false;
    // Stops at the first camera without a report. An empty list leaves the flag false, and the
    // record is not read.
    for (int row = 0; row < cameras.Count() && !without; ++row) {
        without = !cameras.At(row).report;
    }
    if (!record_ || !without) {
        UpdateCount();
        return;
    }
    std::vector<kestrel::record::ResultRow> last;
    try {
        last = record_->LastResults();
    } catch (const kestrel::record::RecordError&) {
        return;  // said when it was opened or written
    }
    std::map<std::string, const kestrel::record::ResultRow*> byMac;
    for (const auto& r : last) {
        // The map points into the vector above, which must not change while the map is in use.
        // Should a key occur twice, the later row wins.
        byMac[r.cameraKey] = &r;
    }
    for (int row = 0; row < cameras.Count(); ++row) {
        const Camera& camera = cameras.At(row);
        // The record is matched by MAC text, so a camera whose address has changed since still
        // gets its last result.
        const auto found = byMac.find(CameraListModel::CellText(camera, CameraListModel::colMac));
        // One the search did not find keeps saying so.
        if (camera.report || camera.missing || found == byMac.end()) {
            continue;
        }
        cameras.SetRecorded(camera, *found->second);
    }
    cameras.Flush();
    UpdateCount();
}

void TTntForm1::History1Click() {
    if (!record_) {
        ShowStatus("nothing is being recorded", StatusColour::Red);
        return;
    }
    // exec returns when the window is closed, so both it and its references to the record and the
    // file dialog end before this method does.
    HistoryWindow history(*record_, *services_.fileDialog, this);
    history.exec();
}

void TTntForm1::TntFormDestroy() {
    webClient.reset();
    // This runs from the destructor, where an exception that escaped would end the program.
    // Exception is caught apart from std::exception, as one handler does not cover both, and
    // settings that cannot be saved are given up silently.
    try {
        // Read before any value is set: boxes without a valid address throw here, and nothing is
        // then written to the settings.
        const Address bytes = ReadAddress();
        settings.ValueOf("misc", kCamerasAtOnceKey, std::to_string(camerasAtOnce_), true);
        // For a maximized or full-screen window the size it would return to is stored, not the
        // size of the screen.
        const QSize size = isMaximized() || isFullScreen() ? normalGeometry().size() : this->size();
        if (size.isValid()) {
            settings.ValueOf("misc", kWindowSizeKey,
                             std::to_string(size.width()) + "x" + std::to_string(size.height()),
                             true);
        }
        settings.ValueOf("misc", "last_ip", AddressText(bytes), true);
        settings.Save();
    } catch (const std::exception&) {
    } catch (const Exception&) {
    }
}

// ---- Camera list ----

void TTntForm1::UpdateRow(const Camera& camera) {
    cameras.Refresh(camera);
}

// The reference is to the entry in the list, not to the argument, so AddCameraByAddress can pass a
// temporary and go on using the result.
const TTntForm1::Camera& TTntForm1::AddRow(const Camera& camera) {
    return *cameras.Insert(camera).first;
}

void TTntForm1::FillList() {
    cameras.Refill();
    UpdateCount();
}

void TTntForm1::FilterChanged() {
    cameras.SetFilter(FilterEdit->text().trimmed());
    UpdateCount();
}

std::string TTntForm1::CountText() const {
    return cameras.CountText();
}

void TTntForm1::UpdateCount() {
    // Cleared by direct calls too. A queued call that is still to come then just writes the same
    // kind of text once more.
    countPending_ = false;
    CountLabel->setText(Q(CountText()));
}

void TTntForm1::TickAllClick() {
    // The predicate picks the rows and the last argument is the tick they get. The choices by
    // model, failure and version pass true, so they add to the ticks already there and do not
    // replace them.
    cameras.TickShown([](const Camera&) { return true; }, true);
    UpdateCount();
}

void TTntForm1::TickNoneClick() {
    cameras.TickShown([](const Camera&) { return true; }, false);
    UpdateCount();
}

void TTntForm1::TickModelClick(std::uint32_t model) {
    cameras.TickShown([model](const Camera& camera) { return camera.info.model == model; }, true);
    UpdateCount();
}

void TTntForm1::TickFailedClick() {
    cameras.TickShown([](const Camera& camera) { return camera.Failed(); }, true);
    UpdateCount();
}

void TTntForm1::TickBelowVersionClick(std::uint32_t version) {
    // The version itself is not included: with 120 a camera at 119 is ticked and one at 120 is
    // not.
    cameras.TickShown([version](const Camera& camera) { return camera.info.version < version; },
                      true);
    UpdateCount();
}

void TTntForm1::TickBelow1Click() {
    // The highest version in the list is offered as the limit, so accepting it ticks the cameras
    // that are behind the newest one. The code keeps it within int, the type the dialog works
    // with. An empty list offers 0, below which no version lies.
    std::uint32_t highest = 0;
    for (int row = 0; row < cameras.Count(); ++row) {
        highest = std::max(highest, cameras.At(row).info.version);
    }
    bool ok = false;
    const int version = QInputDialog::getInt(
        this, "Tick", "Tick all below version:",
        static_cast<int>(std::min<std::uint32_t>(highest, std::numeric_limits<int>::max())), 0,
        std::numeric_limits<int>::max(), 1, &ok);
    if (ok) {
        TickBelowVersionClick(static_cast<std::uint32_t>(version));
    }
}

// Filled anew each time the submenu is about to open, so it follows the list and its filter.
// clear() deletes the old entries and their connections with them.
void TTntForm1::FillTickModelMenu() {
    TickModel1->clear();
    // The set gives each model one entry, in ascending order of its code.
    std::set<std::uint32_t> models;
    for (int row = 0; row < cameras.Count(); ++row) {
        if (cameras.Shown(row)) {
            models.insert(cameras.At(row).info.model);
        }
    }
    for (const std::uint32_t model : models) {
        QAction* item = TickModel1->addAction(Q(ModelTextForCode(static_cast<int>(model))));
        connect(item, &QAction::triggered, this,
                [this, model] { Guarded([this, model] { TickModelClick(model); }); });
    }
}

bool TTntForm1::IsListed(const std::string& text) const {
    return cameras.IsListed(text);
}

// Accepts a row of the sorted and filtered view as well as one of the camera model. Row numbers
// differ between the two, so a view index is mapped back first. An invalid index, one of another
// model or one past the end throws.
const TTntForm1::Camera& TTntForm1::CameraOfItem(const QModelIndex& row) const {
    QModelIndex index = row;
    if (index.model() == &shownCameras) {
        index = shownCameras.mapToSource(index);
    }
    if (!index.isValid() || index.model() != &cameras || index.row() >= cameras.Count()) {
        throw Exception("item not found");
    }
    return cameras.At(index.row());
}

// The way back from CameraOfItem. The result is an invalid index if the camera is not in the list,
// and also if the filter hides it, so callers cannot count on a valid one.
QModelIndex TTntForm1::IndexOf(const Camera& camera, int column) const {
    const int row = cameras.RowOf(camera);
    return row < 0 ? QModelIndex() : shownCameras.mapFromSource(cameras.index(row, column));
}

int TTntForm1::TickedCount() const {
    return cameras.TickedCount();
}

void TTntForm1::AddCameraByAddress(const Address& bytes) {
    // The window's client is borrowed for this one camera, so its address is put back on both ways
    // out, after success and before an exception is passed on.
    const GString saved = client.GetIP();
    const std::string text = AddressText(bytes);
    try {
        // The system may still map this address to the MAC of a device that used it before, and
        // packets would then go to the wrong one.
        DeleteArpEntries(text, *services_.arp);
        client.SetIP(GString(text.c_str()));
        const TypedCamera typed = IdentifyTypedCamera(client, *services_.clock, true);

        KS7000AddrInherit record;
        std::copy(bytes.begin(), bytes.end(), record.ip);
        std::copy(typed.mac->begin(), typed.mac->end(), record.mac);
        const Camera& e = AddRow(Camera(record, typed.info));

        FillList();
        // The index is asked for after the refill, as one taken earlier could name another row by
        // now. Selecting the item ticks the camera and shows its address.
        TntListView1SelectItem(IndexOf(e), true);
    } catch (...) {
        client.SetIP(saved);
        throw;
    }
    client.SetIP(saved);
}

// Ticking writes the camera's address into the boxes; unticking leaves them as they are, even if
// they show this very camera.
void TTntForm1::TntListView1SelectItem(const QModelIndex& row, bool selected) {
    const Camera& camera = CameraOfItem(row);
    cameras.SetTicked(camera, selected);
    if (selected) {
        ShowAddress(camera);
    }
}

void TTntForm1::ListSelectionChanged(const QItemSelection& selected,
                                     const QItemSelection& deselected) {
    // Rows that move, and keys, change the selection but never the ticks.
    if (listChanging_ || keyMoving_) {
        return;
    }
    for (const QModelIndex& index : deselected.indexes()) {
        // The selection holds an index for each column of a row. Only the MAC column is looked at,
        // so a row is handled once. keepTicks_ is set during clicks without Ctrl, so a deselection
        // by Ctrl-click does take the tick away.
        if (index.column() == CameraListModel::colMac && !keepTicks_) {
            TntListView1SelectItem(index, false);
        }
    }
    for (const QModelIndex& index : selected.indexes()) {
        if (index.column() == CameraListModel::colMac) {
            TntListView1SelectItem(index, true);
        }
    }
}

// With several ticks the boxes show the first ticked camera in the model's order, which need not
// be the one clicked last.
void TTntForm1::TntListView1Click() {
    for (int row = 0; row < cameras.Count(); ++row) {
        if (cameras.Ticked(row)) {
            listClickActive = true;
            ShowAddress(cameras.At(row));
            listClickActive = false;
            return;
        }
    }
}

void TTntForm1::AddressEdited() {
    if (listClickActive) {
        return;
    }
    // Clearing the selection unticks the rows that were selected. TickAll then takes the ticks
    // given by the tick box or the menu, which have no selection behind them.
    TntListView1->clearSelection();
    cameras.TickAll(false);
    // After the ticks went: their change would take it back.
    addressTyped_ = true;
    UpdateRunButtons();
}

// Gives "3 ticked" for three ticks, the typed address if there are none, and otherwise an empty
// text, in which case the buttons name no target.
std::string TTntForm1::TargetText() const {
    const int ticked = cameras.TickedCount();
    if (ticked > 0) {
        return std::to_string(ticked) + " ticked";
    }
    if (!addressTyped_) {
        return {};
    }
    try {
        return AddressText(ReadAddress());
    } catch (const Exception&) {
        return {};  // not an address yet
    }
}

void TTntForm1::UpdateRunButtons() {
    if (!Button1 || !Button4) {
        return;
    }
    const std::string target = TargetText();
    const QString named = target.empty() ? QString() : " (" + Q(target) + ")";
    Button1->setText("Upgrade Firmware" + named);
    Button4->setText("Upgrade Hardware" + named);
    // The new labels change the widths the run buttons need, so they are placed again.
    LayOut();
}

bool TTntForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == centralWidget() && event->type() == QEvent::Resize) {
        LayOut();
        // False lets the widget handle its own resize as well; true, returned for the list below,
        // would keep the event from it.
        return false;
    }
    if (watched == TntListView1->viewport() && ListMouse(event)) {
        return true;
    }
    if (watched == TntListView1 && ListKey(event)) {
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TTntForm1::ListMouse(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QModelIndex at = TntListView1->indexAt(mouse->position().toPoint());
    const bool left = mouse->button() == Qt::LeftButton;
    // A click on a row's tick box toggles the tick without selecting the row;
    // a second click that makes it a double-click toggles it back.
    if (at.isValid() && left && type != QEvent::MouseButtonRelease) {
        // The tick box is drawn in the MAC column, so the click is compared with that cell,
        // whichever column it landed in.
        const QModelIndex row = at.siblingAtColumn(CameraListModel::colMac);
        const QRect cell = TntListView1->visualRect(row);
        // Estimates the width of the tick box with its margins from the style. An indicator of 16
        // and a focus margin of 2 give 16 + 2 * 3 = 22 pixels from the cell's left edge.
        const int box = style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                        2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
        const int x = mouse->position().toPoint().x();
        if (x >= cell.left() && x < cell.left() + box) {
            Guarded([&] {
                const Camera& camera = CameraOfItem(row);
                cameras.SetTicked(camera, !camera.ticked);
                // Refreshes the address boxes from the first ticked camera, as the row clicked may
                // just have lost its tick.
                TntListView1Click();
            });
            return true;
        }
    }
    // Kept as an index of the camera model, since the view's row numbers change with sorting and
    // filtering. Below the last row it is invalid.
    const QModelIndex source = at.isValid() ? shownCameras.mapToSource(at) : QModelIndex();
    // A double-click opens the picture: the tick its first click gave goes.
    if (type == QEvent::MouseButtonDblClick && left && source.isValid() && clickTicked_.isValid() &&
        clickTicked_.row() == source.row()) {
        const int row = clickTicked_.row();
        clickTicked_ = QPersistentModelIndex();
        Guarded([&] { cameras.SetTicked(cameras.At(row), false); });
    }
    // The event sent below comes through this filter a second time, and redelivering_ lets it pass
    // to the view. Clicks with Ctrl go straight on, so there the selection adds and removes ticks.
    if (redelivering_ || (mouse->modifiers() & Qt::ControlModifier)) {
        return false;
    }
    // A click without Ctrl moves the selection; the rows it leaves keep
    // their ticks. The event goes on to the list inside the flag.
    const bool wasTicked = source.isValid() && cameras.Ticked(source.row());
    redelivering_ = true;
    keepTicks_ = true;
    // sendEvent returns after the view has handled the event, so both flags cover exactly the
    // selection changes this click causes.
    QCoreApplication::sendEvent(TntListView1->viewport(), event);
    keepTicks_ = false;
    redelivering_ = false;
    if (type == QEvent::MouseButtonPress && left) {
        // Remembers the row only if this press gave the tick. A row that was ticked before keeps
        // its tick through a double-click. A press on another row or on the empty area forgets the
        // remembered one.
        if (source.isValid() && !wasTicked && cameras.Ticked(source.row())) {
            clickTicked_ = source;
        } else if (!source.isValid() || clickTicked_.row() != source.row()) {
            clickTicked_ = QPersistentModelIndex();
        }
    }
    // The view has already had the event, so it must not be delivered again.
    return true;
}

bool TTntForm1::ListKey(QEvent* event) {
    if (event->type() != QEvent::KeyPress || redelivering_) {
        return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    // Space ticks or unticks the current row; nothing else a key does ticks.
    if (key->key() == Qt::Key_Space && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        const QModelIndex current = TntListView1->currentIndex();
        if (current.isValid()) {
            Guarded([&] {
                const Camera& camera = CameraOfItem(current);
                cameras.SetTicked(camera, !camera.ticked);
                // The reference shows the state after SetTicked, so the address is written when
                // the row has just been ticked and not when it was unticked.
                if (camera.ticked) {
                    ShowAddress(camera);
                }
            });
        }
        return true;
    }
    redelivering_ = true;
    keyMoving_ = true;
    // Delivered by hand so that keyMoving_ is set while the view moves its selection. Arrow keys
    // then move through the list without changing a tick. redelivering_ lets the event pass this
    // filter on its second way through.
    QCoreApplication::sendEvent(TntListView1, event);
    keyMoving_ = false;
    redelivering_ = false;
    return true;
}

// ---- Flows ----

void TTntForm1::ShowFailure(const std::function<void()>& step) {
    // For steps that start a run: the first exception ends the step, and its text goes to the
    // status line. No message box has to be closed, unlike with Guarded, which no longer sees the
    // exception.
    try {
        step();
    } catch (...) {
        ShowError(ErrorText(std::current_exception()));
    }
}
