/*
 * Opens a record kept in PostgreSQL through libpq, or hands any other location to the SQLite side.
 * The opening path refuses a URL with a password, connects, and creates or migrates the schema in
 * one transaction under an advisory lock; only then does the connection go to MakeSqlRecord.
 * Statements run either with their whole result in memory or streamed row by row, and both kinds
 * of rows are read through SqlRows. Failures reported by libpq become RecordError, except in a
 * rollback.
 */
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/OutsideText.h"
#include "record/DatabaseUrl.h"
#include "record/Record.h"
#include "record/SqlRecord.h"

namespace kestrel::record {
namespace {

// Serialises the schema's creation and migration between workstations.
constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock(734011)";

// Messages from libpq end in a newline, which would break the one-line error text.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// PostgreSQL refuses text that is not UTF-8, and NUL: such bytes are stored
// as U+FFFD, so that a camera's odd text never loses its result's row.
std::string StoredText(const std::string& text) {
    return Utf8Text(text);
}

// libpq hands every value over as text.
class Rows final : public SqlRows {
public:
    explicit Rows(PGresult* result) : result_(result) {}
    ~Rows() override { PQclear(result_); }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    // row_ starts at -1, so the first call moves to row 0 and an empty result returns false at
    // once. No column may be read before a call has returned true.
    bool Next() override { return ++row_ < PQntuples(result_); }
    bool Null(int column) const override { return PQgetisnull(result_, row_, column) == 1; }
    // libpq gives an empty string for NULL; only Null() tells it from a stored empty text.
    std::string Text(int column) const override { return PQgetvalue(result_, row_, column); }
    std::int64_t Int(int column) const override {
        // NULL must be caught first, because stoll throws on the empty text it would get.
        return Null(column) ? 0 : std::stoll(Text(column));
    }

private:
    PGresult* result_;
    int row_ = -1;
};

std::string ResultError(PGconn* db, const std::string& text) {
    // The connection's state after the failure picks the wording, so a dropped link is not
    // reported as a failed statement.
    return Trimmed((PQstatus(db) != CONNECTION_OK
                        ? "the connection to the record database was lost: "
                        : "the record database failed: ") +
                   text);
}

// Rows in libpq's single-row mode: one row in memory at a time.
class StreamedRows final : public SqlRows {
public:
    explicit StreamedRows(PGconn* db) : db_(db) {}
    ~StreamedRows() override {
        // The connection serves the next statement only once every result is read.
        PQclear(row_);
        // A caller that stops early still waits here while the remaining rows are read and thrown
        // away.
        while (PGresult* rest = PQgetResult(db_)) {
            PQclear(rest);
        }
    }
    StreamedRows(const StreamedRows&) = delete;
    StreamedRows& operator=(const StreamedRows&) = delete;

