/*
 * Opens an existing COLMAP database through SQLite and wraps the connection, its statements and
 * its write transaction in objects that release them on scope exit. Opening goes from a check of
 * the file's kind, through the SQLite open, to a schema check that itself runs as a prepared
 * statement. Statements and transactions borrow the connection, so the database object has to
 * outlive them. Errors come back as a return value plus text, and failure() reads that text from
 * the connection's latest error, so it must be called before another SQLite call replaces it.
 */
#include "colmap/colmap_database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace {

// One table the schema must hold and the columns that must be in it; tables and columns beyond
// these are not looked at.
struct required_table {
    const char* name;
    std::vector<const char*> columns;
};

// What this module reads and writes, as COLMAP 3.8 names it.
const required_table required_schema[] = {
    {"cameras", {"camera_id", "model", "width", "height", "params"}},
    {"images", {"image_id", "name", "camera_id"}},
    {"keypoints", {"image_id", "rows", "cols", "data"}},
    {"descriptors", {"image_id", "rows", "cols", "data"}},
    {"matches", {"pair_id", "rows", "cols", "data"}},
    {"two_view_geometries", {"pair_id", "rows", "cols", "data", "config", "F", "E", "H", "qvec", "tvec"}},
};

// SQLite compares identifiers without regard to ASCII case.
std::string lower(const std::string& s) {
    // tolower is undefined for a negative int, which a plain char above 0x7f can become, hence the
    // detour through unsigned char.
    std::string l = s;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
}

bool check_schema(const colmap_database& db, std::string& error) {
    colmap_statement columns(db, "SELECT name FROM pragma_table_info(?)");
    if (!columns.ok()) {
        error = db.failure("cannot read the schema");
        return false;
    }
    for (const required_table& table : required_schema) {
        // The statement is reused for the next table: it must be reset before a parameter can be
        // bound again.
        columns.reset();
        columns.bind_text(1, table.name);
        std::set<std::string> present;
        colmap_statement::step_result r;
        while ((r = columns.step()) == colmap_statement::step_result::row) present.insert(lower(columns.column_text(0)));
        if (r == colmap_statement::step_result::error) {
            error = db.failure("cannot read the schema");
            return false;
        }
        if (present.empty()) {
            error = db.path() + ": not a COLMAP database: it has no table \"" + table.name + "\"";
            return false;
        }
        for (const char* column : table.columns) {
            if (!present.count(lower(column))) {
                error = db.path() + ": not a COLMAP database: table \"" + table.name + "\" has no column \"" +
                        column + "\"";
                return false;
            }
        }
    }
    return true;
}

// Where char is signed, the bytes of a UTF-8 name are negative and would pass for less than 0x20;
// as unsigned, 0xC3 is 195 and is kept.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

// Replaces byte for byte, so the text keeps its length and its UTF-8 sequences stay whole.
std::string colmap_message_text(const std::string& text) {
    std::string shown = text;
    std::replace_if(shown.begin(), shown.end(), is_control, '?');
    return shown;
}

bool has_control_character(const std::string& text) { return std::any_of(text.begin(), text.end(), is_control); }

colmap_database::colmap_database(sqlite3* db, const std::string& path, colmap_access access)
    : db_(db), path_(path), access_(access) {}

// The v2 close accepts null, and puts off the real close while a statement is still unfinalized.
colmap_database::~colmap_database() { sqlite3_close_v2(db_); }

