// The History window's totals per run, its search over the results shown,
// and a run's export with each camera's model and times.
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AppSupport.h"
#include "app/HistoryWindow.h"
#include "record/Record.h"

namespace {

using kestrel::record::CameraEnd;
using kestrel::record::CameraFacts;
using kestrel::record::CameraStart;
using kestrel::record::Record;

// Each test writes runs and cameras through the record's own calls, then opens a History window on
// that record and compares its rows, or the exported file, with what was written. One Camera
// overload builds a camera's facts and the other stores them as a row of a run, so the two are
// nested in the calls below. The rows must be written before the window is built, because the
// tests read its lists straight after construction. Every test has a database of its own in a
// temporary directory.
CameraFacts Camera(const std::string& mac, const std::string& address, const std::string& model) {
    CameraFacts c;
    c.mac = mac;
    c.address = address;
    c.model = model;
    // The code goes with the text: it is 0 exactly when the model is empty, which stands for a
    // camera that was not identified.
    c.modelCode = model.empty() ? 0 : 7;
    return c;
}

// A camera's row in `run`; finished with `result` unless that is empty.
void Camera(Record& record, std::int64_t run, const CameraFacts& camera, const std::string& result,
            const std::string& message, const std::string& file = {}) {
    CameraStart start;
    start.camera = camera;
    // Without a file name the start keeps its default, so the row names no file.
    if (!file.empty()) {
        start.file = kestrel::record::FileFacts{file, 10, "ab"};
    }
    // The row's id comes from the start and is what the finish needs to find the same row again.
    const std::int64_t row = record.CameraStarted(run, start);
    // With an empty result the camera is started but never finished, which is how a test gets a
    // camera that is still running.
    if (!result.empty()) {
        CameraEnd end;
        end.result = result;
        end.message = message;
        record.CameraFinished(row, end);
    }
}

QTreeWidgetItem* RunRow(QTreeWidget& runs, std::int64_t id) {
    // Looks the run up by the id in column 0, so the tests need not know the order of the list.
    // Only the rows of the page on show are searched.
    for (int i = 0; i < runs.topLevelItemCount(); ++i) {
        if (runs.topLevelItem(i)->text(0).toLongLong() == id) {
            return runs.topLevelItem(i);
        }
    }
    // Null when the run is not on the page; the test checks for this before it reads the columns.
    return nullptr;
}

QStringList Shown(const QTreeWidget& results) {
    QStringList macs;
    for (int i = 0; i < results.topLevelItemCount(); ++i) {
        // The search hides rows and does not remove them, so the item count alone says nothing
        // about what matched.
        if (!results.topLevelItem(i)->isHidden()) {
            macs << results.topLevelItem(i)->text(0);
        }
    }
    return macs;
}

std::vector<std::string> CsvLines(const QString& path) {
    std::ifstream in(path.toStdString());
    std::vector<std::string> lines;
    // Stops at 100 lines, so an export that is far too long cannot fill the memory. A file that
    // cannot be opened gives an empty list, which the caller's size check catches.
    for (std::string line; std::getline(in, line) && lines.size() < 100;) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

class HistoryTotalsTest : public QObject {
    Q_OBJECT

private slots:
    void eachRunShowsItsCamerasSuccessesAndFailures() {
        // Declared before the record and the window, so it is destroyed after them and the
        // directory is removed only once they are gone.
        QTemporaryDir dir;
        auto record = kestrel::record::OpenSqliteRecord((dir.path() + "/k.db").toStdString());
        // The 2 is the number of cameras at once, which column 8 must show further down.
        const std::int64_t upgrade = record->BeginRun({"firmware", 2, "bench-7", "tech", 1});
        // The six cameras cover the ways a row can count: one success, three failures (an error, a
        // camera not started, and a skipped one whose message is "stopped"), one skipped for its
        // model and one still running. That gives 6, 1 and 3, so the last two numbers need not add
        // up to the first.
        Camera(*record, upgrade, Camera("02-00-00-0B-C2-10", "10.0.0.10", "KS7000"), "success",
               "firmware 20 installed");
        Camera(*record, upgrade, Camera("02-00-00-0B-C2-11", "10.0.0.11", "KS7000"), "error",
               "camera does not answer: timeout");
        Camera(*record, upgrade, Camera("02-00-00-0B-C2-12", "10.0.0.12", ""),
               "not started (stopped)", "stopped");
        Camera(*record, upgrade, Camera("02-00-00-0B-C2-13", "10.0.0.13", ""),
               "skipped (other model)", "other model");
        // Written by an earlier version: a camera never begun, its reason in the message.
        Camera(*record, upgrade, Camera("02-00-00-0B-C2-14", "10.0.0.14", ""), "skipped",
               "stopped");
        Camera(*record, upgrade, Camera("02-00-00-0B-C2-15", "10.0.0.15", ""), "", "");
        record->EndRun(upgrade, kestrel::record::RunEnd::Stopped);
        const std::int64_t save = record->BeginRun({"state save", 1, "bench-7", "tech", 1});
        Camera(*record, save, Camera("02-00-00-0B-C2-10", "10.0.0.10", "KS7000"), "success",
               "saved");
        record->EndRun(save, kestrel::record::RunEnd::Finished);
        // A run without cameras must show zeros in its totals, not blank cells.
        const std::int64_t empty = record->BeginRun({"identify", 1, "bench-7", "tech", 1});
        record->EndRun(empty, kestrel::record::RunEnd::Finished);

        std::optional<QString> answer;
        QStringList filters;
        apptest::ChosenFile files(&answer, &filters);
        HistoryWindow history(*record, files);
        QTreeWidget& runs = *history.RunList;
        QCOMPARE(runs.headerItem()->text(5), QString("Cameras"));
        QCOMPARE(runs.headerItem()->text(6), QString("Succeeded"));
        QCOMPARE(runs.headerItem()->text(7), QString("Failed"));
        struct Case {
            std::int64_t run;
            const char* cameras;
            const char* succeeded;
            const char* failed;
        };
        // The running camera counts among the cameras only; the one left
        // out for its model neither succeeded nor failed.
        for (const Case& c : {Case{upgrade, "6", "1", "3"}, Case{save, "1", "1", "0"},
                              Case{empty, "0", "0", "0"}}) {
            // Looked up by id because the runs are listed newest first, not in the order of the
            // cases.
            QTreeWidgetItem* row = RunRow(runs, c.run);
            QVERIFY(row != nullptr);
            QCOMPARE(row->text(5), QString(c.cameras));
            QCOMPARE(row->text(6), QString(c.succeeded));
            QCOMPARE(row->text(7), QString(c.failed));
        }
        // The columns after the totals keep their contents.
        QCOMPARE(RunRow(runs, upgrade)->text(4), QString("stopped"));
        QCOMPARE(RunRow(runs, upgrade)->text(8), QString("2"));
        QCOMPARE(RunRow(runs, upgrade)->text(9), QString("bench-7"));
    }

    void theSearchBoxFiltersTheResultsShown() {
        QTemporaryDir dir;
        auto record = kestrel::record::OpenSqliteRecord((dir.path() + "/k.db").toStdString());
        const std::int64_t run = record->BeginRun({"firmware", 1, "bench-7", "tech", 1});
        Camera(*record, run, Camera("02-00-00-0B-C2-10", "10.0.0.10", "KS7000"), "success",
               "firmware 20 installed", "/srv/fw/KS7000_fw20.bin");
        // This address alone has a 7 in its third part, so typing "10.0.7." can match one camera
        // only.
        Camera(*record, run, Camera("02-00-00-0B-C2-11", "10.0.7.11", "KS7000"), "error",
               "camera does not answer: timeout", "/srv/fw/KS7000_fw20.bin");
        Camera(*record, run, Camera("02-00-00-0B-C2-22", "10.0.0.22", "KS7100"), "success",
               "firmware 21 installed", "/srv/fw/KS7100_fw21.bin");
        record->EndRun(run, kestrel::record::RunEnd::Finished);

        std::optional<QString> answer;
        QStringList filters;
        apptest::ChosenFile files(&answer, &filters);
        HistoryWindow history(*record, files);
        QTreeWidget& results = *history.ResultList;
        QCOMPARE(results.topLevelItemCount(), 3);
        const QStringList all{"02-00-00-0B-C2-10", "02-00-00-0B-C2-11", "02-00-00-0B-C2-22"};
        struct Case {
            const char* typed;
            QStringList shown;
        };
        // The cases run in order on one window. The last one clears the box after a search that
        // matched nothing, which shows that hidden rows come back. The spaces around "installed"
        // must be trimmed: no message has two spaces before the word or one after it.
        const std::vector<Case> cases{
            {"", all},
            {"0b-c2-22", {"02-00-00-0B-C2-22"}},                          // MAC, any case
            {"02:00:00:0b:c2:11", {"02-00-00-0B-C2-11"}},                 // MAC with colons
            {"10.0.7.", {"02-00-00-0B-C2-11"}},                           // address
            {"TIMEOUT", {"02-00-00-0B-C2-11"}},                           // message
            {"KS7000_fw20", {"02-00-00-0B-C2-10", "02-00-00-0B-C2-11"}},  // file
            {"  installed ", {"02-00-00-0B-C2-10", "02-00-00-0B-C2-22"}},
            {"nothing like it", {}},
            {"", all},
        };
        for (const Case& c : cases) {
            // Select all and delete first, or the new text would be added to that of the case
            // before. Real key events are used so that the box reacts as it does to a user.
            QTest::keyClick(history.SearchBox, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(history.SearchBox, Qt::Key_Delete);
            QTest::keyClicks(history.SearchBox, c.typed);
            QCOMPARE(Shown(results), c.shown);
        }
        // A page shown again keeps the search.
        QTest::keyClicks(history.SearchBox, "KS7100");
        // The box was left empty by the last case, so it now holds just "KS7100". Showing the run
        // again fills the list anew: three rows are there, and two of them must be hidden again.
        history.ShowRun(run);
        QCOMPARE(results.topLevelItemCount(), 3);
        QCOMPARE(Shown(results), QStringList{"02-00-00-0B-C2-22"});
    }

    void theExportCarriesEachCamerasModelAndTimes() {
        QTemporaryDir dir;
        auto record = kestrel::record::OpenSqliteRecord((dir.path() + "/k.db").toStdString());
        const std::int64_t run = record->BeginRun({"firmware", 1, "bench-7", "tech", 1});
        Camera(*record, run, Camera("02-00-00-0B-C2-10", "10.0.0.10", "KS7000"), "success",
               "firmware 20 installed");
        Camera(*record, run, Camera("", "10.0.0.99", ""), "error", "camera does not answer");
        record->EndRun(run, kestrel::record::RunEnd::Finished);
        // The times are set by the record when a row is written, so the test reads them back to
        // know what to expect. The size check guards the use of rows[0] and rows[1] below.
        const auto rows = record->Results({});
        QCOMPARE(rows.size(), std::size_t{2});

        std::optional<QString> answer = dir.path() + "/run.csv";
        QStringList filters;
        apptest::ChosenFile files(&answer, &filters);
        HistoryWindow history(*record, files);
        QCOMPARE(history.ResultList->headerItem()->text(8), QString("Model"));
        QCOMPARE(history.ResultList->topLevelItem(0)->text(8), QString("KS7000"));
        QCOMPARE(history.ResultList->topLevelItem(0)->text(9),
                 QString::fromStdString(rows[0].started));
        QCOMPARE(history.ResultList->topLevelItem(0)->text(10),
                 QString::fromStdString(rows[0].ended));
        QVERIFY(history.ExportRun());
        const auto lines = CsvLines(*answer);
        // The header and one line for each of the two cameras.
        QCOMPARE(lines.size(), std::size_t{3});
        // The whole header is compared, so a column that is added, renamed or moved fails here.
        // The model and the two times come last, which the checks on the line ends below rely on.
        QCOMPARE(lines[0],
                 std::string("run,kind,started,ended,ending,workstation,user,mac,ip,result,message,"
                             "file,file_size,file_sha256,version_before,version_after,confirmed,"
                             "total,next_may_have_landed,model,camera_started,camera_ended"));
        // Empty times would shrink the expected ending to bare commas, and the comparison would no
        // longer prove that the times are exported.
        QVERIFY(!rows[0].started.empty() && !rows[0].ended.empty());
        const std::string known = ",KS7000," + rows[0].started + "," + rows[0].ended;
        // Compares only the end of the line. The length is tested first because the subtraction is
        // unsigned and would wrap around on a line shorter than the expected ending.
        QVERIFY2(lines[1].size() > known.size() &&
                     lines[1].compare(lines[1].size() - known.size(), known.size(), known) == 0,
                 lines[1].c_str());
        // A camera the inventory never identified has no model.
        const std::string unknown = ",," + rows[1].started + "," + rows[1].ended;
        // Of the two leading commas, the first ends the column before the model and the second
        // ends the empty model itself.
        QVERIFY2(
            lines[2].size() > unknown.size() &&
                lines[2].compare(lines[2].size() - unknown.size(), unknown.size(), unknown) == 0,
            lines[2].c_str());
    }
};

QTEST_MAIN(HistoryTotalsTest)
#include "HistoryTotalsTest.moc"
