// The record in SQLite: its schema, a run written camera by camera, what a
// killed program leaves, and files it must refuse and leave alone.
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "record/Record.h"
#include "tests/record/HostileText.h"
#include "tests/support/TempDir.h"

using namespace kestrel::record;

namespace {

// Runs a statement on the file with a connection of the test's own.
std::string Query(const std::string& path, const std::string& sql) {
    // Gives each row as its columns joined by "|" and ended by a newline, so two counts of 120
    // read "120|120\n". A file that can't be opened gives an empty string, and an error of the
    // statement itself isn't reported either: callers see it only through a result that doesn't
    // match.
    sqlite3* db = nullptr;
    std::string out;
    // Without SQLITE_OPEN_CREATE a missing file stays missing, so a test that asks at the wrong
    // path can't make a new database there by accident.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, sql.c_str(),
            [](void* text, int columns, char** values, char**) {
                auto& s = *static_cast<std::string*>(text);
                for (int i = 0; i < columns; ++i) {
                    // SQLite hands a NULL column over as a null pointer, from which a std::string
                    // must not be built; it is spelled out as "NULL" instead.
                    s += (i != 0 ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
                }
                s += "\n";
                // Any other value would make sqlite3_exec stop before the next row.
                return 0;
            },
            &out, nullptr);
    }
    // Runs after a failed open too, because SQLite usually hands out a handle even then; closing a
    // null one does nothing.
    sqlite3_close_v2(db);
    return out;
}

// An empty mac stands for a camera known only by its address. The model and the proc and net
// numbers are the same for every camera, so tests tell cameras apart by mac, address and version.
CameraFacts Camera(const std::string& mac, const std::string& address, unsigned version) {
    CameraFacts c;
    c.mac = mac;
    c.address = address;
    c.modelCode = 7024;
    c.model = "KS7024";
    c.version = version;
    c.proc = 21;
    c.net = 22;
    return c;
}

// The workstation "bench-7" and the process id are what the interruption test relies on. getpid()
// is called here, so a run begun in a forked child carries the child's id, not the parent's.
RunStart NewRun(const std::string& kind) {
    return {kind, 16, "bench-7", "tech", static_cast<long>(getpid())};
}

// Fills in the camera alone, for tests that don't look at the file or at the other start values;
// those keep their defaults.
CameraStart At(CameraFacts camera) {
    CameraStart start;
    start.camera = std::move(camera);
    return start;
}

// Passed to MarkInterrupted as its question whether a process still lives. The id is ignored, so
// the answer doesn't depend on whether the system has given a dead child's number to a new
// process.
bool NeverAlive(long) {
    return false;
}
bool AlwaysAlive(long) {
    return true;
}

TEST(SqliteRecord, IsCreatedPrivateWithTheCurrentSchema) {
    // The temporary folder is empty, so opening has to make both "data" and "data/kestrel" before
    // it can make the file.
    TempDir dir("kestrel-record");
    const std::string path = dir.Path() + "/data/kestrel/kestrel.db";
    { auto record = OpenSqliteRecord(path); }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir.Path() + "/data/kestrel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Query(path, "PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");
    // WAL mode is stored in the database file, which is why the test's own connection sees it
    // although the record that set it is already closed.
    EXPECT_EQ(Query(path, "PRAGMA journal_mode"), "wal\n");
    // Opening again keeps what is there.
    {
        auto record = OpenSqliteRecord(path);
        // The record closes at the end of this block, so the count below is read back from the
        // file and not from an object still in memory.
        record->NoteCamera(Camera("02-00-00-0B-C2-10", "10.0.0.5", 62100));
    }
    auto record = OpenSqliteRecord(path);
    ASSERT_EQ(record->Cameras().size(), 1u);
}

