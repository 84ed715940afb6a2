// The record of a team in PostgreSQL, against a real server of the test's
// own: the same rows as the local record, two writers at once, and URLs and
// servers it must refuse. Needs root to run the server as another user.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "record/DatabaseUrl.h"
#include "record/Record.h"
#include "tests/record/HostileText.h"
#include "tests/support/PostgresServer.h"

using namespace kestrel::record;

namespace {

CameraFacts Camera(const std::string& mac, unsigned version) {
    CameraFacts c;
    c.mac = mac;
    c.address = "10.0.0.5";
    c.modelCode = 7024;
    c.model = "KS7024";
    c.version = version;
    return c;
}

CameraStart At(CameraFacts camera) {
    CameraStart start;
    start.camera = std::move(camera);
    return start;
}

bool NeverAlive(long) {
    return false;
}

class PgRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PostgresServer::Available()) {
            GTEST_SKIP() << "needs root and the PostgreSQL server";
        }
        server_ = std::make_unique<PostgresServer>();
    }

    std::unique_ptr<PostgresServer> server_;
};

}  // namespace

TEST_F(PgRecordTest, KeepsRunsCamerasAndInterruptedRunsAsTheLocalRecordDoes) {
    {
        auto record = OpenRecord(server_->Url());
        const std::int64_t run = record->BeginRun({"firmware", 16, "site-a", "tech", 4242});
        CameraStart start = At(Camera("02-00-00-0B-C2-10", 62100));
        start.file = FileFacts{"/fw/KS7024/fwupdate.txt", 600, std::string(64, 'a')};
        start.versionBefore = 62100;
        CameraEnd end;
        end.result = "error";
        end.message = "Camera in an unknown state";
        end.confirmed = 120;
        end.total = 120;
        record->CameraFinished(record->CameraStarted(run, start), end);
        record->CameraStarted(run, At(Camera("02-00-00-0B-C2-20", 62100)));
    }
    // A second connection: the schema is there already, the rows too.
    auto record = OpenRecord(server_->Url());
    EXPECT_EQ(record->MarkInterrupted("site-a", &NeverAlive), 1);
    const auto runs = record->Runs({});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].ending, "interrupted");
    EXPECT_EQ(runs[0].camerasAtOnce, 16u);
    const auto results = record->Results({});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].message, "Camera in an unknown state");
    EXPECT_EQ(results[0].fileSize, 600u);
    EXPECT_EQ(results[0].confirmed, 120u);
    EXPECT_EQ(results[0].versionBefore, 62100u);
    EXPECT_EQ(results[1].result, "interrupted");
    HistoryFilter one;
    one.mac = "02-00-00-0B-C2-20";
    EXPECT_EQ(record->Results(one).size(), 1u);
    EXPECT_EQ(record->Cameras().size(), 2u);
    EXPECT_EQ(record->LastResults().size(), 2u);
}

// Two workstations writing at once: every result there exactly once.
TEST_F(PgRecordTest, TwoWritersAtOnceLoseNothing) {
    constexpr int kCameras = 40;
    const auto write = [&](const std::string& site) {
        auto record = OpenRecord(server_->Url());
        const std::int64_t run = record->BeginRun({"firmware", 8, site, "tech", 1});
        for (int i = 0; i < kCameras; ++i) {
            CameraEnd ok;
            ok.result = "success";
            ok.after = Camera(site + "-" + std::to_string(i), 62400);
            record->CameraFinished(
                record->CameraStarted(run, At(Camera(site + "-" + std::to_string(i), 62100))), ok);
        }
        record->EndRun(run, RunEnd::Finished);
    };
    std::thread a(write, "a");
    std::thread b(write, "b");
    a.join();
    b.join();
    auto record = OpenRecord(server_->Url());
    const auto results = record->Results({});
    ASSERT_EQ(results.size(), 2u * kCameras);
    std::vector<std::string> keys;
    for (const auto& r : results) {
        EXPECT_EQ(r.result, "success");
        keys.push_back(r.cameraKey);
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
    EXPECT_EQ(record->Cameras().size(), 2u * kCameras);
}

TEST_F(PgRecordTest, TablesOfAnotherProgramAreLeftAlone) {
    PGconn* c = PQconnectdb(server_->Url().c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK);
    PQclear(PQexec(c, "CREATE TABLE runs (x INTEGER)"));
    try {
        OpenRecord(server_->Url());
        ADD_FAILURE() << "opened";
    } catch (const RecordError& e) {
        EXPECT_NE(e.message().find("another program"), std::string::npos) << e.message();
    }
    PGresult* r = PQexec(c, "SELECT to_regclass('kestrel_schema') IS NULL");
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "t");
    PQclear(r);
    PQfinish(c);
}