std::unique_ptr<colmap_database> colmap_database::open(const std::string& path, colmap_access access,
                                                       std::string& error) {
    // A database that is written is opened as every output is: no link
    // followed (SQLite would put its journal beside the link, not the file).
    const bool writes = access == colmap_access::read_write;
    struct stat st;
    // Reading follows a symbolic link and writing examines the link itself, so the link test below
    // can refuse only a database opened for writing.
    if ((writes ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) != 0) {
        error = path + ": cannot open the database: " + std::strerror(errno);
        return nullptr;
    }
    if (S_ISLNK(st.st_mode)) {
        error = path +
                ": cannot open the database: a symbolic link, which is not followed (name the file it points to)";
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": cannot open the database: not a regular file";
        return nullptr;
    }
    // No SQLITE_OPEN_CREATE: a missing file is an error, not a new empty database.
    const int flags = writes ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW : SQLITE_OPEN_READONLY;
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    // SQLite usually hands out a handle even when the open fails. It carries the message and still
    // has to be closed; it is null when it could not be allocated, and then the text comes from
    // the code alone.
    if (rc != SQLITE_OK) {
        error = path + ": cannot open the database: " +
                colmap_message_text(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        sqlite3_close_v2(handle);
        return nullptr;
    }
    // From here the object owns the handle, so the early returns below close it.
    std::unique_ptr<colmap_database> db(new colmap_database(handle, path, access));
    // COLMAP or a second matcher may hold the lock for a moment.
    sqlite3_busy_timeout(handle, 5000);
    // SQLite may open a file read-only although writing was asked for, when its permissions allow
    // no more. Testing here reports that before any work instead of at the first insert.
    if (access == colmap_access::read_write && sqlite3_db_readonly(handle, "main") == 1) {
        error = path + ": cannot write to the database: the file is read-only";
        return nullptr;
    }
    if (!check_schema(*db, error)) {
        if (access == colmap_access::read_only && sqlite3_errcode(handle) == SQLITE_CANTOPEN)
            error += " (SQLite could not open the files it keeps beside the database: one in WAL mode needs to "
                     "create its -shm file there even to be read, so its folder must be writable)";
        return nullptr;
    }
    return db;
}

std::string colmap_database::failure(const std::string& what) const {
    std::string message = path_ + ": " + what;
    // The code and message belong to the most recent call on this connection. SQLITE_OK means that
    // SQLite has nothing to add, and its text for that would only confuse.
    if (sqlite3_errcode(db_) != SQLITE_OK) message += ": " + colmap_message_text(sqlite3_errmsg(db_));
    return message;
}

// A constructor has no result to return, so a statement that cannot be prepared leaves stmt_ null,
// and callers test ok() before they bind or step.
colmap_statement::colmap_statement(const colmap_database& db, const char* sql) {
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

colmap_statement::~colmap_statement() { sqlite3_finalize(stmt_); }

// Any code other than a row or the end counts as an error, including a lock still held when the
// busy timeout runs out.
colmap_statement::step_result colmap_statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return step_result::row;
    if (rc == SQLITE_DONE) return step_result::done;
    return step_result::error;
}

// sqlite3_reset keeps the bound values, so they are cleared separately; a parameter not bound
// again is then NULL instead of a leftover of the last run.
void colmap_statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool colmap_statement::bind_int64(int index, std::int64_t value) {
    return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

bool colmap_statement::bind_double(int index, double value) {
    return sqlite3_bind_double(stmt_, index, value) == SQLITE_OK;
}

bool colmap_statement::bind_text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so value may be a temporary. The explicit size
    // keeps a name with a zero byte whole.
    return sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
           SQLITE_OK;
}

bool colmap_statement::bind_blob(int index, const void* data, std::size_t bytes) {
    // Binding zero bytes through a non-null pointer would store an empty blob, which SQLite keeps
    // apart from NULL.
    if (data == nullptr || bytes == 0) return sqlite3_bind_null(stmt_, index) == SQLITE_OK;
    return sqlite3_bind_blob64(stmt_, index, data, bytes, SQLITE_TRANSIENT) == SQLITE_OK;
}

int colmap_statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t colmap_statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string colmap_statement::column_text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    // The size is asked for after the text, because fetching the text may convert the value and
    // change its length.
    const int bytes = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes)) : std::string();
}

// The pointer belongs to SQLite and holds until the next step, reset or finalize, so callers copy
// or decode the bytes before that.
const void* colmap_statement::column_blob(int column) const { return sqlite3_column_blob(stmt_, column); }

std::size_t colmap_statement::column_bytes(int column) const {
    // After column_blob, as SQLite asks: the size of the blob just fetched.
    return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
}

// Starts nothing yet: begin() can fail and report why, which a constructor could not.
colmap_transaction::colmap_transaction(colmap_database& db) : db_(db) {}

colmap_transaction::~colmap_transaction() { rollback(); }

bool colmap_transaction::begin(std::string& error) {
    if (!db_.writable()) {
        error = db_.path() + ": the database was opened read-only";
        return false;
    }
    if (sqlite3_exec(db_.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = db_.failure("cannot begin a transaction");
        return false;
    }
    open_ = true;
    return true;
}

bool colmap_transaction::commit(std::string& error) {
    if (!open_) {
        error = db_.path() + ": no transaction to commit";
        return false;
    }
    if (sqlite3_exec(db_.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = db_.failure("cannot commit the transaction");
        // A COMMIT that fails, for instance on a lock, can leave the transaction open; rolling
        // back here releases the write lock at once.
        rollback();
        return false;
    }
    open_ = false;
    return true;
}

void colmap_transaction::rollback() {
    if (!open_) return;
    // A failed statement may have ended the transaction already; then there is nothing to undo.
    if (!sqlite3_get_autocommit(db_.handle())) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    open_ = false;
}