// Walks one run of two cameras through the whole order of calls: BeginRun gives the run id,
// CameraStarted takes it and gives a row id, CameraFinished takes that row id, and EndRun closes
// the run. Everything is then read back through the same record.
TEST(SqliteRecord, KeepsARunCameraByCamera) {
    TempDir dir("kestrel-record");
    auto record = OpenSqliteRecord(dir.Path() + "/k.db");
    const std::int64_t run = record->BeginRun(NewRun("firmware"));
    CameraStart a{Camera("02-00-00-0B-C2-10", "10.0.0.5", 62100), FileFacts{"/fw/a.txt", 600, "ab"},
                  62100};
    CameraStart b{Camera("02-00-00-0B-C2-20", "10.0.0.6", 62100), std::nullopt, 62100};
    const std::int64_t ra = record->CameraStarted(run, a);
    const std::int64_t rb = record->CameraStarted(run, b);
    CameraEnd end;
    end.result = "error";
    end.message = "48 of 600 words confirmed, the 49th may have been written";
    end.confirmed = 48;
    end.total = 600;
    // With 48 words confirmed the 49th may have been written without an answer, so the count alone
    // doesn't tell the state of the camera; this flag must survive the round trip as well.
    end.nextMayHaveLanded = true;
    // The second camera finishes first. The results below still come with the first camera's row
    // in front, so their order doesn't follow the order of finishing.
    record->CameraFinished(rb, end);
    CameraEnd ok;
    ok.result = "success";
    ok.message = "Firmware upgrade successful";
    ok.versionAfter = 62500;
    // These facts carry version 62500 against 62100 at the start. They are what moves the
    // inventory entry on; the other camera ends without such facts and stays at 62100.
    ok.after = Camera("02-00-00-0B-C2-10", "10.0.0.5", 62500);
    record->CameraFinished(ra, ok);
    record->EndRun(run, RunEnd::Finished);

    const auto runs = record->Runs({});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].kind, "firmware");
    EXPECT_EQ(runs[0].ending, "finished");
    EXPECT_EQ(runs[0].camerasAtOnce, 16u);
    EXPECT_FALSE(runs[0].ended.empty());

    const auto results = record->Results({});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].mac, "02-00-00-0B-C2-10");
    EXPECT_EQ(results[0].result, "success");
    EXPECT_EQ(results[0].filePath, "/fw/a.txt");
    EXPECT_EQ(results[0].fileSize, 600u);
    EXPECT_EQ(results[0].versionBefore, 62100u);
    EXPECT_EQ(results[0].versionAfter, 62500u);
    EXPECT_EQ(results[1].message, end.message);
    EXPECT_EQ(results[1].confirmed, 48u);
    EXPECT_EQ(results[1].total, 600u);
    EXPECT_TRUE(results[1].nextMayHaveLanded);
    // No version was given for the failed camera, and it comes back as no value rather than as 0,
    // which could be taken for a version read from the camera.
    EXPECT_FALSE(results[1].versionAfter.has_value());

    // The inventory took the version the camera came back with.
    const auto cameras = record->Cameras();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].version, 62500u);
    EXPECT_EQ(cameras[1].version, 62100u);

    // Filters: one camera's results, runs since a time.
    HistoryFilter one;
    one.mac = "02-00-00-0B-C2-20";
    ASSERT_EQ(record->Results(one).size(), 1u);
    // The same filter works on runs as well: the run this camera took part in is found.
    EXPECT_EQ(record->Runs(one).size(), 1u);
    HistoryFilter later;
    later.since = "2999-01-01";
    EXPECT_TRUE(record->Runs(later).empty());
    EXPECT_TRUE(record->Results(later).empty());
}

