#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Exception.h"

// The record of every camera Kestrel identified and every run it made, kept
// across program starts. One row per camera in a run, written when the
// camera starts and completed when it finishes, each in a transaction of its
// own: whatever finished survives a crash.
namespace kestrel::record {

// The record cannot be opened, read or written; the message says why and
// what the user can do. Never stops the work that was to be recorded.
class RecordError : public Exception {
public:
    using Exception::Exception;
};

// A camera as identified. The key is its MAC address, or its address for a
// camera given by address whose MAC is not known.
struct CameraFacts {
    std::string mac;  // "02-00-00-0B-C2-10"; empty when unknown
    std::string address;
    int modelCode = 0;
    std::string model;
    std::optional<unsigned> version;
    std::optional<unsigned> proc;
    std::optional<unsigned> net;

    std::string Key() const { return mac.empty() ? "ip:" + address : mac; }
};

struct FileFacts {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

// SHA-256 and size of a file; nullopt when it cannot be read.
std::optional<FileFacts> DescribeFile(const std::filesystem::path& path);
// The same of `bytes`, the contents of `path` as a run read them: what a
// camera was sent, whatever the file holds later.
FileFacts DescribeBytes(const std::string& path, const void* bytes, std::size_t size);

enum class RunEnd { Finished, Stopped, Interrupted };
const char* RunEndText(RunEnd end);

struct RunStart {
    std::string kind;  // "firmware", "hardware", "state save", ...
    unsigned camerasAtOnce = 1;
    std::string workstation;
    std::string user;
    long pid = 0;
};

struct CameraStart {
    CameraFacts camera;
    std::optional<FileFacts> file;
    std::optional<unsigned> versionBefore;
};

struct CameraEnd {
    std::string result;
    std::string message;
    std::optional<unsigned> versionAfter;
    // How far it got: units (words or registers) confirmed of how many, and
    // whether one more may have reached the camera.
    std::optional<unsigned> confirmed;
    std::optional<unsigned> total;
    bool nextMayHaveLanded = false;
    // The camera as last identified, if it was.
    std::optional<CameraFacts> after;
    // The version before the work, where the camera was identified only then.
    std::optional<unsigned> versionBefore;
    // The file, where it was chosen only once the camera was known.
    std::optional<FileFacts> file;
};

// Rows as read back.
struct RunRow {
    std::int64_t id = 0;
    std::string kind;
    std::string started;
    std::string ended;   // empty while running
    std::string ending;  // "finished", "stopped", "interrupted"; empty while running
    unsigned camerasAtOnce = 1;
    std::string workstation;
    std::string user;
    long pid = 0;
};

struct ResultRow {
    std::int64_t id = 0;
    std::int64_t runId = 0;
    std::string kind;  // of the run
    std::string cameraKey;
    std::string mac;
    std::string address;
    std::string started;
    std::string ended;
    std::string result;  // empty while the camera works
    std::string message;
    std::string filePath;
    std::optional<std::uint64_t> fileSize;
    std::string fileSha256;
    std::optional<unsigned> versionBefore;
    std::optional<unsigned> versionAfter;
    std::optional<unsigned> confirmed;
    std::optional<unsigned> total;
    bool nextMayHaveLanded = false;
    // The camera's model as the inventory last knew it; empty when unknown.
    std::string model;
};

// How many cameras of a run ended with one result text. The message is kept
// only for a bare "skipped", whose reason older versions wrote there.
struct ResultTally {
    std::int64_t runId = 0;
    std::string result;  // empty while the camera works
    std::string message;
    std::int64_t count = 0;
};

struct CameraRow {
    std::string key;
    std::string mac;
    std::string address;
    int modelCode = 0;
    std::string model;
    std::optional<unsigned> version;
    std::optional<unsigned> proc;
    std::optional<unsigned> net;
    std::string firstSeen;
    std::string lastSeen;
};

struct HistoryFilter {
    std::string mac;    // results of this camera only
    std::string since;  // runs started at or after this time (ISO 8601, UTC)
    std::optional<std::int64_t> runId;
};

// Where the record lives by default: $XDG_DATA_HOME/kestrel/kestrel.db, or
// ~/.local/share/kestrel/kestrel.db.
std::filesystem::path DefaultRecordPath();

// The current time as the record writes it: "2026-12-16T12:34:56.789Z".
std::string TimeStamp();

class Record {
public:
    virtual ~Record() = default;

