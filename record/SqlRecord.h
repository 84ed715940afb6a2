#pragma once
// What the SQLite and the PostgreSQL record share: every statement, written
// once, and the reading of its rows. A store supplies only its connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "record/Record.h"

namespace kestrel::record {

// A statement's parameter: NULL, a number or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, std::string>;

// The rows of one statement, read in order.
class SqlRows {
public:
    virtual ~SqlRows() = default;
    // Moves to the next row; false once there is none.
    virtual bool Next() = 0;
    virtual bool Null(int column) const = 0;
    virtual std::string Text(int column) const = 0;  // empty for NULL
    virtual std::int64_t Int(int column) const = 0;  // 0 for NULL

    std::optional<unsigned> Unsigned(int column) const {
        if (Null(column)) {
            return std::nullopt;
        }
        return static_cast<unsigned>(Int(column));
    }
};

class SqlConnection {
public:
    virtual ~SqlConnection() = default;
    // `sql` numbers its parameters $1, $2, ...; values are never written into it.
    virtual std::unique_ptr<SqlRows> Query(const std::string& sql,
                                           const std::vector<SqlValue>& params) = 0;
    // The same, but the rows come from the store one at a time as they are
    // read, never all at once; the connection serves nothing else until the
    // rows are read or dropped. SQLite's statements do so already.
    virtual std::unique_ptr<SqlRows> Stream(const std::string& sql,
                                            const std::vector<SqlValue>& params) {
        return Query(sql, params);
    }
    // A transaction that holds the write lock from its start.
    virtual void Begin() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() noexcept = 0;
    // Whether the next commits must reach the disk before they return, or
    // may wait for the next one that must.
    virtual void Flush(bool /*eachCommit*/) {}
    // What a SELECT adds to lock the rows it reads until the commit.
    virtual const char* ForUpdate() const { return ""; }
};

// One transaction; rolled back unless committed.
class SqlTransaction {
public:
    explicit SqlTransaction(SqlConnection& db) : db_(db) { db_.Begin(); }
    ~SqlTransaction() {
        if (!done_) {
            db_.Rollback();
        }
    }
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;
    void Commit() {
        db_.Commit();
        done_ = true;
    }

private:
    SqlConnection& db_;
    bool done_ = false;
};

// The record kept through `connection`, whose schema is current.
std::unique_ptr<Record> MakeSqlRecord(std::unique_ptr<SqlConnection> connection);

// The schema's step from version `step` to `step` + 1, with `idColumn` the
// type of an automatic integer key in the store's own words.
std::string SchemaStep(int step, const char* idColumn);

}  // namespace kestrel::record