// Puts four runs on one camera: a failed firmware run, a successful hardware run, a state save
// that never finishes and a finished identify run. Only the second may be given as the last
// result, though two rows are newer.
TEST(SqliteRecord, TheLastResultOfACameraIsItsLatestFinishedOne) {
    TempDir dir("kestrel-record");
    auto record = OpenSqliteRecord(dir.Path() + "/k.db");
    const CameraFacts cam = Camera("02-00-00-0B-C2-10", "10.0.0.5", 62100);
    CameraEnd failed;
    failed.result = "error";
    failed.message = "camera does not answer";
    // Read from the inside out: the run id from BeginRun goes into CameraStarted, and the row id
    // that gives goes into CameraFinished. These runs are never ended, so a last result doesn't
    // wait for EndRun.
    record->CameraFinished(record->CameraStarted(record->BeginRun(NewRun("firmware")), At(cam)),
                           failed);
    CameraEnd ok;
    ok.result = "success";
    record->CameraFinished(record->CameraStarted(record->BeginRun(NewRun("hardware")), At(cam)),
                           ok);
    // A camera at work has no result yet, and identifying a camera is no
    // result of it: the finished one stays the last.
    record->CameraStarted(record->BeginRun(NewRun("state save")), At(cam));
    // Ends with the failed result on purpose: if identifying counted, the last result would read
    // "error" and "identify" instead of "success" and "hardware".
    record->CameraFinished(record->CameraStarted(record->BeginRun(NewRun("identify")), At(cam)),
                           failed);
    const auto last = record->LastResults();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].result, "success");
    EXPECT_EQ(last[0].kind, "hardware");
}

TEST(SqliteRecord, ACameraKnownByAddressKeepsItsHistoryOnceItsMacIsKnown) {
    TempDir dir("kestrel-record");
    auto record = OpenSqliteRecord(dir.Path() + "/k.db");
    // The camera starts with no MAC, as when an operator gives just an address, so its row can't
    // be filed under a MAC yet.
    CameraFacts typed = Camera("", "10.0.0.9", 62100);
    CameraEnd ok;
    ok.result = "success";
    // The MAC is first learned here, when the camera finishes. The search by that MAC must then
    // find the row that was started without it, and the row's key must have become the MAC.
    ok.after = Camera("02-00-00-0B-C2-99", "10.0.0.9", 62100);
    record->CameraFinished(record->CameraStarted(record->BeginRun(NewRun("state save")), At(typed)),
                           ok);
    HistoryFilter byMac;
    byMac.mac = "02-00-00-0B-C2-99";
    const auto results = record->Results(byMac);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].cameraKey, "02-00-00-0B-C2-99");
}

// Each camera's row is committed when it finishes: a program killed in the
// middle of a run leaves the cameras done, and the next start marks the run
// and the camera in flight as interrupted.
TEST(SqliteRecord, AKilledRunKeepsWhatFinishedAndIsMarkedInterrupted) {
    TempDir dir("kestrel-record");
    const std::string path = dir.Path() + "/k.db";
    // Forked before the parent opens the record, because an SQLite connection must not be carried
    // across a fork. The parent opens its own once the child is dead.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto record = OpenSqliteRecord(path);
        const std::int64_t run = record->BeginRun(NewRun("firmware"));
        CameraEnd ok;
        ok.result = "success";
        record->CameraFinished(
            record->CameraStarted(run, At(Camera("02-00-00-0B-C2-10", "10.0.0.5", 1))), ok);
        record->CameraStarted(run, At(Camera("02-00-00-0B-C2-20", "10.0.0.6", 1)));
        // SIGKILL can't be caught, so no destructor runs, no EndRun is written and the database
        // isn't closed in order. The _exit below is reached only if the signal couldn't be raised,
        // and WIFSIGNALED in the parent then fails the test.
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto record = OpenSqliteRecord(path);
    // Another workstation's runs and a living process's are not touched.
    EXPECT_EQ(record->MarkInterrupted("other-host", &NeverAlive), 0);
    // The order of these calls matters. The first two must return 0 while the run is still open:
    // one has the wrong workstation, the other a living process. The third has both right and
    // marks the run, and the last call of the test finds nothing left to mark.
    EXPECT_EQ(record->MarkInterrupted("bench-7", &AlwaysAlive), 0);
    EXPECT_EQ(record->MarkInterrupted("bench-7", &NeverAlive), 1);
    const auto runs = record->Runs({});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].ending, "interrupted");
    const auto results = record->Results({});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].result, "success");
    // Only the row without an end is changed; the camera that finished before the kill keeps its
    // "success".
    EXPECT_EQ(results[1].result, "interrupted");
    EXPECT_EQ(record->MarkInterrupted("bench-7", &NeverAlive), 0);
}

