/*
 * Keeps the record through an SqlConnection, with the callers' values passed as numbered
 * parameters. Each public method holds one mutex from start to end, so threads take turns on the
 * shared connection. Writers flush first, then run their statements, inside a transaction where
 * several belong together; readers build a query and turn its rows into structs by column
 * position. BeginRun gives the id that CameraStarted needs, and CameraStarted the id that
 * CameraFinished needs.
 */
#include "record/SqlRecord.h"

#include <array>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

namespace kestrel::record {
namespace {

// Times are UTC text in ISO 8601, which sorts as time does.
constexpr std::array<const char*, kSchemaVersion> kSchemaSteps = {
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
    id @ID@,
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
    id @ID@,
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
CREATE INDEX runs_unfinished ON runs (workstation) WHERE ending IS NULL;
)sql",
};

// ReadResult reads these by position, so a change of order must be made in both. The LEFT JOIN
// keeps a result whose camera has no inventory row, such as one started by address and not yet
// identified; its model is then NULL.
constexpr char kResultColumns[] =
    "SELECT r.id, r.run_id, u.kind, r.camera_key, r.mac, r.address, r.started, r.ended,"
    " r.result, r.message, r.file_path, r.file_size, r.file_sha256, r.version_before,"
    " r.version_after, r.confirmed, r.total, r.next_may_have_landed, c.model"
    " FROM results r JOIN runs u ON r.run_id = u.id"
    " LEFT JOIN cameras c ON c.camera_key = r.camera_key";

template <class T>
SqlValue Number(const std::optional<T>& value) {
    return value ? SqlValue(static_cast<std::int64_t>(*value)) : SqlValue();
}
// A size above the signed 64-bit range would be stored as a negative number; the cast back in
// ReadResult undoes that.
SqlValue Number(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}
SqlValue TextOrNull(const std::string& text) {
    return text.empty() ? SqlValue() : SqlValue(text);
}

// ReadRun takes these by position, counted from its `first`.
constexpr char kRunColumns[] =
    "u.id, u.kind, u.started, u.ended, u.ending, u.cameras_at_once, u.workstation, u.user_name,"
    " u.pid";

// The run columns of kRunColumns, from `first` on.
RunRow ReadRun(const SqlRows& s, int first) {
    RunRow row;
    row.id = s.Int(first);
    row.kind = s.Text(first + 1);
    row.started = s.Text(first + 2);
    row.ended = s.Text(first + 3);
    row.ending = s.Text(first + 4);
    row.camerasAtOnce = static_cast<unsigned>(s.Int(first + 5));
    row.workstation = s.Text(first + 6);
    row.user = s.Text(first + 7);
    row.pid = static_cast<long>(s.Int(first + 8));
    return row;
}

// The columns of kResultColumns, from `first` on.
ResultRow ReadResult(const SqlRows& s, int first = 0) {
    // Shifting each position lets one reader serve both the plain result query and EachResult,
    // where the result text, column 8 here, is found at 9 + 8 = 17.
    const auto at = [first](int column) { return first + column; };
    ResultRow row;
    row.id = s.Int(at(0));
    row.runId = s.Int(at(1));
    row.kind = s.Text(at(2));
    row.cameraKey = s.Text(at(3));
    row.mac = s.Text(at(4));
    row.address = s.Text(at(5));
    row.started = s.Text(at(6));
    row.ended = s.Text(at(7));
    row.result = s.Text(at(8));
    row.message = s.Text(at(9));
    row.filePath = s.Text(at(10));
    // Keeps a result without a file apart from one whose file has 0 bytes.
    if (!s.Null(at(11))) {
        row.fileSize = static_cast<std::uint64_t>(s.Int(at(11)));
    }
    row.fileSha256 = s.Text(at(12));
    row.versionBefore = s.Unsigned(at(13));
    row.versionAfter = s.Unsigned(at(14));
    row.confirmed = s.Unsigned(at(15));
    row.total = s.Unsigned(at(16));
    row.nextMayHaveLanded = s.Int(at(17)) != 0;
    row.model = s.Text(at(18));
    return row;
}

// A query over runs (named `u`) with a history filter's conditions, each
// value a parameter of its own.
class FilterQuery {
public:
    // The condition is added even for an empty `since`: any start time sorts at or after empty
    // text, so it then lets every run through. `select` must not hold a WHERE of its own, since
    // this first condition adds it.
    FilterQuery(const char* select, const std::string& since) : sql_(select) {
        And("u.started >= ", since);
    }

