#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "record/Record.h"
#include "record/Schema.h"

namespace kestrel::record {
namespace {

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            Fail();
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int i, const std::string& text) {
        Check(sqlite3_bind_text(statement_, i, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindOrNull(int i, const std::string& text) {
        return text.empty() ? BindNull(i) : Bind(i, text);
    }
    Statement& Bind(int i, std::int64_t value) {
        Check(sqlite3_bind_int64(statement_, i, value));
        return *this;
    }
    template <class T>
    Statement& Bind(int i, const std::optional<T>& value) {
        return value ? Bind(i, static_cast<std::int64_t>(*value)) : BindNull(i);
    }
    Statement& BindNull(int i) {
        Check(sqlite3_bind_null(statement_, i));
        return *this;
    }

    // True while there is a row.
    bool Step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            Fail();
        }
        return false;
    }
    void Run() {
        while (Step()) {
        }
    }

    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(statement_, column);
        return text == nullptr
                   ? std::string()
                   : std::string(
                         reinterpret_cast<const char*>(text),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
    bool Null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::optional<unsigned> Unsigned(int column) const {
        if (Null(column)) {
            return std::nullopt;
        }
        return static_cast<unsigned>(Int(column));
    }

private:
    void Check(int rc) const {
        if (rc != SQLITE_OK) {
            Fail();
        }
    }
    [[noreturn]] void Fail() const { throw RecordError(ErrorOf(db_)); }

public:
    static std::string ErrorOf(sqlite3* db) {
        const int code = sqlite3_errcode(db);
        std::string text = sqlite3_errmsg(db);
        switch (code & 0xff) {
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
                return "the record is locked by another program (" + text + ")";
            case SQLITE_FULL:
                return "the disk of the record is full (" + text + ")";
            case SQLITE_READONLY:
                return "the record is read-only (" + text + ")";
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB:
                return "the record is damaged (" + text + ")";
            default:
                return "the record failed: " + text;
        }
    }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

void Execute(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        sqlite3_free(error);
        throw RecordError(Statement::ErrorOf(db));
    }
}

// One transaction; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) { Execute(db_, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!done_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit() {
        Execute(db_, "COMMIT");
        done_ = true;
    }

private:
    sqlite3* db_;
    bool done_ = false;
};

constexpr char kResultColumns[] =
    "r.id, r.run_id, u.kind, r.camera_key, r.mac, r.address, r.started, r.ended, r.result, "
    "r.message, r.file_path, r.file_size, r.file_sha256, r.version_before, r.version_after, "
    "r.confirmed, r.total, r.next_may_have_landed";

// The filter's values as ?1 (since), ?2 (MAC) and ?3 (run) of a query that
// names those it uses.
void BindFilter(Statement& s, const HistoryFilter& filter) {
    s.Bind(1, filter.since);
    if (!filter.mac.empty()) {
        s.Bind(2, filter.mac);
    }
    if (filter.runId) {
        s.Bind(3, *filter.runId);
    }
}

ResultRow ReadResult(const Statement& s) {
    ResultRow row;
    row.id = s.Int(0);
    row.runId = s.Int(1);
    row.kind = s.Text(2);
    row.cameraKey = s.Text(3);
    row.mac = s.Text(4);
    row.address = s.Text(5);
    row.started = s.Text(6);
    row.ended = s.Text(7);
    row.result = s.Text(8);
    row.message = s.Text(9);
    row.filePath = s.Text(10);
    if (!s.Null(11)) {
        row.fileSize = static_cast<std::uint64_t>(s.Int(11));
    }
    row.fileSha256 = s.Text(12);
    row.versionBefore = s.Unsigned(13);
    row.versionAfter = s.Unsigned(14);
    row.confirmed = s.Unsigned(15);
    row.total = s.Unsigned(16);
    row.nextMayHaveLanded = s.Int(17) != 0;
    return row;
}

class SqliteRecord final : public Record {
public:
    explicit SqliteRecord(sqlite3* db) : db_(db) {}
    ~SqliteRecord() override { sqlite3_close_v2(db_); }
    SqliteRecord(const SqliteRecord&) = delete;
    SqliteRecord& operator=(const SqliteRecord&) = delete;

    void NoteCamera(const CameraFacts& camera) override {
        std::lock_guard lock(mutex_);
        Durable(false);
        Transaction t(db_);
        NoteCameraLocked(camera);
        t.Commit();
    }