// A window and a command-line run write one record at once.
TEST(SqliteRecord, TwoProgramsWriteAtOnce) {
    // The file is made once before the threads start, so both of them open an existing record and
    // the test is about writing, not about who creates the schema.
    TempDir dir("kestrel-record");
    const std::string path = dir.Path() + "/k.db";
    { OpenSqliteRecord(path); }
    constexpr int kCameras = 60;
    // Each thread opens a record of its own and shares none with the other, as two programs would.
    // The prefix goes into the camera names, a0 to a59 and b0 to b59, so no two rows have the same
    // camera.
    const auto write = [&](const std::string& prefix) {
        auto record = OpenSqliteRecord(path);
        const std::int64_t run = record->BeginRun(NewRun(prefix));
        for (int i = 0; i < kCameras; ++i) {
            CameraEnd ok;
            ok.result = "success";
            record->CameraFinished(
                record->CameraStarted(run, At(Camera(prefix + std::to_string(i), "10.0.0.1", 1))),
                ok);
        }
        record->EndRun(run, RunEnd::Finished);
    };
    std::thread a(write, "a");
    std::thread b(write, "b");
    a.join();
    b.join();
    // Expects "120|120\n": 120 successful rows show that no write was lost to a lock, and 120
    // distinct keys that none was filed under another camera.
    EXPECT_EQ(Query(path,
                    "SELECT COUNT(*), COUNT(DISTINCT camera_key) FROM results WHERE result ="
                    " 'success'"),
              std::to_string(2 * kCameras) + "|" + std::to_string(2 * kCameras) + "\n");
}

// Files that are no record of this program are refused with a message and
// left exactly as they were.
TEST(SqliteRecord, RefusesFilesItCannotUseAndLeavesThemAlone) {
    // The function make puts the unusable file in place, and says is the part of the message that
    // must name the reason.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"damaged",
         [](const std::string& path) {
             // These bytes lack the header every SQLite file with content starts with, so the file
             // can't be read as a database at all.
             WriteText(path, std::string(8192, '\x5a') + "not a database");
         },
         "damaged"},
        {"newer schema",
         [](const std::string& path) {
             { OpenSqliteRecord(path); }
             // user_version is where the record keeps its schema number, as the first test checks.
             // The tables are left as they were, so the number alone has to lead to the refusal.
             Query(path, "PRAGMA user_version = 99");
         },
         "newer Kestrel"},
        {"another database", [](const std::string& path) { Query(path, "CREATE TABLE notes (x)"); },
         "another database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kestrel-record");
        const std::string path = dir.Path() + "/k.db";
        // sqlite3_open_v2 makes a missing file: make it first where the case needs one.
        if (std::string(c.name) == "another database") {
            // Query opens without the create flag. Without this step its CREATE TABLE would do
            // nothing, and OpenSqliteRecord would find no file and make a good record instead of
            // refusing one.
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            sqlite3_close(db);
        }
        c.make(path);
        const std::string before = ReadText(path);
        try {
            OpenSqliteRecord(path);
            // ADD_FAILURE lets the loop go on to the other cases, where FAIL would leave the test
            // at once.
            ADD_FAILURE() << "opened";
        } catch (const RecordError& e) {
            EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
            EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
        }
        // Compared inside EXPECT_TRUE so that a difference doesn't print two whole database files,
        // as EXPECT_EQ would.
        EXPECT_TRUE(ReadText(path) == before) << "the file was changed";
    }
}

