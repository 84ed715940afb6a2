#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "record/Record.h"
#include "record/SqlRecord.h"

namespace kestrel::record {
namespace {

std::string ErrorOf(sqlite3* db) {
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

void Execute(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        sqlite3_free(error);
        throw RecordError(ErrorOf(db));
    }
}

// SQLite numbers parameters ?1, ?2, ...
std::string Numbered(const std::string& sql) {
    std::string out = sql;
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') {
            out[i] = '?';
        }
    }
    return out;
}

class Statement final : public SqlRows {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            Fail();
        }
    }
    ~Statement() override { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Bind(int i, const SqlValue& value) {
        int rc = SQLITE_OK;
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            rc = sqlite3_bind_int64(statement_, i, *number);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            rc = sqlite3_bind_text(statement_, i, text->data(), static_cast<int>(text->size()),
                                   SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(statement_, i);
        }
        if (rc != SQLITE_OK) {
            Fail();
        }
    }

    bool Next() override {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            Fail();
        }
        return false;
    }

    std::string Text(int column) const override {
        const auto* text = sqlite3_column_text(statement_, column);
        return text == nullptr
                   ? std::string()
                   : std::string(
                         reinterpret_cast<const char*>(text),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    std::int64_t Int(int column) const override { return sqlite3_column_int64(statement_, column); }
    bool Null(int column) const override {
        return sqlite3_column_type(statement_, column) == SQLITE_NULL;
    }

private:
    [[noreturn]] void Fail() const { throw RecordError(ErrorOf(db_)); }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// The version of the file's schema; 0 for a new one.
int SchemaVersion(sqlite3* db) {
    Statement s(db, "PRAGMA user_version");
    return s.Next() ? static_cast<int>(s.Int(0)) : 0;
}

class SqliteConnection final : public SqlConnection {
public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override { sqlite3_close_v2(db_); }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    std::unique_ptr<SqlRows> Query(const std::string& sql,
                                   const std::vector<SqlValue>& params) override {
        auto statement = std::make_unique<Statement>(db_, Numbered(sql));
        for (std::size_t i = 0; i < params.size(); ++i) {
            statement->Bind(static_cast<int>(i + 1), params[i]);
        }
        return statement;
    }
    void Begin() override { Execute(db_, "BEGIN IMMEDIATE"); }
    void Commit() override { Execute(db_, "COMMIT"); }
    void Rollback() noexcept override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

    // Every commit survives the program's crash or kill. A finished camera's
    // result and a run's end also reach the disk before the call returns;
    // the rows written as a camera starts get there with the next of those,
    // which spares a disk flush per camera.
    void Flush(bool eachCommit) override {
        if (eachCommit != flushed_) {
            Execute(db_, eachCommit ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
            flushed_ = eachCommit;
        }
    }

private:
    sqlite3* db_;
    bool flushed_ = true;
};

// Running as root with another user's HOME (sudo -E), a folder or a file
// made in that user's folders would belong to root and lock the user out.
void RefuseRootInOthersFolder(const std::filesystem::path& existing,
                              const std::filesystem::path& wanted) {
    struct stat folder {};
    if (::geteuid() != 0 || ::stat(existing.c_str(), &folder) != 0 || folder.st_uid == 0) {
        return;
    }
    throw RecordError("the record " + wanted.string() + " is not made: this program runs as " +
                      "root, and " + existing.string() + " belongs to user " +
                      std::to_string(folder.st_uid) +
                      ", who could not use it then; run once as that user, or name another "
                      "record with --database");
}

// The record's path with every link among its folders resolved, so SQLite,
// which follows none, can open it; the folders are made, for this user only,
// when missing.
std::filesystem::path ResolvedPath(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(path, error);
    if (error || !whole.has_filename()) {
        throw RecordError("cannot use the record " + path.string() + ": not a file name");
    }
    std::filesystem::path folder = whole.parent_path();
    if (!std::filesystem::exists(folder, error)) {
        std::filesystem::path existing = folder;
        while (!existing.empty() && existing != existing.root_path() &&
               !std::filesystem::exists(existing, error)) {
            existing = existing.parent_path();
        }
        RefuseRootInOthersFolder(existing, whole);
        std::filesystem::create_directories(folder, error);
        if (error) {
            throw RecordError("cannot create the folder of the record " + folder.string() + ": " +
                              error.message());
        }
        ::chmod(folder.c_str(), 0700);
    }
    folder = std::filesystem::canonical(folder, error);
    if (error) {
        throw RecordError("cannot open the folder of the record " + whole.parent_path().string() +
                          ": " + error.message());
    }
    return folder / whole.filename();
}

// Creates the file with no rights for others before SQLite sees it; SQLite
// gives its journal files the same rights. True when it made the file.
bool CreateFile(const std::filesystem::path& path) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (S_ISLNK(existing.st_mode)) {
            throw RecordError("the record " + path.string() +
                              " is a symbolic link, which Kestrel does not follow; it is left as "
                              "it is");
        }
        return false;
    }
    RefuseRootInOthersFolder(path.parent_path(), path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
        throw RecordError("cannot create the record " + path.string() + ": " +
                          std::strerror(errno));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return fd >= 0;
}

// Refuses a file of a newer Kestrel or of another program; asked before
// anything is written, and again inside the migration's transaction.
void CheckOwnSchema(sqlite3* db, const std::filesystem::path& path) {
    const int version = SchemaVersion(db);
    if (version > kSchemaVersion) {
        throw RecordError("the record " + path.string() +
                          " was written by a newer Kestrel (schema " + std::to_string(version) +
                          ", this one knows " + std::to_string(kSchemaVersion) +
                          "); it is left as it is");
    }
    if (version == 0) {
        Statement s(db, "SELECT COUNT(*) FROM sqlite_master");
        if (s.Next() && s.Int(0) != 0) {
            throw RecordError("the file " + path.string() +
                              " holds another database, not a Kestrel record; it is left as it is");
        }
    }
    // Kestrel makes neither: a trigger would run on every write, a view
    // could stand in for a table.
    Statement foreign(db,
                      "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view')"
                      " ORDER BY type, name LIMIT 1");
    if (foreign.Next()) {
        throw RecordError("the record " + path.string() + " holds the " + foreign.Text(0) + " \"" +
                          foreign.Text(1) + "\", which Kestrel did not make; it is left as it is");
    }
}

void Migrate(SqliteConnection& connection, sqlite3* db, const std::filesystem::path& path) {
    SqlTransaction t(connection);
    CheckOwnSchema(db, path);
    const int version = SchemaVersion(db);
    for (int step = version; step < kSchemaVersion; ++step) {
        Execute(db, SchemaStep(step, "INTEGER PRIMARY KEY").c_str());
    }
    if (version != kSchemaVersion) {
        Execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    }
    t.Commit();
}

std::unique_ptr<Record> OpenFile(const std::filesystem::path& path, const RecordOptions& options) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    if (rc != SQLITE_OK) {
        const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw RecordError("cannot open the record " + path.string() + ": " + text);
    }
    // Closes the file on every way out.
    auto connection = std::make_unique<SqliteConnection>(db);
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
        Migrate(*connection, db, path);
    } catch (const RecordError& e) {
        const std::string& text = e.message();
        if (text.rfind("the record", 0) == 0 && text.find(path.string()) == std::string::npos) {
            throw RecordError(path.string() + ": " + text + "; it is left as it is");
        }
        throw;
    }
    return MakeSqlRecord(std::move(connection));
}

}  // namespace

std::unique_ptr<Record> OpenSqliteRecord(const std::filesystem::path& given,
                                         const RecordOptions& options) {
    const std::filesystem::path path = ResolvedPath(given);
    const bool created = CreateFile(path);
    try {
        return OpenFile(path, options);
    } catch (const RecordError&) {
        // A record that could not be made leaves no empty file behind.
        if (created) {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
                ::unlink((path.string() + suffix).c_str());
            }
        }
        throw;
    }
}

}  // namespace kestrel::record