    std::int64_t BeginRun(const RunStart& run) override {
        std::lock_guard lock(mutex_);
        Durable(false);
        Statement s(db_,
                    "INSERT INTO runs (kind, started, cameras_at_once, workstation, user_name, pid)"
                    " VALUES (?, ?, ?, ?, ?, ?)");
        s.Bind(1, run.kind)
            .Bind(2, TimeStamp())
            .Bind(3, static_cast<std::int64_t>(run.camerasAtOnce))
            .Bind(4, run.workstation)
            .Bind(5, run.user)
            .Bind(6, static_cast<std::int64_t>(run.pid));
        s.Run();
        return sqlite3_last_insert_rowid(db_);
    }

    void EndRun(std::int64_t run, RunEnd end) override {
        std::lock_guard lock(mutex_);
        Durable(true);
        Statement s(db_, "UPDATE runs SET ended = ?, ending = ? WHERE id = ?");
        s.Bind(1, TimeStamp()).Bind(2, std::string(RunEndText(end))).Bind(3, run);
        s.Run();
    }

    std::int64_t CameraStarted(std::int64_t run, const CameraStart& start) override {
        std::lock_guard lock(mutex_);
        Durable(false);
        Transaction t(db_);
        // A camera given by its address is known once it was identified.
        if (!start.camera.mac.empty()) {
            NoteCameraLocked(start.camera);
        }
        Statement s(db_,
                    "INSERT INTO results (run_id, camera_key, mac, address, started, file_path,"
                    " file_size, file_sha256, version_before) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.Bind(1, run)
            .Bind(2, start.camera.Key())
            .BindOrNull(3, start.camera.mac)
            .Bind(4, start.camera.address)
            .Bind(5, TimeStamp());
        if (start.file) {
            s.Bind(6, start.file->path)
                .Bind(7, static_cast<std::int64_t>(start.file->size))
                .Bind(8, start.file->sha256);
        } else {
            s.BindNull(6).BindNull(7).BindNull(8);
        }
        s.Bind(9, start.versionBefore);
        s.Run();
        const std::int64_t id = sqlite3_last_insert_rowid(db_);
        t.Commit();
        return id;
    }

    void CameraFinished(std::int64_t result, const CameraEnd& end) override {
        std::lock_guard lock(mutex_);
        Durable(true);
        Transaction t(db_);
        if (end.after) {
            NoteCameraLocked(*end.after);
            // The row of a camera that started as an address takes its MAC.
            Statement key(db_, "UPDATE results SET camera_key = ?, mac = ? WHERE id = ?");
            key.Bind(1, end.after->Key()).BindOrNull(2, end.after->mac).Bind(3, result);
            key.Run();
        }
        Statement s(db_,
                    "UPDATE results SET ended = ?, result = ?, message = ?, version_after = ?,"
                    " confirmed = ?, total = ?, next_may_have_landed = ?,"
                    " version_before = COALESCE(version_before, ?) WHERE id = ?");
        s.Bind(1, TimeStamp())
            .Bind(2, end.result)
            .Bind(3, end.message)
            .Bind(4, end.versionAfter)
            .Bind(5, end.confirmed)
            .Bind(6, end.total)
            .Bind(7, std::int64_t{end.nextMayHaveLanded ? 1 : 0})
            .Bind(8, end.versionBefore)
            .Bind(9, result);
        s.Run();
        if (end.file) {
            Statement f(
                db_,
                "UPDATE results SET file_path = ?, file_size = ?, file_sha256 = ? WHERE id = ?");
            f.Bind(1, end.file->path)
                .Bind(2, static_cast<std::int64_t>(end.file->size))
                .Bind(3, end.file->sha256)
                .Bind(4, result);
            f.Run();
        }
        t.Commit();
    }

    int MarkInterrupted(const std::string& workstation, bool (*alive)(long pid)) override {
        std::lock_guard lock(mutex_);
        Durable(true);
        Transaction t(db_);
        std::vector<std::int64_t> gone;
        {
            Statement s(db_, "SELECT id, pid FROM runs WHERE ending IS NULL AND workstation = ?");
            s.Bind(1, workstation);
            while (s.Step()) {
                if (!alive(static_cast<long>(s.Int(1)))) {
                    gone.push_back(s.Int(0));
                }
            }
        }
        const std::string now = TimeStamp();
        for (const std::int64_t run : gone) {
            Statement results(db_,
                              "UPDATE results SET ended = ?, result = 'interrupted', message ="
                              " 'the program ended while the camera was at work'"
                              " WHERE run_id = ? AND result IS NULL");
            results.Bind(1, now).Bind(2, run);
            results.Run();
            Statement runs(db_, "UPDATE runs SET ended = ?, ending = 'interrupted' WHERE id = ?");
            runs.Bind(1, now).Bind(2, run);
            runs.Run();
        }
        t.Commit();
        return static_cast<int>(gone.size());
    }

    std::vector<RunRow> Runs(const HistoryFilter& filter) override {
        std::lock_guard lock(mutex_);
        std::string sql =
            "SELECT id, kind, started, ended, ending, cameras_at_once, workstation, user_name, pid"
            " FROM runs u WHERE started >= ?1";
        if (!filter.mac.empty()) {
            sql += " AND EXISTS (SELECT 1 FROM results r WHERE r.run_id = u.id AND r.mac = ?2)";
        }
        if (filter.runId) {
            sql += " AND id = ?3";
        }
        sql += " ORDER BY id";
        Statement s(db_, sql.c_str());
        BindFilter(s, filter);
        std::vector<RunRow> rows;
        while (s.Step()) {
            RunRow row;
            row.id = s.Int(0);
            row.kind = s.Text(1);
            row.started = s.Text(2);
            row.ended = s.Text(3);
            row.ending = s.Text(4);
            row.camerasAtOnce = static_cast<unsigned>(s.Int(5));
            row.workstation = s.Text(6);
            row.user = s.Text(7);
            row.pid = static_cast<long>(s.Int(8));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::vector<ResultRow> Results(const HistoryFilter& filter) override {
        std::lock_guard lock(mutex_);
        std::string sql = std::string("SELECT ") + kResultColumns +
                          " FROM results r JOIN runs u ON r.run_id = u.id WHERE u.started >= ?1";
        if (!filter.mac.empty()) {
            sql += " AND r.mac = ?2";
        }
        if (filter.runId) {
            sql += " AND r.run_id = ?3";
        }
        sql += " ORDER BY r.id";
        Statement s(db_, sql.c_str());
        BindFilter(s, filter);
        std::vector<ResultRow> rows;
        while (s.Step()) {
            rows.push_back(ReadResult(s));
        }
        return rows;
    }

    std::vector<CameraRow> Cameras() override {
        std::lock_guard lock(mutex_);
        Statement s(db_,
                    "SELECT camera_key, mac, address, model_code, model, version, proc, net,"
                    " first_seen, last_seen FROM cameras ORDER BY camera_key");
        std::vector<CameraRow> rows;
        while (s.Step()) {
            CameraRow row;
            row.key = s.Text(0);
            row.mac = s.Text(1);
            row.address = s.Text(2);
            row.modelCode = static_cast<int>(s.Int(3));
            row.model = s.Text(4);
            row.version = s.Unsigned(5);
            row.proc = s.Unsigned(6);
            row.net = s.Unsigned(7);
            row.firstSeen = s.Text(8);
            row.lastSeen = s.Text(9);
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::vector<ResultRow> LastResults() override {
        std::lock_guard lock(mutex_);
        Statement s(db_, (std::string("SELECT ") + kResultColumns +
                          " FROM results r JOIN runs u ON r.run_id = u.id WHERE r.id IN"
                          " (SELECT MAX(x.id) FROM results x JOIN runs y ON x.run_id = y.id"
                          " WHERE x.result IS NOT NULL AND y.kind <> 'identify'"
                          " GROUP BY x.camera_key) ORDER BY r.camera_key")
                             .c_str());
        std::vector<ResultRow> rows;
        while (s.Step()) {
            rows.push_back(ReadResult(s));
        }
        return rows;
    }

private:
    // Every commit survives the program's crash or kill. A finished camera's
    // result and a run's end also reach the disk before the call returns;
    // the rows written as a camera starts get there with the next of those,
    // which spares a disk flush per camera.
    void Durable(bool flushed) {
        if (flushed != flushed_) {
            Execute(db_, flushed ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
            flushed_ = flushed;
        }
    }

    void NoteCameraLocked(const CameraFacts& c) {
        const std::string now = TimeStamp();
        Statement s(db_,
                    "INSERT INTO cameras (camera_key, mac, address, model_code, model, version,"
                    " proc, net, first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9,"
                    " ?9) ON CONFLICT (camera_key) DO UPDATE SET address = excluded.address,"
                    " model_code = CASE WHEN excluded.model_code <> 0 THEN excluded.model_code"
                    " ELSE cameras.model_code END,"
                    " model = COALESCE(NULLIF(excluded.model, ''), cameras.model),"
                    " version = COALESCE(excluded.version, cameras.version),"
                    " proc = COALESCE(excluded.proc, cameras.proc),"
                    " net = COALESCE(excluded.net, cameras.net), last_seen = excluded.last_seen");
        s.Bind(1, c.Key())
            .BindOrNull(2, c.mac)
            .Bind(3, c.address)
            .Bind(4, static_cast<std::int64_t>(c.modelCode))
            .Bind(5, c.model)
            .Bind(6, c.version)
            .Bind(7, c.proc)
            .Bind(8, c.net)
            .Bind(9, now);
        s.Run();
    }

    std::mutex mutex_;
    sqlite3* db_;
    bool flushed_ = true;
};

// Creates the file with no rights for others before SQLite sees it; SQLite
// gives its journal files the same rights.
void CreateFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto folder = path.parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            throw RecordError("cannot create the folder of the record " + folder.string() + ": " +
                              error.message());
        }
        ::chmod(folder.c_str(), 0700);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
        throw RecordError("cannot create the record " + path.string() + ": " +
                          std::strerror(errno));
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

// Refuses a file of a newer Kestrel or of another program; asked before
// anything is written, and again inside the migration's transaction.
void CheckOwnSchema(sqlite3* db, const std::filesystem::path& path) {
    int version = 0;
    {
        Statement s(db, "PRAGMA user_version");
        if (s.Step()) {
            version = static_cast<int>(s.Int(0));
        }
    }
    if (version > kSchemaVersion) {
        throw RecordError("the record " + path.string() +
                          " was written by a newer Kestrel (schema " + std::to_string(version) +
                          ", this one knows " + std::to_string(kSchemaVersion) +
                          "); it is left as it is");
    }
    if (version == 0) {
        Statement s(db, "SELECT COUNT(*) FROM sqlite_master");
        if (s.Step() && s.Int(0) != 0) {
            throw RecordError("the file " + path.string() +
                              " holds another database, not a Kestrel record; it is left as it is");
        }
    }
}

void Migrate(sqlite3* db, const std::filesystem::path& path) {
    Transaction t(db);
    CheckOwnSchema(db, path);
    int version = 0;
    {
        Statement s(db, "PRAGMA user_version");
        if (s.Step()) {
            version = static_cast<int>(s.Int(0));
        }
    }
    for (int step = version; step < kSchemaVersion; ++step) {
        Execute(db, SqliteMigrations()[static_cast<std::size_t>(step)]);
    }
    if (version != kSchemaVersion) {
        Execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    }
    t.Commit();
}

}  // namespace

std::unique_ptr<Record> OpenSqliteRecord(const std::filesystem::path& path,
                                         const RecordOptions& options) {
    CreateFile(path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    if (rc != SQLITE_OK) {
        const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw RecordError("cannot open the record " + path.string() + ": " + text);
    }
    try {
        if (sqlite3_db_readonly(db, "main") == 1) {
            throw RecordError("the record " + path.string() + " is read-only");
        }
        // Long enough for a window and a command-line run writing at once; a
        // lock held longer is an error, and the work goes on unrecorded.
        sqlite3_busy_timeout(db, options.busyMilliseconds);
        sqlite3_extended_result_codes(db, 0);
        // A damaged or foreign file fails here, before anything is written to it.
        Execute(db, "PRAGMA schema_version");
        CheckOwnSchema(db, path);
        Execute(db, "PRAGMA journal_mode = WAL");
        Execute(db, "PRAGMA synchronous = FULL");
        Execute(db, "PRAGMA foreign_keys = ON");
        Migrate(db, path);
    } catch (const RecordError& e) {
        sqlite3_close_v2(db);
        const std::string& text = e.message();
        if (text.rfind("the record", 0) == 0 && text.find(path.string()) == std::string::npos) {
            throw RecordError(path.string() + ": " + text + "; it is left as it is");
        }
        throw;
    }
    return std::make_unique<SqliteRecord>(db);
}

}  // namespace kestrel::record