// Triggers and views are none of Kestrel's: one added by someone else would
// run on every write or stand in for a table. SQLite's own indexes are fine.
TEST(SqliteRecord, RefusesARecordWithTriggersOrViewsItDidNotMake) {
    struct Case {
        const char* name;
        const char* sql;
        const char* says;
    };
    // The second trigger sits on a table that isn't the record's and does nothing but a SELECT. It
    // is refused all the same, so neither the table nor the harmlessness of a trigger matters.
    const std::vector<Case> cases = {
        {"trigger on its results",
         "CREATE TRIGGER spy AFTER INSERT ON results BEGIN UPDATE runs SET kind = 'x'; END",
         "holds the trigger \"spy\", which Kestrel did not make"},
        {"trigger on a table of its own",
         "CREATE TABLE audit (x); CREATE TRIGGER keep AFTER INSERT ON audit BEGIN SELECT 1; END",
         "holds the trigger \"keep\""},
        {"view", "CREATE VIEW recent AS SELECT * FROM runs", "holds the view \"recent\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kestrel-record");
        const std::string path = dir.Path() + "/k.db";
        {
            auto record = OpenSqliteRecord(path);
            record->BeginRun(NewRun("firmware"));
        }
        // Its own tables carry an automatic index, which is no reason to refuse.
        EXPECT_NE(Query(path,
                        "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE "
                        "'sqlite_autoindex_%'"),
                  "0\n");
        // Shows that this very file is accepted before c.sql runs, so the refusal that follows can
        // only come from the object added in between.
        EXPECT_NO_THROW(OpenSqliteRecord(path));
        Query(path, c.sql);
        const std::string before = ReadText(path);
        try {
            OpenSqliteRecord(path);
            ADD_FAILURE() << "opened";
        } catch (const RecordError& e) {
            EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
            EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
        }
        EXPECT_TRUE(ReadText(path) == before) << "the file was changed";
        // The first case's trigger would set the kind to 'x' on any insert into results;
        // "firmware" shows that the refused open didn't set it off.
        EXPECT_EQ(Query(path, "SELECT kind FROM runs"), "firmware\n");
    }
}

// Homes reached through a link: the folders on the way may be links, the
// record itself may not, and a refused record leaves no file anywhere.
TEST(SqliteRecord, LinksAmongItsFoldersAreFollowedButTheRecordItselfIsNoLink) {
    TempDir dir("kestrel-record");
    // Leaves two links: data-link leads to real/data, and real/kestrel-link leads to elsewhere.
    // The cases below go through one or the other.
    const std::filesystem::path root = dir.Path();
    std::filesystem::create_directories(root / "real" / "data" / "kestrel");
    std::filesystem::create_directory_symlink(root / "real" / "data", root / "data-link");
    std::filesystem::create_directories(root / "elsewhere");
    std::filesystem::create_directory_symlink(root / "elsewhere", root / "real" / "kestrel-link");
    // The record is opened by the path in given, while lands is the same place without links; the
    // test's own query uses lands to prove where the file really went.
    struct Case {
        const char* name;
        std::filesystem::path given;
        std::filesystem::path lands;
    };
    const std::vector<Case> cases = {
        {"data folder a link", root / "data-link" / "kestrel" / "k.db",
         root / "real" / "data" / "kestrel" / "k.db"},
        {"record folder a link", root / "real" / "kestrel-link" / "k.db",
         root / "elsewhere" / "k.db"},
        {"a folder below a link made", root / "data-link" / "new" / "k.db",
         root / "real" / "data" / "new" / "k.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // In the third case the folder "new" doesn't exist yet. It has to be made on the far
            // side of data-link, in real/data.
            auto record = OpenSqliteRecord(c.given);
            record->BeginRun(NewRun("firmware"));
        }
        EXPECT_EQ(Query(c.lands.string(), "SELECT kind FROM runs"), "firmware\n");
        // A second open by the same path must find the one run already there, not begin another
        // record somewhere else.
        auto again = OpenSqliteRecord(c.given);
        EXPECT_EQ(again->Runs({}).size(), 1u);
    }

    // A record that is a link, whether it points at a record or at nothing.
    const std::filesystem::path folder = root / "links";
    std::filesystem::create_directories(folder);
    // The target was made by the "record folder a link" case above, so this part depends on that
    // loop having run. The second link points into a folder that doesn't exist.
    std::filesystem::create_symlink(root / "elsewhere" / "k.db", folder / "to-record.db");
    std::filesystem::create_symlink(root / "nowhere" / "k.db", folder / "dangling.db");
    for (const char* name : {"to-record.db", "dangling.db"}) {
        SCOPED_TRACE(name);
        const std::string before = ReadText((root / "elsewhere" / "k.db").string());
        try {
            OpenSqliteRecord(folder / name);
            ADD_FAILURE() << "opened";
        } catch (const RecordError& e) {
            EXPECT_NE(e.message().find("is a symbolic link"), std::string::npos) << e.message();
        }
        EXPECT_TRUE(ReadText((root / "elsewhere" / "k.db").string()) == before);
    }
    // Following the dangling link would have made its folder; the refusal has to come before that.
    EXPECT_FALSE(std::filesystem::exists(root / "nowhere"));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    // Exactly the two links may be left, with no journal or other side file beside them.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dangling.db", "to-record.db"}));
}

