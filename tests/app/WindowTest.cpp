// The main window's controls, status line, progress display, busy state and
// close query.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include "AppSupport.h"
#include "foundation/StreamMemory.h"

using namespace apptest;

// Qt Test runs each private slot as a test, and init and cleanup wrap every one, including each
// row of a _data function, so no window or settings file passes from one test to the next. A test
// drives w_ through its public controls and reads back either widget state or what record_
// collected: questions asked, answers queued beforehand and exceptions.
class WindowTest : public QObject {
    Q_OBJECT

private:
    // Holds the settings file that the windows read and write. It has to exist before a window is
    // built and outlive it, hence the fixed order in init and cleanup.
    std::unique_ptr<ConfigHome> home_;
    // Shared with every window built through Services(record_), so the test sees the questions a
    // window asked and can queue the answers it will get.
    std::shared_ptr<Record> record_;
    std::unique_ptr<TTntForm1> w_;

    // Clicks Close inside the application's event loop; true when the loop
    // ended by the close, not by the bound.
    bool CloseButtonEndsTheLoop() {
        // Without this bound, a close that never happens would leave exec() running for good.
        // After 20000 ms the timer ends the loop with code 1, while a normal quit returns 0, and
        // that code is the only thing telling the two outcomes apart.
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        bound.start(20000);
        // The zero timer delivers the click only once exec() is running; a quit requested before
        // the loop starts would be lost. Passing the window as context drops the click if the
        // window is destroyed first.
        QTimer::singleShot(0, w_.get(),
                           [this] { QTest::mouseClick(w_->TntButton3, Qt::LeftButton); });
        return QCoreApplication::exec() == 0;
    }

private slots:
    // As the program's main does.
    void initTestCase() { InstallStreamMemory(); }
    // Runs before every test and data row. The ConfigHome comes first because the window's
    // constructor already takes its size from the settings there, as lastSizeIsRestored shows.
    void init() {
        home_ = std::make_unique<ConfigHome>();
        record_ = std::make_shared<Record>();
        w_ = std::make_unique<TTntForm1>(Services(record_));
    }
    // The window goes first: its size is in the settings file once it has been destroyed, so the
    // home must still be there at that moment.
    void cleanup() {
        w_.reset();
        home_.reset();
    }

    void controlsCarryTheirNames() {
        const char* names[] = {"StateLabel",      "TntGroupBox1",  "Edit1",
                               "Edit2",           "Edit3",         "Edit4",
                               "ProgressPanel",   "ProgressLabel", "ProgressValueLabel",
                               "ProgressLabelps", "ProgressBar",   "TntLabel1",
                               "TntListView1",    "Panel1",        "TntButton4",
                               "Button1",         "Button4",       "TntButton3",
                               "TntGroupBox2",    "Memo",          "Clear",
                               "TntComboBox1",    "TntButton2",    "Button5",
                               "MainMenu1"};
        // The lookup goes by objectName through the whole child tree, not by member name, so a
        // control must keep its object name even if the C++ member is renamed. The name doubles as
        // the failure message.
        for (const char* name : names) {
            QVERIFY2(w_->findChild<QWidget*>(name), name);
        }
        QCOMPARE(w_->objectName(), QString("TntForm1"));
        QCOMPARE(w_->TntButton4->text(), QString("Find Cameras"));
        QCOMPARE(w_->Button1->text(), QString("Upgrade Firmware"));
        QCOMPARE(w_->Button4->text(), QString("Upgrade Hardware"));
        QCOMPARE(w_->TntButton3->text(), QString("Close"));
        QCOMPARE(w_->TntGroupBox1->title(), QString("IP"));
        // Three characters are enough for one part of an IPv4 address, at most 255.
        for (QLineEdit* box : {w_->Edit1, w_->Edit2, w_->Edit3, w_->Edit4}) {
            QCOMPARE(box->maxLength(), 3);
            QCOMPARE(box->size(), QSize(33, 21));
        }
        QCOMPARE(w_->ProgressLabel->text(), QString("Progress"));
        QCOMPARE(w_->ProgressBar->minimum(), 0);
        QCOMPARE(w_->ProgressBar->maximum(), 100);
    }

