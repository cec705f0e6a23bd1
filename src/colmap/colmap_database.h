// An open COLMAP database: opening with its schema checked, prepared
// statements and transactions as scoped objects.
//
// Every statement text is a constant; values from outside (names, ids, blobs)
// only ever reach SQLite as bound parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

enum class colmap_access { read_only, read_write };

class colmap_database {
public:
    // Opens an existing database file (never creates one) and checks that it
    // holds the tables and columns this module reads and writes; columns it does
    // not use are ignored, so later COLMAP versions' additions do no harm. On
    // failure returns null and sets error to "<path>: <why>".
    static std::unique_ptr<colmap_database> open(const std::string& path, colmap_access access,
                                                 std::string& error);
    ~colmap_database();
    colmap_database(const colmap_database&) = delete;
    colmap_database& operator=(const colmap_database&) = delete;

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }
    bool writable() const { return access_ == colmap_access::read_write; }

    // "<path>: <what>", followed by SQLite's own message when it has one.
    std::string failure(const std::string& what) const;

private:
    colmap_database(sqlite3* db, const std::string& path, colmap_access access);

    sqlite3* db_;
    std::string path_;
    colmap_access access_;
};

// Text from a database (an image name, SQLite's message, which may quote the
// schema) fit for a one-line message: each control character shown as "?".
std::string colmap_message_text(const std::string& text);

// Whether text holds a control character (below 0x20, or 0x7f), which no
// list, pair file or one-line message can carry.
bool has_control_character(const std::string& text);

// A prepared statement, finalized when it goes out of scope. Parameters and
// columns are numbered as SQLite numbers them: parameters from 1, columns from 0.
class colmap_statement {
public:
    colmap_statement(const colmap_database& db, const char* sql);
    ~colmap_statement();
    colmap_statement(const colmap_statement&) = delete;
    colmap_statement& operator=(const colmap_statement&) = delete;

    // False when the statement could not be prepared; db.failure() says why.
    bool ok() const { return stmt_ != nullptr; }

    enum class step_result { row, done, error };
    step_result step();
    // Ready to run again, with no parameter bound.
    void reset();

    bool bind_int64(int index, std::int64_t value);
    bool bind_double(int index, double value);
    bool bind_text(int index, const std::string& value);
    // Copies the bytes; a null or empty blob binds NULL, as COLMAP writes empty blobs.
    bool bind_blob(int index, const void* data, std::size_t bytes);

    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int column) const;
    std::int64_t column_int64(int column) const;
    std::string column_text(int column) const;
    // The blob and its size; null and 0 for NULL.
    const void* column_blob(int column) const;
    std::size_t column_bytes(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// A write transaction that rolls back when it goes out of scope uncommitted.
// It takes the write lock when it begins, so that a second writer is found
// before any work is done rather than at the commit.
class colmap_transaction {
public:
    explicit colmap_transaction(colmap_database& db);
    ~colmap_transaction();
    colmap_transaction(const colmap_transaction&) = delete;
    colmap_transaction& operator=(const colmap_transaction&) = delete;

    // False when the transaction could not begin; error then says why.
    bool begin(std::string& error);
    bool commit(std::string& error);
    void rollback();

private:
    colmap_database& db_;
    bool open_ = false;
};