    bool Next() override {
        // The previous row is freed before the next is fetched. Text() returns copies, so strings
        // already taken stay valid.
        PQclear(row_);
        row_ = nullptr;
        if (ended_) {
            return false;
        }
        PGresult* result = PQgetResult(db_);
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_SINGLE_TUPLE) {
            row_ = result;
            return true;
        }
        // Whatever is not a row ends the stream: the empty closing result, an error, or no result
        // at all. Later calls then return false without asking the connection again.
        ended_ = true;
        // The message belongs to the result, so it is copied before PQclear.
        const std::string text = PQresultErrorMessage(result);
        PQclear(result);
        // PQresultStatus reports a null result as a fatal error, though null here just means
        // nothing is left; hence the separate test. A real error can still arrive after some rows
        // were delivered.
        if (result != nullptr && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            throw RecordError(ResultError(db_, text));
        }
        return false;
    }
    bool Null(int column) const override { return PQgetisnull(row_, 0, column) == 1; }
    std::string Text(int column) const override { return PQgetvalue(row_, 0, column); }
    std::int64_t Int(int column) const override {
        return Null(column) ? 0 : std::stoll(Text(column));
    }

private:
    PGconn* db_;
    PGresult* row_ = nullptr;
    bool ended_ = false;
};

// Owns the PGconn and closes it on destruction.
class PgConnection final : public SqlConnection {
public:
    explicit PgConnection(PGconn* connection) : db_(connection) {}
    ~PgConnection() override { PQfinish(db_); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    std::unique_ptr<SqlRows> Query(const std::string& sql,
                                   const std::vector<SqlValue>& params) override {
        std::vector<std::string> texts;
        const std::vector<const char*> values = Values(params, texts);
        // No parameter types are given, so the server infers them; the final 0 asks for results as
        // text, which the row classes rely on.
        PGresult* result = PQexecParams(db_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                        values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const std::string text = PQresultErrorMessage(result);
            PQclear(result);
            throw RecordError(ResultError(db_, text));
        }
        return std::make_unique<Rows>(result);
    }

    std::unique_ptr<SqlRows> Stream(const std::string& sql,
                                    const std::vector<SqlValue>& params) override {
        std::vector<std::string> texts;
        const std::vector<const char*> values = Values(params, texts);
        if (PQsendQueryParams(db_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0) != 1) {
            throw RecordError(ResultError(db_, PQerrorMessage(db_)));
        }
        // Built before single-row mode is requested: the statement is already sent, so if the
        // request fails, the destructor reads its results and leaves the connection usable.
        auto rows = std::make_unique<StreamedRows>(db_);
        // libpq accepts this only directly after the send, before the first PQgetResult.
        if (PQsetSingleRowMode(db_) != 1) {
            throw RecordError(ResultError(db_, "cannot read the rows one at a time"));
        }
        return rows;
    }
    void Begin() override { Run("BEGIN"); }
    void Commit() override { Run("COMMIT"); }
    // Calls PQexec directly instead of Run, which can throw; a failed rollback is ignored.
    void Rollback() noexcept override { PQclear(PQexec(db_, "ROLLBACK")); }
    const char* ForUpdate() const override { return " FOR UPDATE"; }

    // Creates or migrates the schema, one workstation at a time.
    void Prepare() {
        // PostgreSQL undoes schema changes of an uncommitted transaction, so an exception from
        // Migrate leaves the tables as they were. The advisory lock also lasts just as long as
        // this transaction.
        SqlTransaction t(*this);
        Migrate();
        t.Commit();
    }

private:
    // libpq takes every value as text; `texts` keeps the numbers' texts alive.
    static std::vector<const char*> Values(const std::vector<SqlValue>& params,
                                           std::vector<std::string>& texts) {
        // Sized in full before any pointer is taken: growing the vector later would move the
        // strings and leave earlier c_str() pointers dangling.
        texts.assign(params.size(), std::string());
        // An entry that is neither number nor text stays null, which libpq sends as SQL NULL. For
        // {7, "a"} the values are "7" and "a".
        std::vector<const char*> values(params.size(), nullptr);
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
                texts[i] = std::to_string(*number);
                values[i] = texts[i].c_str();
            } else if (const auto* text = std::get_if<std::string>(&params[i])) {
                texts[i] = StoredText(*text);
                values[i] = texts[i].c_str();
            }
        }
        return values;
    }

    void Run(const std::string& sql) {
        auto rows = Query(sql, {});
        while (rows->Next()) {
        }
    }

    // First column of the first row; no row and SQL NULL both give an empty string.
    std::string One(const std::string& sql) {
        auto rows = Query(sql, {});
        return rows->Next() ? rows->Text(0) : std::string();
    }

    // Several statements, which only the simple protocol takes.
    void Script(const std::string& sql) {
        PGresult* result = PQexec(db_, sql.c_str());
        // PQexec returns the last statement's result, or that of the one that failed. A script
        // must therefore not end in a SELECT, whose PGRES_TUPLES_OK would count as failure.
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        const std::string text = PQresultErrorMessage(result);
        PQclear(result);
        if (!ok) {
            throw RecordError(Trimmed("the record database failed: " + text));
        }
    }

