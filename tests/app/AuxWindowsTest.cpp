// The version window and the warning window.
#include <QFontMetrics>
#include <QLabel>
#include <QTimer>
#include <QtTest>

#include "AppSupport.h"
#include "app/TTntForm2.h"
#include "foundation/StreamMemory.h"
#include "settings/Producer.h"
#include "settings/VersionBlock.h"

using namespace apptest;

namespace {

// Builds version blocks in memory and checks how the version window and the warning window present
// themselves, alone and when the main window opens them. The main window reaches both through the
// global pointers FormVersion and TntForm2, so a test points these to its own local window before
// the call and sets them back to null before that window is destroyed.
std::vector<unsigned char> BlockWithVersion(std::uint16_t a, std::uint16_t b, std::uint16_t c,
                                            std::uint16_t d) {
    const auto fixed = VersionFixedValue(a, b, c, d);
    const auto translation = VersionTranslationValue(0x0409, 0xfde9);
    // The key under StringFileInfo repeats the two translation values as hex digits, 0409 and
    // fde9; change them together.
    const VersionBlockEntry entries[] = {
        {"\\", AsBytes(fixed)},
        {"\\VarFileInfo\\Translation", AsBytes(translation)},
        {"\\StringFileInfo\\0409fde9\\CompanyName", "Kelvane Sorent"},
    };
    return EncodeVersionBlock(entries);
}

}  // namespace

class AuxWindowsTest : public QObject {
    Q_OBJECT

private slots:
    // As the program's main does.
    void initTestCase() { InstallStreamMemory(); }
    void versionWindowShowsTheFileVersion() {
        TFormVersion window(Producer::FromBlock(BlockWithVersion(2, 0, 5, 17)));
        QCOMPARE(window.Label1->text(), QString("2.0.5.17"));
        QCOMPARE(window.TntLabel1->text(), QString("Version"));
        QCOMPARE(window.windowTitle(), QString("Version"));
        QCOMPARE(window.size(), QSize(276, 153));
    }

    void versionWindowWithoutABlock() {
        // With an empty block there is no version to show, and the label reads "Version Value".
        TFormVersion window(Producer::FromBlock({}));
        QCOMPARE(window.Label1->text(), QString("Version Value"));
    }

    void aboutShowsTheVersionWindowModally() {
        ConfigHome home;
        // Declared after home and before window, so on return the version window goes first, then
        // the main window, and the settings directory last.
        TTntForm1 w(Services(std::make_shared<Record>()));
        TFormVersion window(Producer::FromBlock(BlockWithVersion(1, 2, 3, 4)), &w);
        FormVersion = &window;
        bool shown = false;
        // About1Click blocks in the modal loop, so the check is queued beforehand and runs inside
        // that loop. accept() then ends the loop; without it the test would hang. If the timer
        // never fires during the call, shown stays false and the test fails.
        QTimer::singleShot(0, &window, [&] {
            shown = window.isVisible() && window.isModal();
            window.accept();
        });
        w.About1Click();
        FormVersion = nullptr;
        QVERIFY(shown);
    }

    void warningWindowFollowsTheMainWindow() {
        ConfigHome home;
        TTntForm1 w(Services(std::make_shared<Record>()));
        TTntForm2 warning;
        TntForm2 = &warning;
        QCOMPARE(warning.windowTitle(), QString("Warning"));
        QCOMPARE(warning.size(), QSize(321, 40));
        w.move(100, 120);
        w.show();
        // Positions are compared only once the window is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        w.ShowWarning("Do not switch the camera off.");
        QVERIFY(warning.isVisible());
        // The offset is taken from the main window's position: at (100, 120) the warning stands at
        // (108, 128).
        QCOMPARE(warning.pos(), w.pos() + QPoint(8, 8));
        QCOMPARE(warning.windowTitle(), w.windowTitle() + " - WARNING");
        QCOMPARE(warning.TntPanel1->text(), QString("Do not switch the camera off."));
        QFontMetrics metrics(warning.font());
        // The width follows the text: its advance in the window's own font plus 16 pixels.
        QCOMPARE(warning.width(), metrics.horizontalAdvance("Do not switch the camera off.") + 16);

        // A second text while shown: new text and width, same place.
        const QPoint place = warning.pos();
        // Moving the main window while the warning is visible must not drag it along; place still
        // holds the position from the first call.
        w.move(300, 220);
        w.ShowWarning("Applying the new image, please wait a few minutes.");
        QCOMPARE(warning.pos(), place);
        QCOMPARE(
            warning.width(),
            metrics.horizontalAdvance("Applying the new image, please wait a few minutes.") + 16);

        // An empty text hides the window and clears the panel, so the next text counts as a new
        // showing and takes its position afresh.
        w.ShowWarning("");
        QVERIFY(!warning.isVisible());
        QVERIFY(warning.TntPanel1->text().isEmpty());

        // Shown again after the main window moved: beside its new place.
        w.ShowWarning("Again");
        QCOMPARE(warning.pos(), w.pos() + QPoint(8, 8));
        TntForm2 = nullptr;
    }
};

QTEST_MAIN(AuxWindowsTest)
#include "AuxWindowsTest.moc"