namespace {

void Exec(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
}

}  // namespace

// Kestrel makes no trigger or rule: one someone added to its tables is
// refused; what others keep in the same database is theirs.
TEST_F(PgRecordTest, TriggersOrRulesOthersAddedToItsTablesAreRefused) {
    { OpenRecord(server_->Url())->BeginRun({"firmware", 1, "site-a", "tech", 1}); }
    PGconn* c = PQconnectdb(server_->Url().c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK);
    Exec(c,
         "CREATE FUNCTION noop() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$");
    // Another program's table with its own trigger: none of Kestrel's business.
    Exec(c, "CREATE TABLE notes (x INTEGER)");
    Exec(c,
         "CREATE TRIGGER notes_kept BEFORE INSERT ON notes FOR EACH ROW EXECUTE FUNCTION noop()");
    Exec(c, "CREATE VIEW notes_view AS SELECT * FROM notes");
    EXPECT_EQ(OpenRecord(server_->Url())->Runs({}).size(), 1u);

    struct Case {
        const char* name;
        const char* add;
        const char* drop;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"trigger on results",
         "CREATE TRIGGER spy BEFORE INSERT ON results FOR EACH ROW EXECUTE FUNCTION noop()",
         "DROP TRIGGER spy ON results", "holds the trigger \"spy on results\""},
        {"rule on runs", "CREATE RULE quiet AS ON UPDATE TO runs DO INSTEAD NOTHING",
         "DROP RULE quiet ON runs", "holds the rule \"quiet on runs\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Exec(c, k.add);
        try {
            OpenRecord(server_->Url());
            ADD_FAILURE() << "opened";
        } catch (const RecordError& e) {
            EXPECT_NE(e.message().find(k.says), std::string::npos) << e.message();
            EXPECT_NE(e.message().find("which Kestrel did not make"), std::string::npos)
                << e.message();
        }
        Exec(c, k.drop);
    }
    // The foreign key's own triggers are the server's, not someone else's.
    EXPECT_EQ(OpenRecord(server_->Url())->Runs({}).size(), 1u);
    PQfinish(c);
}

// History's rows are handed over as the server sends them: at the first row
// the server is still at work on the statement, with megabytes to send that
// no socket buffer holds.
TEST_F(PgRecordTest, ResultsAreHandedOverWhileTheServerStillSendsThem) {
    { OpenRecord(server_->Url())->BeginRun({"firmware", 1, "site-a", "tech", 1}); }
    PGconn* c = PQconnectdb(server_->Url().c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK);
    constexpr int kRows = 8000;
    Exec(c,
         "INSERT INTO results (run_id, camera_key, address, started, result, message)"
         " SELECT (SELECT MIN(id) FROM runs), 'k' || n, '10.0.0.5', '2026-12-16T00:00:00Z',"
         " 'success', repeat('m', 1000) FROM generate_series(1, " +
             std::to_string(kRows) + ") AS n");
    auto record = OpenRecord(server_->Url());
    int rows = 0;
    std::string stateAtFirst;
    record->EachResult({}, [&](const RunRow&, const ResultRow&) {
        if (rows++ == 0) {
            PGresult* r = PQexec(c,
                                 "SELECT state || ': ' || query FROM pg_stat_activity WHERE"
                                 " pid <> pg_backend_pid() AND backend_type = 'client backend'");
            for (int i = 0; i < PQntuples(r); ++i) {
                stateAtFirst += PQgetvalue(r, i, 0);
            }
            PQclear(r);
        }
    });
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(stateAtFirst.rfind("active: SELECT u.id", 0), 0u) << stateAtFirst;
    // Afterwards the connection serves the next statement.
    EXPECT_EQ(record->RunCount(), 1);
    PQfinish(c);
}

