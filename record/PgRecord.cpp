#include <libpq-fe.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "record/Record.h"

namespace kestrel::record {
namespace {

// Serialises the schema's creation and migration between workstations.
constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock(734011)";

constexpr const char* kPgSchema[kSchemaVersion] = {
    R"sql(
CREATE TABLE cameras (
    camera_key TEXT PRIMARY KEY,
    mac TEXT,
    address TEXT NOT NULL,
    model_code BIGINT NOT NULL DEFAULT 0,
    model TEXT NOT NULL DEFAULT '',
    version BIGINT,
    proc BIGINT,
    net BIGINT,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL
);
CREATE TABLE runs (
    id BIGSERIAL PRIMARY KEY,
    kind TEXT NOT NULL,
    started TEXT NOT NULL,
    ended TEXT,
    ending TEXT,
    cameras_at_once BIGINT NOT NULL,
    workstation TEXT NOT NULL,
    user_name TEXT NOT NULL,
    pid BIGINT NOT NULL
);
CREATE TABLE results (
    id BIGSERIAL PRIMARY KEY,
    run_id BIGINT NOT NULL REFERENCES runs (id),
    camera_key TEXT NOT NULL,
    mac TEXT,
    address TEXT NOT NULL,
    started TEXT NOT NULL,
    ended TEXT,
    result TEXT,
    message TEXT,
    file_path TEXT,
    file_size BIGINT,
    file_sha256 TEXT,
    version_before BIGINT,
    version_after BIGINT,
    confirmed BIGINT,
    total BIGINT,
    next_may_have_landed BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX results_by_run ON results (run_id);
CREATE INDEX results_by_camera ON results (camera_key);
)sql",
};

using Param = std::optional<std::string>;

template <class T>
Param Value(const std::optional<T>& value) {
    return value ? Param(std::to_string(*value)) : std::nullopt;
}
Param TextOrNull(const std::string& text) {
    return text.empty() ? Param() : Param(text);
}

class Result {
public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result() { PQclear(result_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    int Rows() const { return PQntuples(result_); }
    bool Null(int row, int column) const { return PQgetisnull(result_, row, column) == 1; }
    std::string Str(int row, int column) const { return PQgetvalue(result_, row, column); }
    std::int64_t Int(int row, int column) const {
        return Null(row, column) ? 0 : std::stoll(Str(row, column));
    }
    std::optional<unsigned> Unsigned(int row, int column) const {
        if (Null(row, column)) {
            return std::nullopt;
        }
        return static_cast<unsigned>(Int(row, column));
    }

private:
    PGresult* result_;
};

constexpr char kResultColumns[] =
    "r.id, r.run_id, u.kind, r.camera_key, r.mac, r.address, r.started, r.ended, r.result, "
    "r.message, r.file_path, r.file_size, r.file_sha256, r.version_before, r.version_after, "
    "r.confirmed, r.total, r.next_may_have_landed";

ResultRow ReadResult(const Result& s, int i) {
    ResultRow row;
    row.id = s.Int(i, 0);
    row.runId = s.Int(i, 1);
    row.kind = s.Str(i, 2);
    row.cameraKey = s.Str(i, 3);
    row.mac = s.Str(i, 4);
    row.address = s.Str(i, 5);
    row.started = s.Str(i, 6);
    row.ended = s.Str(i, 7);
    row.result = s.Str(i, 8);
    row.message = s.Str(i, 9);
    row.filePath = s.Str(i, 10);
    if (!s.Null(i, 11)) {
        row.fileSize = static_cast<std::uint64_t>(s.Int(i, 11));
    }
    row.fileSha256 = s.Str(i, 12);
    row.versionBefore = s.Unsigned(i, 13);
    row.versionAfter = s.Unsigned(i, 14);
    row.confirmed = s.Unsigned(i, 15);
    row.total = s.Unsigned(i, 16);
    row.nextMayHaveLanded = s.Int(i, 17) != 0;
    return row;
}

class PgRecord final : public Record {
public:
    explicit PgRecord(PGconn* connection) : db_(connection) {}
    ~PgRecord() override { PQfinish(db_); }
    PgRecord(const PgRecord&) = delete;
    PgRecord& operator=(const PgRecord&) = delete;

    // Creates or migrates the schema, one workstation at a time.
    void Prepare() {
        Transaction t(*this);
        Exec(kSchemaLock, {});
        int version = 0;
        {
            Result found = Exec("SELECT to_regclass('kestrel_schema') IS NOT NULL", {});
            if (found.Str(0, 0) == "t") {
                Result v = Exec("SELECT MAX(version) FROM kestrel_schema", {});
                version = static_cast<int>(v.Int(0, 0));
            } else {
                Result other = Exec(
                    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema ="
                    " current_schema() AND table_name IN ('cameras', 'runs', 'results')",
                    {});
                if (other.Int(0, 0) != 0) {
                    throw RecordError(
                        "the database holds tables of another program, not a Kestrel record; it "
                        "is left as it is");
                }
                Exec("CREATE TABLE kestrel_schema (version INTEGER NOT NULL)", {});
                Exec("INSERT INTO kestrel_schema VALUES (0)", {});
            }
        }
        if (version > kSchemaVersion) {
            throw RecordError("the record database was written by a newer Kestrel (schema " +
                              std::to_string(version) + ", this one knows " +
                              std::to_string(kSchemaVersion) + "); it is left as it is");
        }
        for (int step = version; step < kSchemaVersion; ++step) {
            Script(kPgSchema[step]);
        }
        Exec("UPDATE kestrel_schema SET version = $1", {std::to_string(kSchemaVersion)});
        t.Commit();
    }

    void NoteCamera(const CameraFacts& camera) override {
        std::lock_guard lock(mutex_);
        Transaction t(*this);
        NoteCameraLocked(camera);
        t.Commit();
    }

    std::int64_t BeginRun(const RunStart& run) override {
        std::lock_guard lock(mutex_);
        Result r = Exec(
            "INSERT INTO runs (kind, started, cameras_at_once, workstation, user_name, pid)"
            " VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
            {run.kind, TimeStamp(), std::to_string(run.camerasAtOnce), run.workstation, run.user,
             std::to_string(run.pid)});
        return r.Int(0, 0);
    }

    void EndRun(std::int64_t run, RunEnd end) override {
        std::lock_guard lock(mutex_);
        Exec("UPDATE runs SET ended = $1, ending = $2 WHERE id = $3",
             {TimeStamp(), std::string(RunEndText(end)), std::to_string(run)});
    }

    std::int64_t CameraStarted(std::int64_t run, const CameraStart& start) override {
        std::lock_guard lock(mutex_);
        Transaction t(*this);
        if (!start.camera.mac.empty()) {
            NoteCameraLocked(start.camera);
        }
        Result r = Exec(
            "INSERT INTO results (run_id, camera_key, mac, address, started, file_path,"
            " file_size, file_sha256, version_before) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"
            " RETURNING id",
            {std::to_string(run), start.camera.Key(), TextOrNull(start.camera.mac),
             start.camera.address, TimeStamp(), start.file ? Param(start.file->path) : std::nullopt,
             start.file ? Param(std::to_string(start.file->size)) : std::nullopt,
             start.file ? Param(start.file->sha256) : std::nullopt, Value(start.versionBefore)});
        const std::int64_t id = r.Int(0, 0);
        t.Commit();
        return id;
    }

    void CameraFinished(std::int64_t result, const CameraEnd& end) override {
        std::lock_guard lock(mutex_);
        Transaction t(*this);
        if (end.after) {
            NoteCameraLocked(*end.after);
            Exec("UPDATE results SET camera_key = $1, mac = $2 WHERE id = $3",
                 {end.after->Key(), TextOrNull(end.after->mac), std::to_string(result)});
        }
        Exec(
            "UPDATE results SET ended = $1, result = $2, message = $3, version_after = $4,"
            " confirmed = $5, total = $6, next_may_have_landed = $7,"
            " version_before = COALESCE(version_before, $8) WHERE id = $9",
            {TimeStamp(), end.result, end.message, Value(end.versionAfter), Value(end.confirmed),
             Value(end.total), std::string(end.nextMayHaveLanded ? "1" : "0"),
             Value(end.versionBefore), std::to_string(result)});
        if (end.file) {
            Exec(
                "UPDATE results SET file_path = $1, file_size = $2, file_sha256 = $3 WHERE id = $4",
                {end.file->path, std::to_string(end.file->size), end.file->sha256,
                 std::to_string(result)});
        }
        t.Commit();
    }

    int MarkInterrupted(const std::string& workstation, bool (*alive)(long pid)) override {
        std::lock_guard lock(mutex_);
        Transaction t(*this);
        std::vector<std::string> gone;
        {
            Result r = Exec(
                "SELECT id, pid FROM runs WHERE ending IS NULL AND workstation = $1"
                " FOR UPDATE",
                {workstation});
            for (int i = 0; i < r.Rows(); ++i) {
                if (!alive(static_cast<long>(r.Int(i, 1)))) {
                    gone.push_back(r.Str(i, 0));
                }
            }
        }
        const std::string now = TimeStamp();
        for (const std::string& run : gone) {
            Exec(
                "UPDATE results SET ended = $1, result = 'interrupted', message ="
                " 'the program ended while the camera was at work'"
                " WHERE run_id = $2 AND result IS NULL",
                {now, run});
            Exec("UPDATE runs SET ended = $1, ending = 'interrupted' WHERE id = $2", {now, run});
        }
        t.Commit();
        return static_cast<int>(gone.size());
    }

    std::vector<RunRow> Runs(const HistoryFilter& filter) override {
        std::lock_guard lock(mutex_);
        std::string sql =
            "SELECT id, kind, started, ended, ending, cameras_at_once, workstation, user_name, pid"
            " FROM runs u WHERE started >= $1";
        std::vector<Param> params{filter.since};
        if (!filter.mac.empty()) {
            params.push_back(filter.mac);
            sql += " AND EXISTS (SELECT 1 FROM results r WHERE r.run_id = u.id AND r.mac = $" +
                   std::to_string(params.size()) + ")";
        }
        if (filter.runId) {
            params.push_back(std::to_string(*filter.runId));
            sql += " AND id = $" + std::to_string(params.size());
        }
        sql += " ORDER BY id";
        Result r = Exec(sql.c_str(), params);
        std::vector<RunRow> rows;
        for (int i = 0; i < r.Rows(); ++i) {
            RunRow row;
            row.id = r.Int(i, 0);
            row.kind = r.Str(i, 1);
            row.started = r.Str(i, 2);
            row.ended = r.Str(i, 3);
            row.ending = r.Str(i, 4);
            row.camerasAtOnce = static_cast<unsigned>(r.Int(i, 5));
            row.workstation = r.Str(i, 6);
            row.user = r.Str(i, 7);
            row.pid = static_cast<long>(r.Int(i, 8));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::vector<ResultRow> Results(const HistoryFilter& filter) override {
        std::lock_guard lock(mutex_);
        std::string sql = std::string("SELECT ") + kResultColumns +
                          " FROM results r JOIN runs u ON r.run_id = u.id WHERE u.started >= $1";
        std::vector<Param> params{filter.since};
        if (!filter.mac.empty()) {
            params.push_back(filter.mac);
            sql += " AND r.mac = $" + std::to_string(params.size());
        }
        if (filter.runId) {
            params.push_back(std::to_string(*filter.runId));
            sql += " AND r.run_id = $" + std::to_string(params.size());
        }
        sql += " ORDER BY r.id";
        Result r = Exec(sql.c_str(), params);
        std::vector<ResultRow> rows;
        for (int i = 0; i < r.Rows(); ++i) {
            rows.push_back(ReadResult(r, i));
        }
        return rows;
    }

    std::vector<CameraRow> Cameras() override {
        std::lock_guard lock(mutex_);
        Result r = Exec(
            "SELECT camera_key, mac, address, model_code, model, version, proc, net, first_seen,"
            " last_seen FROM cameras ORDER BY camera_key",
            {});
        std::vector<CameraRow> rows;
        for (int i = 0; i < r.Rows(); ++i) {
            CameraRow row;
            row.key = r.Str(i, 0);
            row.mac = r.Str(i, 1);
            row.address = r.Str(i, 2);
            row.modelCode = static_cast<int>(r.Int(i, 3));
            row.model = r.Str(i, 4);
            row.version = r.Unsigned(i, 5);
            row.proc = r.Unsigned(i, 6);
            row.net = r.Unsigned(i, 7);
            row.firstSeen = r.Str(i, 8);
            row.lastSeen = r.Str(i, 9);
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::vector<ResultRow> LastResults() override {
        std::lock_guard lock(mutex_);
        Result r = Exec((std::string("SELECT ") + kResultColumns +
                         " FROM results r JOIN runs u ON r.run_id = u.id WHERE r.id IN"
                         " (SELECT MAX(x.id) FROM results x JOIN runs y ON x.run_id = y.id"
                         " WHERE x.result IS NOT NULL AND y.kind <> 'identify'"
                         " GROUP BY x.camera_key) ORDER BY r.camera_key")
                            .c_str(),
                        {});
        std::vector<ResultRow> rows;
        for (int i = 0; i < r.Rows(); ++i) {
            rows.push_back(ReadResult(r, i));
        }
        return rows;
    }

private:
    class Transaction {
    public:
        explicit Transaction(PgRecord& record) : record_(record) { record_.Exec("BEGIN", {}); }
        ~Transaction() {
            if (!done_) {
                PQclear(PQexec(record_.db_, "ROLLBACK"));
            }
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void Commit() {
            record_.Exec("COMMIT", {});
            done_ = true;
        }

    private:
        PgRecord& record_;
        bool done_ = false;
    };

    // Values go as parameters, never into the statement's text.
    Result Exec(const char* sql, const std::vector<Param>& params) {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const Param& p : params) {
            values.push_back(p ? p->c_str() : nullptr);
        }
        PGresult* result = PQexecParams(db_, sql, static_cast<int>(values.size()), nullptr,
                                        values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            std::string text = PQresultErrorMessage(result);
            PQclear(result);
            if (PQstatus(db_) != CONNECTION_OK) {
                text = "the connection to the record database was lost: " + text;
            } else {
                text = "the record database failed: " + text;
            }
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
                text.pop_back();
            }
            throw RecordError(text);
        }
        return Result(result);
    }

    void Script(const char* sql) {
        PGresult* result = PQexec(db_, sql);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        std::string text = PQresultErrorMessage(result);
        PQclear(result);
        if (!ok) {
            throw RecordError("the record database failed: " + text);
        }
    }

    void NoteCameraLocked(const CameraFacts& c) {
        const std::string now = TimeStamp();
        Exec(
            "INSERT INTO cameras (camera_key, mac, address, model_code, model, version, proc, net,"
            " first_seen, last_seen) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9)"
            " ON CONFLICT (camera_key) DO UPDATE SET address = EXCLUDED.address,"
            " model_code = CASE WHEN EXCLUDED.model_code <> 0 THEN EXCLUDED.model_code"
            " ELSE cameras.model_code END,"
            " model = COALESCE(NULLIF(EXCLUDED.model, ''), cameras.model),"
            " version = COALESCE(EXCLUDED.version, cameras.version),"
            " proc = COALESCE(EXCLUDED.proc, cameras.proc),"
            " net = COALESCE(EXCLUDED.net, cameras.net), last_seen = EXCLUDED.last_seen",
            {c.Key(), TextOrNull(c.mac), c.address, std::to_string(c.modelCode), c.model,
             Value(c.version), Value(c.proc), Value(c.net), now});
    }

    std::mutex mutex_;
    PGconn* db_;
};

}  // namespace

bool IsDatabaseUrl(const std::string& where) {
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Record> OpenPostgresRecord(const std::string& url) {
    // A password in the URL would sit in settings files, shell histories and
    // process lists.
    const std::size_t start = url.find("://") + 3;
    const std::size_t hostEnd = url.find_first_of("/?", start);
    const std::string authority =
        url.substr(start, hostEnd == std::string::npos ? std::string::npos : hostEnd - start);
    const std::size_t at = authority.rfind('@');
    const bool userPassword =
        at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos;
    const std::size_t query = url.find('?');
    const bool queryPassword =
        query != std::string::npos && (url.find("?password=", query) != std::string::npos ||
                                       url.find("&password=", query) != std::string::npos);
    if (userPassword || queryPassword) {
        throw RecordError(
            "the database URL carries a password; it belongs in ~/.pgpass, the file PGPASSFILE "
            "names or a service file (pg_service.conf), never in the URL");
    }
    const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char* values[] = {url.c_str(), "5", "kestrel", nullptr};
    PGconn* connection = PQconnectdbParams(keys, values, 1);
    if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
        std::string text = connection ? PQerrorMessage(connection) : "out of memory";
        PQfinish(connection);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        throw RecordError("cannot reach the record database: " + text);
    }
    auto record = std::make_unique<PgRecord>(connection);
    record->Prepare();
    return record;
}

std::unique_ptr<Record> OpenRecord(const std::string& where) {
    if (IsDatabaseUrl(where)) {
        return OpenPostgresRecord(where);
    }
    return OpenSqliteRecord(where.empty() ? DefaultRecordPath() : std::filesystem::path(where));
}

}  // namespace kestrel::record