// Root with another user's HOME (sudo -E): nothing of the record is made in
// that user's folders, where it would belong to root.
TEST(SqliteRecord, AsRootNothingIsMadeInAnotherUsersFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    constexpr uid_t kUser = 65534;
    // The child further down gives up root and must still be able to pass through this folder,
    // hence the wider reach.
    TempDir dir("kestrel-record", TempDir::Reach::OtherUsers);
    const std::filesystem::path home = std::filesystem::path(dir.Path()) / "home";
    std::filesystem::create_directories(home / "share-of-user");
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown((home / "share-of-user").c_str(), kUser, kUser), 0);
    // The first path needs folders that are missing below the user's home; in the second the
    // folder is there and just the file is missing. Both must be refused.
    for (const std::filesystem::path& path :
         {home / ".local" / "share" / "kestrel" / "kestrel.db", home / "share-of-user" / "k.db"}) {
        SCOPED_TRACE(path.string());
        try {
            OpenSqliteRecord(path);
            ADD_FAILURE() << "opened";
        } catch (const RecordError& e) {
            EXPECT_NE(e.message().find("is not made: this program runs as root"), std::string::npos)
                << e.message();
            EXPECT_NE(e.message().find("belongs to user 65534"), std::string::npos) << e.message();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home / ".local"));
    EXPECT_TRUE(std::filesystem::is_empty(home / "share-of-user"));
    // A record the user made is used, and stays the user's.
    const std::filesystem::path own = home / "share-of-user" / "own.db";
    // A process that has given up root this way can't take it back, so the change of user happens
    // in a child and the parent stays root for the check that follows.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group must go first: after setuid the process no longer has the right to change it.
        if (setgid(kUser) != 0 || setuid(kUser) != 0) {
            _exit(1);
        }
        try {
            OpenSqliteRecord(own);
        } catch (...) {
            // No exception may leave the child, or it would carry on as a second copy of the test
            // program. _exit also skips the destructors, so the child doesn't remove the parent's
            // temporary folder.
            _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    {
        auto record = OpenSqliteRecord(own);
        record->BeginRun(NewRun("firmware"));
    }
    struct stat file {};
    ASSERT_EQ(stat(own.c_str(), &file), 0);
    // Root has opened the record and written a run by now, and the file must still belong to the
    // user, who could otherwise not write to it again.
    EXPECT_EQ(file.st_uid, kUser);
}

TEST(SqliteRecord, ALockHeldPastTheWaitIsAnErrorNotAHang) {
    TempDir dir("kestrel-record");
    const std::string path = dir.Path() + "/k.db";
    // Opened before the lock is taken, so that it's the write that meets the lock and not the
    // opening.
    auto record = OpenSqliteRecord(path, {50});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // Takes the write lock and holds it until the ROLLBACK below, longer than the record is
    // willing to wait.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        record->BeginRun(NewRun("firmware"));
        ADD_FAILURE() << "wrote through a lock";
    } catch (const RecordError& e) {
        EXPECT_NE(e.message().find("locked"), std::string::npos) << e.message();
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The same record object must work again once the lock is gone: a failed write may not leave
    // it stuck in a half-open transaction.
    EXPECT_GT(record->BeginRun(NewRun("firmware")), 0);
}