    // Inventory: adds the camera or brings its row up to date.
    virtual void NoteCamera(const CameraFacts& camera) = 0;
    virtual std::int64_t BeginRun(const RunStart& run) = 0;
    virtual void EndRun(std::int64_t run, RunEnd end) = 0;
    // A camera's row in a run; returns its id for CameraFinished.
    virtual std::int64_t CameraStarted(std::int64_t run, const CameraStart& start) = 0;
    virtual void CameraFinished(std::int64_t result, const CameraEnd& end) = 0;
    // Marks as interrupted the unfinished runs of `workstation` whose process
    // `alive` says is gone, with their unfinished cameras; returns how many runs.
    virtual int MarkInterrupted(const std::string& workstation, bool (*alive)(long pid)) = 0;

    virtual std::vector<RunRow> Runs(const HistoryFilter& filter) = 0;
    virtual std::vector<ResultRow> Results(const HistoryFilter& filter) = 0;
    virtual std::vector<CameraRow> Cameras() = 0;
    // The latest finished result of each camera key; identifying a camera is
    // no result of it.
    virtual std::vector<ResultRow> LastResults() = 0;

    // The results Results() gives, each with its run, handed over one at a
    // time as the store gives them, so memory does not grow with the record.
    // The record is busy until the last one is handed over.
    using ResultSink = std::function<void(const RunRow&, const ResultRow&)>;
    virtual void EachResult(const HistoryFilter& filter, const ResultSink& each) = 0;
    // A page of runs, newest first: at most `count` with an id below `below`,
    // or the newest when `below` is 0.
    virtual std::vector<RunRow> RunsBelow(std::int64_t below, std::size_t count) = 0;
    // A page of one run's results in order: at most `count` with an id above `above`.
    virtual std::vector<ResultRow> ResultsAbove(std::int64_t run, std::int64_t above,
                                                std::size_t count) = 0;
    virtual std::int64_t RunCount() = 0;
    // The results of the runs with ids from `first` to `last`, counted by text.
    virtual std::vector<ResultTally> Tallies(std::int64_t /*first*/, std::int64_t /*last*/) {
        return {};
    }
};

// Opens (and on first use creates, mode 0600) the SQLite record at `path`.
// Throws RecordError for a file that is not a record, from a newer Kestrel,
// that holds views or triggers Kestrel did not make, that is a symbolic link
// or that cannot be opened; such a file is left as it is, and a failed first
// open leaves no file behind. Links among the folders on the way are
// followed. Running as root, it makes no folder or file inside a folder of
// another user, where they would belong to root.
struct RecordOptions {
    // How long a write waits for another program's lock before it fails.
    int busyMilliseconds = 5000;
};
std::unique_ptr<Record> OpenSqliteRecord(const std::filesystem::path& path,
                                         const RecordOptions& options = {});

// A postgresql:// or postgres:// URL: the record of a team, in PostgreSQL.
bool IsDatabaseUrl(const std::string& where);
// Connects to the PostgreSQL record at `url` and creates or migrates its
// schema. A URL carrying a password is refused: libpq takes it from
// ~/.pgpass, PGPASSFILE or a service file. Throws RecordError.
std::unique_ptr<Record> OpenPostgresRecord(const std::string& url);
// The record `where` names: a PostgreSQL URL, an SQLite file, or, when
// empty, the SQLite file at its default place.
std::unique_ptr<Record> OpenRecord(const std::string& where);

// The schema version this build writes.
inline constexpr int kSchemaVersion = 1;

}  // namespace kestrel::record