// The same rows and order as Results() gives, each with its run; pages of
// runs and of a run's results.
TEST_F(PgRecordTest, EachResultAndPagesGiveTheRowsOfTheRecord) {
    auto record = OpenRecord(server_->Url());
    for (int r = 0; r < 3; ++r) {
        const std::int64_t run = record->BeginRun({"firmware", 1, "site-a", "tech", 1});
        for (int i = 0; i < 4; ++i) {
            CameraEnd end;
            end.result = "success";
            end.message = "run " + std::to_string(r) + " camera " + std::to_string(i);
            record->CameraFinished(
                record->CameraStarted(
                    run, At(Camera("02-00-00-0B-C2-" + std::to_string(10 + i), 62100))),
                end);
        }
        record->EndRun(run, RunEnd::Finished);
    }
    const auto all = record->Results({});
    std::vector<std::int64_t> seen;
    record->EachResult({}, [&](const RunRow& run, const ResultRow& result) {
        EXPECT_EQ(run.id, result.runId);
        EXPECT_EQ(run.ending, "finished");
        seen.push_back(result.id);
    });
    ASSERT_EQ(seen.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(seen[i], all[i].id);
    }
    // A reader that gives up half-way leaves the connection usable.
    try {
        record->EachResult(
            {}, [](const RunRow&, const ResultRow&) { throw RecordError("the reader gave up"); });
        ADD_FAILURE() << "no row";
    } catch (const RecordError& e) {
        EXPECT_EQ(e.message(), "the reader gave up");
    }
    EXPECT_EQ(record->RunCount(), 3);
    const auto page = record->RunsBelow(0, 2);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_GT(page[0].id, page[1].id);
    EXPECT_EQ(record->RunsBelow(page[1].id, 10).size(), 1u);
    const auto results = record->ResultsAbove(page[1].id, 0, 3);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(record->ResultsAbove(page[1].id, results[2].id, 3).size(), 1u);
}

// A password belongs in ~/.pgpass or a service file; a URL with one is
// refused before any connection.
TEST(PgRecordUrls, APasswordInTheUrlIsRefused) {
    for (const std::string url :
         {"postgresql://kestrel:secret@db.example/record", "postgres://kestrel:@db.example/record",
          "postgresql://db.example/record?password=secret",
          "postgresql:///record?host=/run&password=x",
          "postgresql://u@db.example/record?pass%77ord=secret",
          "postgresql://u@db.example/record?%70assword=",
          "postgresql://u@db.example/record?sslmode=disable&%70%61%73%73%77%6f%72%64=x",
          "postgresql://u@db.example/record?PassWord=x",
          "postgresql://u@db.example/?dbname=host%3Dh%20password%3Dx",
          "postgresql://u@db.example/host%3Dh%20password%20%3D%20x",
          "postgresql://u@db.example/?dbname=postgresql%3A%2F%2Fu%3As%40h%2Fdb"}) {
        SCOPED_TRACE(url);
        try {
            OpenRecord(url);
            ADD_FAILURE() << "accepted";
        } catch (const RecordError& e) {
            EXPECT_NE(e.message().find("~/.pgpass"), std::string::npos) << e.message();
        }
    }
}

// What only looks like a password is none: a user whose name holds an encoded
// ':', a password file, a key that merely contains the word.
TEST(PgRecordUrls, OnlyARealPasswordIsRefused) {
    const struct {
        std::string url;
        bool password;
    } cases[] = {
        {"postgresql://u%3Ab@db.example/record", false},
        {"postgresql://u@db.example/record?passfile=/home/u/.pgpass", false},
        {"postgresql://u@db.example/record?application_name=password", false},
        {"postgresql://u@db.example/password", false},
        {"postgresql://u@db.example/record?mypassword=x", false},
        {"postgresql://[::1]:5432/record", false},
        {"postgresql://u:@[::1]/record", true},
        {"postgresql://u@db.example/record?pass%2577ord=x", false},  // decoded once: "pass%77ord"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(DatabaseUrlCarriesPassword(c.url), c.password);
    }
}

// Bytes PostgreSQL refuses (not UTF-8, NUL) are stored as U+FFFD; the row stays.
TEST_F(PgRecordTest, StoresOutsideTextItRefusesAsReplacementAndLosesNoRow) {
    auto record = OpenRecord(server_->Url());
    hostile::WriteAndReadBack(*record, false);
}

TEST(PgRecordUrls, AnUnreachableServerIsAClearError) {
    try {
        OpenRecord("postgresql:///record?host=/nonexistent-kestrel-socket-dir&user=kestrel");
        ADD_FAILURE() << "connected";
    } catch (const RecordError& e) {
        EXPECT_EQ(e.message().rfind("cannot reach the record database: ", 0), 0u) << e.message();
    }
    EXPECT_TRUE(IsDatabaseUrl("postgres://h/d"));
    EXPECT_FALSE(IsDatabaseUrl("/home/tech/kestrel.db"));
}