// A read-only file system and a full disk, on a small file system of the
// test's own in a mount namespace of a child process; needs root.
TEST(SqliteRecord, AReadOnlyOrFullDiskIsAClearError) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    TempDir dir("kestrel-record");
    const std::string mountPoint = dir.Path();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Everything is mounted in the child's own namespace. Making the mounts private first keeps
    // the small file system from showing up in the parent's, and it goes away when the child ends.
    if (child == 0) {
        // 1: no namespace; 2: the read-only case failed; 3: the full case failed.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
            _exit(1);
        }
        const std::string path = mountPoint + "/k.db";
        { OpenSqliteRecord(path); }
        // A remount to read-only is refused while a file is open for writing, so the record above
        // is closed first. If the remount failed all the same, the open below would succeed and
        // the child would exit with 2.
        mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
        try {
            OpenSqliteRecord(path);
            _exit(2);
        } catch (const RecordError& e) {
            if (e.message().find("read-only") == std::string::npos) {
                _exit(2);
            }
        }
        mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, "size=512k");
        auto record = OpenSqliteRecord(path);
        const std::int64_t run = record->BeginRun(NewRun("firmware"));
        // Fill what is left of the disk.
        if (FILE* f = std::fopen((mountPoint + "/filler").c_str(), "w")) {
            // Up to 1024 blocks of 4096 bytes are 4 MiB, eight times the 512 KiB of the disk, so
            // the loop ends at a write that fails and not at its limit.
            const std::string block(4096, 'x');
            for (int i = 0;
                 i < 1024 && std::fwrite(block.data(), 1, block.size(), f) == block.size(); ++i) {
                // Hands each block to the file system at once; otherwise the last ones could wait
                // in the stdio buffer and count as written.
                std::fflush(f);
            }
            std::fclose(f);
        }
        try {
            for (int i = 0; i < 1000; ++i) {
                CameraStart start =
                    At(Camera("02-00-00-0B-C2-" + std::to_string(i), "10.0.0.1", 1));
                // The long model makes each row heavy: 1000 rows need about 2 MB, so the inserts
                // must run out of room even if the database still has some free pages of its own.
                start.camera.model = std::string(2000, 'm');
                record->CameraStarted(run, start);
            }
            _exit(3);
        } catch (const RecordError& e) {
            _exit(e.message().find("full") == std::string::npos ? 3 : 0);
        }
    }
    // A failed expectation in the child would never reach this process, so the exit status carries
    // the verdict.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no mount namespace; 2: read-only; 3: full disk";
}

TEST(RecordFiles, DescribesAFileBySizeAndSha256) {
    TempDir dir("kestrel-record");
    const std::string path = dir.Path() + "/fw.txt";
    WriteText(path, "abc");
    const auto facts = DescribeFile(path);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->size, 3u);
    // The published SHA-256 test value for "abc", so the digest is checked against the standard
    // and not against the code's own output.
    EXPECT_EQ(facts->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(DescribeFile(dir.Path() + "/missing").has_value());
}

TEST(RecordFiles, TheDefaultPlaceFollowsXdgDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied because the setenv below may make the pointer from getenv invalid.
    const std::string keep = saved ? saved : "";
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(DefaultRecordPath(), "/srv/data/kestrel/kestrel.db");
    setenv("XDG_DATA_HOME", "relative", 1);  // ignored, as the XDG rules say
    const char* home = std::getenv("HOME");
    EXPECT_EQ(DefaultRecordPath(),
              std::filesystem::path(home ? home : ".") / ".local/share/kestrel/kestrel.db");
    // The environment is shared with the tests that run later in this process. A variable that was
    // not set is removed again, since set but empty is a different state.
    if (saved) {
        setenv("XDG_DATA_HOME", keep.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace

// The local record keeps a camera's text byte for byte, NUL and all.
TEST(SqliteRecord, KeepsOutsideTextAsReceivedAndLosesNoRow) {
    TempDir dir("kestrel-record");
    auto record = OpenSqliteRecord(dir.Path() + "/kestrel.db");
    hostile::WriteAndReadBack(*record, true);
}
