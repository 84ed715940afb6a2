// The History window over a record larger than a page: runs and a run's
// results a page at a time, and a run's export with every row.
#include <sqlite3.h>

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <fstream>
#include <optional>
#include <string>

#include "AppSupport.h"
#include "app/HistoryWindow.h"
#include "record/Record.h"

namespace {

// Fills a record with plain SQL, opens the History window on it and walks both lists with their
// paging buttons, checking row counts, first rows and which buttons are enabled. The window shows
// 200 runs and 500 results at a time, so 450 runs and 1100 results each make two full pages and a
// short third one. The clicks build on one another: each check depends on the pages turned before
// it.
constexpr int kRuns = 450;
constexpr int kResults = 1100;  // of the newest run

// Many rows at once with a connection of the test's own.
void Execute(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases the message. The result is checked only after the close,
    // so a failed statement leaves no connection open.
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    QVERIFY2(rc == SQLITE_OK, text.c_str());
}

std::int64_t FirstId(const QTreeWidget& list) {
    // Column 0 holds the run's id. The list must have a row, since topLevelItem(0) is null on an
    // empty one.
    return list.topLevelItem(0)->text(0).toLongLong();
}

}  // namespace

class HistoryPagingTest : public QObject {
    Q_OBJECT

private slots:
    void runsAndResultsComeAPageAtATime() {
        QTemporaryDir dir;
        const std::string path = (dir.path() + "/k.db").toStdString();
        auto record = kestrel::record::OpenSqliteRecord(path);
        // The record is opened first because these inserts need its tables. Each recursive query
        // counts from 1 to its limit and gives one row per number. The runs go in before the
        // results, so MAX(id) is run 450 and all 1100 results belong to it.
        Execute(path,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(kRuns) +
                    ") INSERT INTO runs (kind, started, ended, ending, cameras_at_once,"
                    " workstation, user_name, pid) SELECT 'firmware', '2026-12-16T00:00:00.000Z',"
                    " '2026-12-16T00:01:00.000Z', 'finished', 1, 'bench-7', 'tech', 1 FROM n;"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(kResults) +
                    ") INSERT INTO results (run_id, camera_key, address, started, result, message)"
                    " SELECT (SELECT MAX(id) FROM runs), 'k' || i, '10.0.0.5',"
                    " '2026-12-16T00:00:00.000Z', 'success', 'camera ' || i FROM n;");

        std::optional<QString> answer;
        QStringList filters;
        apptest::ChosenFile files(&answer, &filters);
        HistoryWindow history(*record, files);
        QTreeWidget& runs = *history.RunList;
        QTreeWidget& results = *history.ResultList;

        // Newest first, one page.
        QCOMPARE(runs.topLevelItemCount(), 200);
        QCOMPARE(FirstId(runs), std::int64_t{kRuns});
        QCOMPARE(history.Note->text(), QString("runs 1 to 200 of 450"));
        QVERIFY(history.OlderRunsButton->isEnabled());
        QVERIFY(!history.NewerRunsButton->isEnabled());
        // The newest run's results, one page.
        QCOMPARE(results.topLevelItemCount(), 500);
        QCOMPARE(results.topLevelItem(0)->text(3), QString("camera 1"));
        QVERIFY(history.LaterResultsButton->isEnabled());
        QVERIFY(!history.EarlierResultsButton->isEnabled());

        history.LaterResultsButton->click();
        QCOMPARE(results.topLevelItem(0)->text(3), QString("camera 501"));
        history.LaterResultsButton->click();
        // 1100 - 2 * 500 leaves 100 rows, so index 99 is camera 1100.
        QCOMPARE(results.topLevelItemCount(), 100);
        QCOMPARE(results.topLevelItem(99)->text(3), QString("camera 1100"));
        QVERIFY(!history.LaterResultsButton->isEnabled());
        history.EarlierResultsButton->click();
        QCOMPARE(results.topLevelItem(0)->text(3), QString("camera 501"));

        // The whole run goes out, not a page of it.
        const QString csv = dir.path() + "/run.csv";
        // The dialog was given the address of this variable, so a path set now still reaches it.
        // The second page of results is on show at this point.
        answer = csv;
        QVERIFY(history.ExportRun());
        std::ifstream in(csv.toStdString());
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        // One line per result and one for the header, 1101 in all.
        QCOMPARE(lines, kResults + 1);

        history.OlderRunsButton->click();
        // The second page starts at run 450 - 200 = 250.
        QCOMPARE(FirstId(runs), std::int64_t{kRuns - 200});
        QCOMPARE(history.Note->text(), QString("runs 201 to 400 of 450"));
        QVERIFY(history.NewerRunsButton->isEnabled());
        history.OlderRunsButton->click();
        // 450 - 400 leaves runs 50 down to 1.
        QCOMPARE(runs.topLevelItemCount(), 50);
        QCOMPARE(runs.topLevelItem(49)->text(0), QString("1"));
        QVERIFY(!history.OlderRunsButton->isEnabled());
        // An older run has no results: an empty page, nothing later.
        QCOMPARE(results.topLevelItemCount(), 0);
        QVERIFY(!history.LaterResultsButton->isEnabled());
        history.NewerRunsButton->click();
        QCOMPARE(FirstId(runs), std::int64_t{kRuns - 200});
        history.NewerRunsButton->click();
        QCOMPARE(FirstId(runs), std::int64_t{kRuns});
        QVERIFY(!history.NewerRunsButton->isEnabled());
    }
};

QTEST_MAIN(HistoryPagingTest)
#include "HistoryPagingTest.moc"