    // `condition` is pasted into the SQL, so it must be fixed text that ends where the value
    // belongs; `close` ends a nested condition. WHERE or AND is chosen before the value is stored,
    // and the placeholder is numbered after, so it matches the value's place in the list: a second
    // call with "r.mac = " adds " AND r.mac = $2".
    FilterQuery& And(const std::string& condition, SqlValue value, const char* close = "") {
        sql_ += params_.empty() ? " WHERE " : " AND ";
        params_.push_back(std::move(value));
        sql_ += condition + "$" + std::to_string(params_.size()) + close;
        return *this;
    }
    FilterQuery& Then(const char* text) {
        sql_ += text;
        return *this;
    }
    const std::string& Sql() const { return sql_; }
    const std::vector<SqlValue>& Params() const { return params_; }

private:
    std::string sql_;
    std::vector<SqlValue> params_;
};

// The mutex is not recursive, so the public methods share work through the private helpers, which
// expect it to be held, and do not call one another.
class SqlRecord final : public Record {
public:
    explicit SqlRecord(std::unique_ptr<SqlConnection> connection) : db_(std::move(connection)) {}

    void NoteCamera(const CameraFacts& camera) override {
        std::lock_guard lock(mutex_);
        // Flush comes before the transaction is opened. Its argument is false here and where a run
        // or camera starts, and true where an ending is written.
        db_->Flush(false);
        SqlTransaction t(*db_);
        NoteCameraLocked(camera);
        t.Commit();
    }

    std::int64_t BeginRun(const RunStart& run) override {
        std::lock_guard lock(mutex_);
        db_->Flush(false);
        // A single INSERT succeeds or fails as a whole, so no transaction is opened here.
        // RETURNING gives the new id in the same statement, with no second query to find the row.
        return InsertedId(
            "INSERT INTO runs (kind, started, cameras_at_once, workstation, user_name, pid)"
            " VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
            {run.kind, TimeStamp(), std::int64_t{run.camerasAtOnce}, run.workstation, run.user,
             std::int64_t{run.pid}});
    }

    void EndRun(std::int64_t run, RunEnd end) override {
        std::lock_guard lock(mutex_);
        db_->Flush(true);
        // Nothing checks for an earlier ending, so a second call for the same run replaces its
        // time and ending.
        Run("UPDATE runs SET ended = $1, ending = $2 WHERE id = $3",
            {TimeStamp(), std::string(RunEndText(end)), run});
    }

    std::int64_t CameraStarted(std::int64_t run, const CameraStart& start) override {
        std::lock_guard lock(mutex_);
        db_->Flush(false);
        SqlTransaction t(*db_);
        // A camera given by its address is known once it was identified.
        if (!start.camera.mac.empty()) {
            // Without a MAC the camera would be filed under "ip:" and its address, and that row
            // would stay in the inventory beside the one made later under its MAC.
            NoteCameraLocked(start.camera);
        }
        const std::optional<FileFacts>& file = start.file;
        // `result` is left out and so stays NULL, which is how MarkInterrupted and LastResults
        // tell a camera still at work. The key is stored even when the inventory has no such
        // camera.
        const std::int64_t id = InsertedId(
            "INSERT INTO results (run_id, camera_key, mac, address, started, file_path,"
            " file_size, file_sha256, version_before) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"
            " RETURNING id",
            {run, start.camera.Key(), TextOrNull(start.camera.mac), start.camera.address,
             TimeStamp(), file ? SqlValue(file->path) : SqlValue(),
             file ? Number(file->size) : SqlValue(), file ? SqlValue(file->sha256) : SqlValue(),
             Number(start.versionBefore)});
        t.Commit();
        return id;
    }