    // The window opens showing every column of the list, and the client area
    // grows with the window: the list takes the room, the buttons stay at the
    // bottom and the Close button at the right, the off-screen controls stay
    // out of sight. It never shrinks below 562 x 412.
    void clientAreaGrowsWithTheWindow() {
        // Taken before the window is shown. The loop below compares how much the client area and
        // the list have changed since the start, so showing the window must not alter this size.
        const QSize initial = w_->centralWidget()->size();
        QVERIFY(initial.width() >= 562 && initial.height() >= 412);
        QVERIFY(!w_->windowFlags().testFlag(Qt::MSWindowsFixedSizeDialogHint));
        QVERIFY(w_->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        QCOMPARE(w_->centralWidget()->palette().color(QPalette::Window), QColor(0x33, 0x3D, 0x60));
        QCOMPARE(w_->ProgressValueLabel->palette().color(QPalette::WindowText), TTntForm1::kGrey);
        w_->show();
        QApplication::processEvents();
        // The header's length is the sum of its column widths and the viewport is the visible
        // width inside the frame, so this holds only when no column needs horizontal scrolling.
        // The layout has to be settled by processEvents before it is measured.
        QVERIFY2(w_->TntListView1->header()->length() <= w_->TntListView1->viewport()->width(),
                 qPrintable(QString::number(w_->TntListView1->viewport()->width())));
        const QSize list = w_->TntListView1->size();
        // resize sets the size of the whole window, but the central widget gets only what the menu
        // bar leaves. With a menu bar 22 high, a 1200 x 900 window leaves a client area of 1200 x
        // 878.
        const int menu = w_->menuBar()->height();
        struct Case {
            QSize window;
            QSize client;
        };
        // The second case asks for less than the minimum, so the client area stops at 562 x 412
        // whatever the menu height is.
        for (const Case& c :
             {Case{{1200, 900}, {1200, 900 - menu}}, Case{{300, 200}, {562, 412}}}) {
            w_->resize(c.window);
            QApplication::processEvents();
            const QSize client = w_->centralWidget()->size();
            QCOMPARE(client, c.client);
            // QSize differences may be negative, so the same check covers growing and shrinking:
            // the list must take up exactly the change of the client area in both directions.
            QCOMPARE(w_->TntListView1->size() - list, client - initial);
            // QRect::bottom() is y + height - 1, so a panel touching the lower edge of a 412 high
            // area ends at 411.
            QCOMPARE(w_->Panel1->geometry().bottom(), client.height() - 1);
            // mapTo gives the button's position in client coordinates whatever widget it sits in.
            // Its right edge stays 8 pixels from the border: 1192 at a width of 1200, 554 at 562.
            QCOMPARE(w_->TntButton3->mapTo(w_->centralWidget(), QPoint(0, 0)).x() +
                         w_->TntButton3->width(),
                     client.width() - 8);
            QVERIFY(w_->TntListView1->geometry().bottom() < w_->Panel1->geometry().top());
            const QRect area(QPoint(0, 0), client);
            // The list type is spelled out because the two members have different pointer types,
            // from which no common element type could be deduced.
            for (QWidget* hidden : std::initializer_list<QWidget*>{w_->TntGroupBox2, w_->Button5}) {
                QVERIFY(!area.intersects(hidden->geometry()));
            }
        }
        w_->showMaximized();
        QApplication::processEvents();
        QVERIFY(w_->isMaximized());
        QCOMPARE(w_->TntComboBox1->count(), 3);
        QCOMPARE(w_->TntComboBox1->currentText(), QString("hex"));
        QVERIFY(!w_->TntComboBox1->isEnabled());
        QVERIFY(w_->Memo->isReadOnly());
    }

    // The window opens at the size it had when it was last closed.
    void lastSizeIsRestored() {
        w_->show();
        w_->resize(1111, 777);
        QApplication::processEvents();
        // Read after the events are processed, so it is the size the window really got, which may
        // differ from the one requested.
        const QSize closed = w_->size();
        w_.reset();
        w_ = std::make_unique<TTntForm1>(Services(record_));
        QCOMPARE(w_->size(), closed);
        // A size no window had is left aside.
        w_.reset();
        // The file is edited while no window exists, so no window can write its own size over the
        // change before the next one reads it.
        QFile file(home_->SettingsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(file.readAll());
        file.close();
        // Makes sure the entry is there in exactly this form. Otherwise replace would change
        // nothing and the rest of the test would run on the good size.
        QVERIFY2(
            text.contains(QString("window_size=%1x%2").arg(closed.width()).arg(closed.height())),
            qPrintable(text));
        text.replace(QString("window_size=%1x%2").arg(closed.width()).arg(closed.height()),
                     "window_size=99999x-3");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        file.close();
        w_ = std::make_unique<TTntForm1>(Services(record_));
        QCOMPARE(w_->centralWidget()->size(), TTntForm1(Services(record_)).centralWidget()->size());
    }

    void listColumns() {
        QTreeView* list = w_->TntListView1;
        const QStringList headers = {"Mac",  "Ip",  "Model",  "Version",
                                     "Proc", "Net", "Result", "Message"};
        // Checked before the loop, which walks only the expected headers and would miss an extra
        // column.
        QCOMPARE(list->header()->count(), headers.size());
        for (int c = 0; c < headers.size(); ++c) {
            QCOMPARE(list->model()->headerData(c, Qt::Horizontal).toString(), headers[c]);
        }
        QCOMPARE(list->columnWidth(CameraListModel::colMac), 130);
        QCOMPARE(list->columnWidth(CameraListModel::colIp), 90);
        QCOMPARE(list->columnWidth(CameraListModel::colModel), 70);
        QCOMPARE(list->columnWidth(CameraListModel::colResult), 100);
        QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    }

    void menus() {
        // Every entry has its keyboard accelerator, each key once per menu.
        QStringList seen;
        QStringList without;
        // A lambda cannot name itself, so it receives itself as self and recurses through that.
        // Each call handles one menu and its submenus; the indent grows by two spaces per level
        // and ends up in the collected text.
        const auto walk = [&](const QString& indent, const QList<QAction*>& actions,
                              const auto& self) -> void {
            // Local to the call, so the same letter may serve in two different menus but not twice
            // in one.
            QSet<QChar> keys;
            for (QAction* action : actions) {
                const QString text = action->text();
                const qsizetype amp = text.indexOf('&');
                // The accelerator is the character after the ampersand, in lower case because Qt
                // ignores its case: "&Find" gives f. No ampersand, or one at the very end, gives a
                // null QChar, which is reported just like a duplicate.
                const QChar key =
                    amp >= 0 && amp + 1 < text.size() ? text[amp + 1].toLower() : QChar();
                if (key.isNull() || keys.contains(key)) {
                    without << text;
                }
                keys.insert(key);
                seen << indent + QString(text).remove('&');
                if (action->menu()) {
                    self(indent + "  ", action->menu()->actions(), self);
                }
            }
        };
        // Both menus are walked into the same lists, so the accelerator check covers the tick menu
        // too.
        walk("", w_->MainMenu1->actions(), walk);
        walk("", w_->TickMenu->actions(), walk);
        QVERIFY2(without.isEmpty(), qPrintable(without.join(", ")));
        // Cuts off the tick menu's entries, which start at "All", so that only the main menu's
        // texts are compared. Should "All" be absent, indexOf gives -1 and mid keeps the whole
        // list.
        seen = seen.mid(0, seen.indexOf("All"));
        QCOMPARE(seen, (QStringList{"Options", "  Find cameras", "  Upgrade", "    Firmware",
                                    "    Firmware from folder...", "    Hardware",
                                    "    Hardware from folder...", "  State", "    Save",
                                    "    Load", "  Cameras at once...", "  History...", "  Picture",
                                    "Help", "  About"}));
    }

    void statusLine() {
        w_->ShowInfo("working");
        QCOMPARE(w_->StateLabel->text(), QString("working"));
        QCOMPARE(w_->StateLabel->palette().color(QPalette::WindowText), TTntForm1::kBlue);
        // The message is cut to 255 characters and the prefix is not counted, so 300 characters
        // end as 7 + 255 = 262 on the label.
        w_->ShowError(std::string(300, 'x'));
        QCOMPARE(w_->StateLabel->text(), "Error: " + QString(255, 'x'));
        QCOMPARE(w_->StateLabel->palette().color(QPalette::WindowText), TTntForm1::kRed);
        w_->ShowStatus("Firmware upgrade successful", StatusColour::Blue);
        QCOMPARE(w_->StateLabel->text(), QString("Firmware upgrade successful"));
        QCOMPARE(w_->StateLabel->palette().color(QPalette::WindowText), TTntForm1::kBlue);
        // An empty error clears the line; not even the prefix remains.
        w_->ShowError("");
        QCOMPARE(w_->StateLabel->text(), QString());
    }

    // The last two rows go past the ends of the 0 to 100 range: 150 is shown as 100 and -5 as 0,
    // in the bar and in the number alike.
    void progress_data() {
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("shown");
        QTest::newRow("7") << 7 << 7;
        QTest::newRow("100") << 100 << 100;
        QTest::newRow("above") << 150 << 100;
        QTest::newRow("below") << -5 << 0;
    }
    void progress() {
        QFETCH(int, percent);
        QFETCH(int, shown);
        w_->SetProgress(percent);
        QCOMPARE(w_->ProgressBar->value(), shown);
        QCOMPARE(w_->ProgressValueLabel->text(), QString::number(shown));
        // QRect::right() is x + width - 1, so + 1 gives the first pixel after the number and 4 is
        // the gap. A number label at x 100 and 20 wide puts the next label at 124, so that label
        // has to move whenever the number's width changes.
        QCOMPARE(w_->ProgressLabelps->x(), w_->ProgressValueLabel->geometry().right() + 1 + 4);
    }

    void busyDisablesButtonsAndBoxesOnly() {
        w_->EnableControls(false);
        for (QWidget* c : std::initializer_list<QWidget*>{w_->TntButton4, w_->Button1, w_->Button4,
                                                          w_->TntButton3, w_->Edit1, w_->Edit4}) {
            QVERIFY2(!c->isEnabled(), qPrintable(c->objectName()));
        }
        // The list, the menu entry and TntButton2 stay usable while busy. Since the menu entry is
        // not disabled, a flow started from the menu has to be turned away in its handler, which
        // menuStartsNoSecondFlowWhileBusy checks.
        QVERIFY(w_->TntListView1->isEnabled());
        QVERIFY(w_->Findcameras1->isEnabled());
        QVERIFY(w_->TntButton2->isEnabled());
        w_->EnableControls(true);
        QVERIFY(w_->TntButton4->isEnabled());
        QVERIFY(w_->Edit1->isEnabled());
    }

    // A flow started from the menu while another runs would clear or walk
    // the camera set under it and re-enable the controls when it ends.
    void menuStartsNoSecondFlowWhileBusy() {
        w_->EnableControls(false);
        w_->ShowInfo("busy");
        // The disabled Close button is the sign to watch: a second flow would enable the controls
        // again at its end. The unchanged status text shows that no flow reported anything either.
        for (QAction* item : {w_->Firmware1, w_->Hardware1, w_->Save1, w_->Load1}) {
            item->trigger();
            QVERIFY2(!w_->TntButton3->isEnabled(), qPrintable(item->objectName()));
            QCOMPARE(w_->StateLabel->text(), QString("busy"));
        }
        QVERIFY(record_->exceptions.isEmpty());
        w_->EnableControls(true);
    }

    void closingWhileIdleAsksNothing() {
        w_->show();
        QVERIFY(w_->close());
        QVERIFY(w_->Closing());
        QVERIFY(record_->questions.isEmpty());
    }

    void closingWhileBusyAsks_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("No") << false;
        QTest::newRow("Yes") << true;
    }
    void closingWhileBusyAsks() {
        QFETCH(bool, answer);
        w_->show();
        w_->EnableControls(false);
        // Queued before close() because the question is asked and answered inside that call.
        record_->answers.push_back(answer);
        // close() returns whether the window accepted the close event, so it equals the user's
        // answer. After No the window stays visible and Closing() is false again.
        QCOMPARE(w_->close(), answer);
        QCOMPARE(w_->isVisible(), !answer);
        QCOMPARE(w_->Closing(), answer);
        // The record keeps a question as caption, bar, text. Comparing the whole list also proves
        // that it was asked exactly once.
        QCOMPARE(record_->questions,
                 QStringList{"Close - " + w_->windowTitle() + "|Are you sure ?"});
    }

    void closeButton() {
        QTest::mouseClick(w_->TntButton3, Qt::LeftButton);
        // No exec() runs in this test, so the button is already disabled when the click returns.
        QVERIFY(!w_->TntButton3->isEnabled());
    }

    // The Close button while idle ends the program without a question. The
    // event loop runs as the program's does; a question left unanswered
    // ends it after a bound.
    void closeButtonWhileIdleAsksNothing() {
        w_->show();
        QVERIFY(CloseButtonEndsTheLoop());
        QVERIFY(record_->questions.isEmpty());
        QVERIFY(w_->Closing());
        QVERIFY(!w_->isVisible());
    }

    // No while a flow runs leaves everything as before the question: once
    // the flow ends, the Close button closes at once.
    void closeButtonWorksAgainAfterNo() {
        w_->show();
        w_->EnableControls(false);
        // No answer is queued here and close() still returns false, so an empty answer queue
        // counts as No.
        QVERIFY(!w_->close());
        QCOMPARE(record_->questions.size(), 1);
        QVERIFY(w_->isVisible());
        QVERIFY(!w_->Closing());
        w_->EnableControls(true);
        QVERIFY(w_->TntButton3->isEnabled());
        QVERIFY(CloseButtonEndsTheLoop());
        // Still the one question from the busy close; the second close came when the window was
        // idle and asked nothing.
        QCOMPARE(record_->questions.size(), 1);
        QVERIFY(w_->Closing());
    }

    void clearEmptiesTheMemo() {
        // The memo is read-only for typing, but setPlainText still fills it.
        w_->Memo->setPlainText("values");
        QTest::mouseClick(w_->Clear, Qt::LeftButton);
        QVERIFY(w_->Memo->toPlainText().isEmpty());
    }
};

QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
