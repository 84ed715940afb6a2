// A hostile camera's text in the window: its web server answers the firmware
// keep-alive with markup, terminal controls and bytes that are no UTF-8. The
// list's tooltips, the status line, the warning and the History window show
// it as text and never draw it. The camera sits on a loopback address.

#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTreeWidget>
#include <QtTest>
#include <chrono>
#include <fstream>
#include <optional>

#include "AppSupport.h"
#include "LoopbackSite.h"
#include "app/HistoryWindow.h"
#include "app/TTntForm2.h"
#include "foundation/StreamMemory.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"

using namespace apptest;
using namespace std::chrono_literals;
using kestrel::sim::CameraConfig;

namespace {

const std::string kReason =
    "\x1b]2;TITLE\a\x1b[31;1mRED <img src=\"file:///etc/passwd\"> <b>bold</b> "
    "<a href=\"http://x\">link</a> \xff\xfe\rX";

CameraConfig HostileCamera(int host, std::uint16_t port) {
    CameraConfig c = vcam::CameraBuilder::Loopback(LoopbackAddress(host).toStdString(), port)
                         .Web(0)
                         .MacEnding(static_cast<std::uint8_t>(0x40 + host))
                         .Model(7010)
                         .Version(62100);  // needs the keep-alive
    c.httpStatus = 500;
    c.httpReason = kReason;
    // Each word's answer is held back: the upgrade lasts past a keep-alive.
    c.misbehaviour.delay = 1.0;
    c.misbehaviour.delayTime = 10ms;
    return c;
}

// A tooltip as Qt shows it: rich text when it looks like it. Drawn, it must
// be the camera's letters, with no image, no bold and no link.
void CheckToolTip(const QString& tip) {
    QVERIFY(!tip.isEmpty());
    QTextDocument shown;
    if (Qt::mightBeRichText(tip)) {
        shown.setHtml(tip);
    } else {
        shown.setPlainText(tip);
    }
    const QString text = shown.toPlainText();
    QVERIFY2(text.contains("<img src=\"file:///etc/passwd\"> <b>bold</b> <a href="),
             qPrintable(text));
    QVERIFY2(text.contains("\\x1b]2;TITLE\\x07\\x1b[31;1mRED"), qPrintable(text));
    QVERIFY2(text.contains("\\xff\\xfe\\x0dX"), qPrintable(text));
    QVERIFY(!text.contains(QChar(0x1b)));
    const QString html = shown.toHtml();
    QVERIFY2(
        !html.contains("<img") && !html.contains("<a href") && !html.contains("font-weight:700"),
        qPrintable(html));
}

}  // namespace

class OutsideTextWindowTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir files_;

private slots:
    void initTestCase() {
        InstallStreamMemory();
        QVERIFY(files_.isValid());
    }

    void aHostileCamerasTextIsNeverDrawn() {
        ConfigHome home;
        auto record = std::make_shared<Record>();
        const auto site = LoopbackSite::Open(1, HostileCamera);
        QVERIFY(site);
        std::optional<QString> answer;
        QStringList filters;
        TTntForm1::Services s = ChosenFileServices(record, site->Port(), &answer, &filters);
        s.httpPort = site->Camera(1).httpPort();
        s.clock = std::make_unique<SystemFlowClock>();
        auto runRecord =
            kestrel::record::OpenSqliteRecord((files_.path() + "/record.db").toStdString());
        s.record = std::shared_ptr<kestrel::record::Record>(std::move(runRecord));
        const auto kept = s.record;
        TTntForm1 w(std::move(s));
        QVERIFY(ListTyped(w, LoopbackAddress(1)));
        QCOMPARE(ListedCount(w), 1);

        const QString dir = files_.path() + "/KS7010";
        QDir().mkpath(dir);
        const QString path = dir + "/fwupdate <b>x<i>y\x1b]2;T\a.txt";
        {
            std::ofstream out(path.toStdString());
            for (int i = 0; i < 100; ++i) {
                out << "1234\n";
            }
        }
        answer = path;
        w.TickAllClick();
        w.Button1->click();
        QStringList statusLines;
        for (int i = 0; i < 60000 && w.RunActive(); ++i) {
            if (statusLines.isEmpty() || statusLines.back() != w.StateLabel->text()) {
                statusLines.append(w.StateLabel->text());
            }
            QTest::qWait(2);
        }
        QVERIFY(!w.RunActive());

        // Every label that may show a camera's or a file's text is plain.
        for (QLabel* label : {w.StateLabel, w.TntLabel1, w.CountLabel}) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        for (const QString& line : statusLines) {
            QVERIFY2(!line.contains(QChar(0x1b)) && !line.contains(QChar(0x07)), qPrintable(line));
        }

        const ListRow row = ShownRow(w, 0);
        QVERIFY2(row.text(CameraListModel::colResult) == "error",
                 qPrintable(statusLines.join("\n")));
        CheckToolTip(row.toolTip(CameraListModel::colResult));
        CheckToolTip(row.toolTip(CameraListModel::colMessage));
        if (QTest::currentTestFailed()) {
            return;
        }

        // The status line and the warning window with the camera's text.
        w.ShowError(std::string("HTTP/1.1 500 ") + kReason);
        QVERIFY(w.StateLabel->text().contains("<img src="));
        QVERIFY(!w.StateLabel->text().contains(QChar(0x1b)));
        TTntForm2 warning;
        QCOMPARE(warning.TntPanel1->textFormat(), Qt::PlainText);

        // The History window's message tooltip and its note.
        ChosenFile files(&answer, &filters);
        HistoryWindow history(*kept, files);
        QCOMPARE(history.Note->textFormat(), Qt::PlainText);
        QVERIFY(history.RunList->topLevelItemCount() >= 1);
        history.RunList->setCurrentItem(history.RunList->topLevelItem(0));
        QTreeWidgetItem* result = nullptr;
        for (int i = 0; i < history.ResultList->topLevelItemCount(); ++i) {
            if (history.ResultList->topLevelItem(i)->text(2) == "error") {
                result = history.ResultList->topLevelItem(i);
            }
        }
        QVERIFY(result);
        CheckToolTip(result->toolTip(3));
    }
};

QTEST_MAIN(OutsideTextWindowTest)
#include "OutsideTextWindowTest.moc"