    void CameraFinished(std::int64_t result, const CameraEnd& end) override {
        std::lock_guard lock(mutex_);
        db_->Flush(true);
        SqlTransaction t(*db_);
        // LastResults groups by camera_key, so moving the row from its "ip:" key to the MAC puts
        // this result among the camera's others. Sharing the transaction keeps the inventory and
        // the result in step.
        if (end.after) {
            NoteCameraLocked(*end.after);
            // The row of a camera that started as an address takes its MAC.
            Run("UPDATE results SET camera_key = $1, mac = $2 WHERE id = $3",
                {end.after->Key(), TextOrNull(end.after->mac), result});
        }
        // COALESCE lets the version noted at the start win: a stored 7 stays 7 even if `end`
        // brings 9, and just a NULL takes the new value. The other columns are overwritten, with
        // NULL for absent numbers.
        Run("UPDATE results SET ended = $1, result = $2, message = $3, version_after = $4,"
            " confirmed = $5, total = $6, next_may_have_landed = $7,"
            " version_before = COALESCE(version_before, $8) WHERE id = $9",
            {TimeStamp(), end.result, end.message, Number(end.versionAfter), Number(end.confirmed),
             Number(end.total), std::int64_t{end.nextMayHaveLanded ? 1 : 0},
             Number(end.versionBefore), result});
        // Without a file here, the one given at the start stays. A new one replaces path, size and
        // hash together, so they describe the same file.
        if (end.file) {
            Run("UPDATE results SET file_path = $1, file_size = $2, file_sha256 = $3 WHERE id = $4",
                {end.file->path, Number(end.file->size), end.file->sha256, result});
        }
        t.Commit();
    }

    // `alive` is called with the mutex held and the transaction open, so it should be quick and
    // must not call back into this record.
    int MarkInterrupted(const std::string& workstation, bool (*alive)(long pid)) override {
        std::lock_guard lock(mutex_);
        db_->Flush(true);
        SqlTransaction t(*db_);
        // The ids are gathered first, and the inner block destroys the query's rows before the
        // updates use the same connection.
        std::vector<std::int64_t> gone;
        {
            // A pid has meaning just on the machine that gave it out, so runs of other
            // workstations are left alone: the same number there may be a live process.
            auto rows = db_->Query(
                std::string("SELECT id, pid FROM runs WHERE ending IS NULL AND workstation = $1") +
                    db_->ForUpdate(),
                {workstation});
            while (rows->Next()) {
                if (!alive(static_cast<long>(rows->Int(1)))) {
                    gone.push_back(rows->Int(0));
                }
            }
        }
        const std::string now = TimeStamp();
        for (const std::int64_t run : gone) {
            // The NULL test spares cameras that finished before the program ended; they keep their
            // own result, message and time.
            Run("UPDATE results SET ended = $1, result = 'interrupted', message ="
                " 'the program ended while the camera was at work'"
                " WHERE run_id = $2 AND result IS NULL",
                {now, run});
            Run("UPDATE runs SET ended = $1, ending = 'interrupted' WHERE id = $2", {now, run});
        }
        t.Commit();
        return static_cast<int>(gone.size());
    }

    std::vector<RunRow> Runs(const HistoryFilter& filter) override {
        std::lock_guard lock(mutex_);
        // The temporary string lives to the end of this statement, and the constructor copies its
        // text, so the pointer is not used after it is gone.
        FilterQuery q((std::string("SELECT ") + kRunColumns + " FROM runs u").c_str(),
                      filter.since);
        if (!filter.mac.empty()) {
            // EXISTS gives a run once, however many of its results match; a join would repeat it
            // for each.
            q.And("EXISTS (SELECT 1 FROM results r WHERE r.run_id = u.id AND r.mac = ", filter.mac,
                  ")");
        }
        if (filter.runId) {
            q.And("u.id = ", *filter.runId);
        }
        q.Then(" ORDER BY u.id");
        return ReadRuns(q.Sql(), q.Params());
    }

    std::vector<RunRow> RunsBelow(std::int64_t below, std::size_t count) override {
        std::lock_guard lock(mutex_);
        // The largest id stands in for "no limit", so the first page and later ones share one
        // query. The next page starts from the lowest id of this one: with runs 1 to 10 and a
        // count of 4, 0 gives 10 to 7, and then 7 gives 6 to 3.
        return ReadRuns(std::string("SELECT ") + kRunColumns +
                            " FROM runs u WHERE u.id < $1 ORDER BY u.id DESC"
                            " LIMIT $2",
                        {below != 0 ? below : std::numeric_limits<std::int64_t>::max(),
                         static_cast<std::int64_t>(count)});
    }