    void Migrate() {
        // Comes before the version is read: a second workstation waits here until the first one's
        // transaction has ended, and so does not repeat its steps.
        Run(kSchemaLock);
        int version = 0;
        // to_regclass gives NULL for a missing table, where selecting from it would fail and abort
        // the transaction. "t" is the text form of true.
        if (One("SELECT to_regclass('kestrel_schema') IS NOT NULL") == "t") {
            const std::string highest = One("SELECT MAX(version) FROM kestrel_schema");
            // MAX over an empty table is NULL, which One returns as empty text; that counts as
            // version 0.
            version = highest.empty() ? 0 : std::stoi(highest);
        } else {
            // Without the version table, tables with these names cannot be told from a stranger's,
            // so even one of them stops the opening before anything is created.
            if (One("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema ="
                    " current_schema() AND table_name IN ('cameras', 'runs', 'results')") != "0") {
                throw RecordError(
                    "the database holds tables of another program, not a Kestrel record; it "
                    "is left as it is");
            }
            Run("CREATE TABLE kestrel_schema (version INTEGER NOT NULL)");
            // The row must exist for the UPDATE at the end to have something to change.
            Run("INSERT INTO kestrel_schema VALUES (0)");
        }
        if (version > kSchemaVersion) {
            throw RecordError("the record database was written by a newer Kestrel (schema " +
                              std::to_string(version) + ", this one knows " +
                              std::to_string(kSchemaVersion) + "); it is left as it is");
        }
        // Must precede the schema steps and the version update, which could already set off a
        // foreign trigger or rule.
        RefuseForeignTriggers();
        // Step n leads from version n to n + 1: were kSchemaVersion 3, a record at version 1 would
        // run steps 1 and 2, and a new one steps 0 to 2.
        for (int step = version; step < kSchemaVersion; ++step) {
            Script(SchemaStep(step, "BIGSERIAL PRIMARY KEY"));
        }
        Query("UPDATE kestrel_schema SET version = $1", {std::int64_t{kSchemaVersion}});
    }

    // Kestrel makes no trigger or rule: one on its tables was added by
    // someone else and would run on every write. The rest of a shared
    // database is not Kestrel's business.
    void RefuseForeignTriggers() {
        constexpr char kOwnTables[] = "('cameras', 'runs', 'results', 'kestrel_schema')";
        // Internal triggers are left out because PostgreSQL creates them itself for foreign keys.
        // Sorting makes the one that is named the same on each attempt.
        const std::string trigger = One(
            std::string("SELECT t.tgname || ' on ' || c.relname FROM pg_trigger t JOIN pg_class c"
                        " ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace"
                        " WHERE NOT t.tgisinternal AND n.nspname = current_schema() AND"
                        " c.relname IN ") +
            kOwnTables + " ORDER BY 1 LIMIT 1");
        const std::string rule =
            One(std::string("SELECT rulename || ' on ' || tablename FROM pg_rules WHERE"
                            " schemaname = current_schema() AND tablename IN ") +
                kOwnTables + " ORDER BY 1 LIMIT 1");
        if (!trigger.empty() || !rule.empty()) {
            throw RecordError(
                "the record database holds " +
                (trigger.empty() ? "the rule \"" + rule : "the trigger \"" + trigger) +
                "\", which Kestrel did not make; it is left as it is");
        }
    }

    PGconn* db_;
};

}  // namespace

bool IsDatabaseUrl(const std::string& where) {
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Record> OpenPostgresRecord(const std::string& url) {
    // A password in the URL would sit in settings files, shell histories and
    // process lists.
    if (DatabaseUrlCarriesPassword(url)) {
        throw RecordError(
            "the database URL carries a password; it belongs in ~/.pgpass, the file PGPASSFILE "
            "names or a service file (pg_service.conf), never in the URL");
    }
    // The final 1 in the call makes libpq expand the URL given as dbname. Keys after dbname
    // override the URL's own, so the 5-second limit and the application name hold whatever the URL
    // says.
    const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char* values[] = {url.c_str(), "5", "kestrel", nullptr};
    PGconn* connection = PQconnectdbParams(keys, values, 1);
    if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
        // A null connection means libpq could not allocate one. The message is copied before
        // PQfinish frees the connection it belongs to; PQfinish accepts null.
        const std::string text = connection ? PQerrorMessage(connection) : "out of memory";
        PQfinish(connection);
        throw RecordError(Trimmed("cannot reach the record database: " + text));
    }
    // From here the PgConnection closes the connection, also when Prepare throws.
    auto db = std::make_unique<PgConnection>(connection);
    db->Prepare();
    return MakeSqlRecord(std::move(db));
}

std::unique_ptr<Record> OpenRecord(const std::string& where) {
    if (IsDatabaseUrl(where)) {
        return OpenPostgresRecord(where);
    }
    // An empty location selects the default SQLite path; other text that is not a database URL is
    // taken as a file path.
    return OpenSqliteRecord(where.empty() ? DefaultRecordPath() : std::filesystem::path(where));
}

}  // namespace kestrel::record