    std::int64_t RunCount() override {
        std::lock_guard lock(mutex_);
        auto rows = db_->Query("SELECT COUNT(*) FROM runs", {});
        return rows->Next() ? rows->Int(0) : 0;
    }

    std::vector<ResultTally> Tallies(std::int64_t first, std::int64_t last) override {
        std::lock_guard lock(mutex_);
        // Grouping goes by the computed columns. Three "skipped" rows with two different messages
        // give two tallies, while rows of another result fall into one tally whatever their
        // messages. A run without results gives no row at all.
        auto rows = db_->Query(
            "SELECT run_id, COALESCE(result, ''),"
            " CASE WHEN result = 'skipped' THEN COALESCE(message, '') ELSE '' END, COUNT(*)"
            " FROM results WHERE run_id BETWEEN $1 AND $2 GROUP BY 1, 2, 3 ORDER BY 1, 2, 3",
            {first, last});
        std::vector<ResultTally> out;
        while (rows->Next()) {
            out.push_back({rows->Int(0), rows->Text(1), rows->Text(2), rows->Int(3)});
        }
        return out;
    }

    std::vector<ResultRow> Results(const HistoryFilter& filter) override {
        std::lock_guard lock(mutex_);
        // The column list already joins runs as `u`, which the condition on the start time relies
        // on.
        FilterQuery q(kResultColumns, filter.since);
        if (!filter.mac.empty()) {
            q.And("r.mac = ", filter.mac);
        }
        if (filter.runId) {
            q.And("r.run_id = ", *filter.runId);
        }
        q.Then(" ORDER BY r.id");
        return ReadResults(q.Sql(), q.Params());
    }

    void EachResult(const HistoryFilter& filter, const ResultSink& each) override {
        std::lock_guard lock(mutex_);
        // Stepping over the word "SELECT" leaves the result columns with their FROM and joins, so
        // they can follow the run columns after a comma. The join to `u` then serves both lists.
        const std::string select = std::string("SELECT ") + kRunColumns + "," +
                                   (kResultColumns + std::char_traits<char>::length("SELECT"));
        FilterQuery q(select.c_str(), filter.since);
        if (!filter.mac.empty()) {
            q.And("r.mac = ", filter.mac);
        }
        if (filter.runId) {
            q.And("r.run_id = ", *filter.runId);
        }
        q.Then(" ORDER BY r.run_id, r.id");
        // The sink runs while the rows are open and the mutex is held. It must not call this
        // record, as that would lock the same mutex twice on one thread. An exception from it ends
        // the loop and releases both.
        auto rows = db_->Stream(q.Sql(), q.Params());
        // The run columns fill positions 0 to 8; this must grow with kRunColumns, or ReadResult
        // reads shifted columns.
        constexpr int kResultFirst = 9;
        while (rows->Next()) {
            each(ReadRun(*rows, 0), ReadResult(*rows, kResultFirst));
        }
    }

    std::vector<ResultRow> ResultsAbove(std::int64_t run, std::int64_t above,
                                        std::size_t count) override {
        std::lock_guard lock(mutex_);
        // The last id of one page is `above` for the next, so rows added in between do not shift
        // the pages as an offset would.
        return ReadResults(std::string(kResultColumns) +
                               " WHERE r.run_id = $1 AND r.id > $2 ORDER BY r.id LIMIT $3",
                           {run, above, static_cast<std::int64_t>(count)});
    }

    std::vector<CameraRow> Cameras() override {
        std::lock_guard lock(mutex_);
        auto rows = db_->Query(
            "SELECT camera_key, mac, address, model_code, model, version, proc, net, first_seen,"
            " last_seen FROM cameras ORDER BY camera_key",
            {});
        std::vector<CameraRow> out;
        while (rows->Next()) {
            CameraRow row;
            row.key = rows->Text(0);
            row.mac = rows->Text(1);
            row.address = rows->Text(2);
            row.modelCode = static_cast<int>(rows->Int(3));
            row.model = rows->Text(4);
            row.version = rows->Unsigned(5);
            row.proc = rows->Unsigned(6);
            row.net = rows->Unsigned(7);
            row.firstSeen = rows->Text(8);
            row.lastSeen = rows->Text(9);
            out.push_back(std::move(row));
        }
        return out;
    }

    std::vector<ResultRow> LastResults() override {
        std::lock_guard lock(mutex_);
        // The highest id stands for the latest result, so order of start decides: if result 5 ends
        // after result 8, 8 is still given. Rows without a result are skipped, so a camera at work
        // shows its previous one.
        return ReadResults(std::string(kResultColumns) +
                               " WHERE r.id IN (SELECT MAX(x.id) FROM results x JOIN runs y ON"
                               " x.run_id = y.id WHERE x.result IS NOT NULL AND y.kind <>"
                               " 'identify' GROUP BY x.camera_key) ORDER BY r.camera_key",
                           {});
    }

private:
    // Reads to the end even where no rows are expected, so that a statement carried out step by
    // step, as in SQLite, is completed.
    void Run(const std::string& sql, const std::vector<SqlValue>& params) {
        auto rows = db_->Query(sql, params);
        while (rows->Next()) {
        }
    }

    // Gives 0 when no row comes back. The remaining rows are read before returning, for the same
    // reason as in Run.
    std::int64_t InsertedId(const std::string& sql, const std::vector<SqlValue>& params) {
        auto rows = db_->Query(sql, params);
        const std::int64_t id = rows->Next() ? rows->Int(0) : 0;
        while (rows->Next()) {
        }
        return id;
    }

    std::vector<RunRow> ReadRuns(const std::string& sql, const std::vector<SqlValue>& params) {
        auto rows = db_->Query(sql, params);
        std::vector<RunRow> out;
        while (rows->Next()) {
            out.push_back(ReadRun(*rows, 0));
        }
        return out;
    }

    std::vector<ResultRow> ReadResults(const std::string& sql,
                                       const std::vector<SqlValue>& params) {
        auto rows = db_->Query(sql, params);
        std::vector<ResultRow> out;
        while (rows->Next()) {
            out.push_back(ReadResult(*rows));
        }
        return out;
    }

    // Expects mutex_ to be held; both callers that write more than the camera also have a
    // transaction open. On insert $9 fills both times; on conflict first_seen is left alone.
    // Unknown facts do not erase known ones: a camera stored with version 12 and noted again
    // without one keeps 12, and a model code of 0 or an empty model counts as unknown. The address
    // is replaced each time. The MAC needs no update, since it is the key whenever it is known.
    void NoteCameraLocked(const CameraFacts& c) {
        Run("INSERT INTO cameras (camera_key, mac, address, model_code, model, version, proc, net,"
            " first_seen, last_seen) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9)"
            " ON CONFLICT (camera_key) DO UPDATE SET address = excluded.address,"
            " model_code = CASE WHEN excluded.model_code <> 0 THEN excluded.model_code"
            " ELSE cameras.model_code END,"
            " model = COALESCE(NULLIF(excluded.model, ''), cameras.model),"
            " version = COALESCE(excluded.version, cameras.version),"
            " proc = COALESCE(excluded.proc, cameras.proc),"
            " net = COALESCE(excluded.net, cameras.net), last_seen = excluded.last_seen",
            {c.Key(), TextOrNull(c.mac), c.address, std::int64_t{c.modelCode}, c.model,
             Number(c.version), Number(c.proc), Number(c.net), TimeStamp()});
    }

    std::mutex mutex_;
    std::unique_ptr<SqlConnection> db_;
};

}  // namespace

// Takes over the connection, whose tables must already exist, since nothing in this class creates
// them.
std::unique_ptr<Record> MakeSqlRecord(std::unique_ptr<SqlConnection> connection) {
    return std::make_unique<SqlRecord>(std::move(connection));
}

std::string SchemaStep(int step, const char* idColumn) {
    // Steps count from 0, and at() throws std::out_of_range for one that does not exist.
    std::string sql = kSchemaSteps.at(static_cast<std::size_t>(step));
    const std::string mark = "@ID@";
    for (std::size_t at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at)) {
        sql.replace(at, mark.size(), idColumn);
        // Moving past the inserted text keeps it from being searched again; an `idColumn` that
        // held the mark itself would otherwise loop without end. Step 0 has two marks, in runs and
        // in results.
        at += std::char_traits<char>::length(idColumn);
    }
    return sql;
}

}  // namespace kestrel::record
