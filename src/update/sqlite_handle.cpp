/*
 * Wraps the SQLite C interface and turns its error codes into SqliteError. A statement is prepared
 * on a database, bound, then stepped or run, and its columns are read only after a step that
 * returned true. A transaction rolls back on destruction unless commit succeeded.
 */
#include "update/sqlite_handle.h"

namespace korvan::update {

SqliteDatabase::SqliteDatabase(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // FULLMUTEX lets threads share the connection, and NOFOLLOW refuses a path that is a symbolic
    // link.
    const int code = sqlite3_open_v2(
        file.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    m_db.reset(db);  // a handle comes back even when opening failed
    // The handle is null only when SQLite could not allocate it; the message then comes from the
    // code alone.
    if (code != SQLITE_OK)
        throw SqliteError(code, "cannot open " + file.string() + ": " +
                                    (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
    // Another program (a second korvan-update) may write at the same moment.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
}

void SqliteDatabase::check(int code, const char* doing) const {
    // ROW and DONE are the normal results of a step, not errors.
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE)
        throw SqliteError(code, std::string(doing) + ": " + sqlite3_errmsg(m_db.get()));
}

void SqliteDatabase::exec(const char* sql) {
    check(sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr), sql);
}

SqliteStatement::SqliteStatement(const SqliteDatabase& db, const char* sql) : m_db(db) {
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr);
    m_statement.reset(statement);
    db.check(code, "preparing a statement");
}

SqliteStatement& SqliteStatement::bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may go away before the step.
    // Parameter indices start at 1, while columns start at 0.
    m_db.check(sqlite3_bind_text(m_statement.get(), index, value.data(),
                                 static_cast<int>(value.size()), SQLITE_TRANSIENT),
               "binding a value");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    m_db.check(sqlite3_bind_int64(m_statement.get(), index, value), "binding a value");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const std::optional<std::string>& value) {
    if (value)
        return bind(index, *value);
    m_db.check(sqlite3_bind_null(m_statement.get(), index), "binding a value");
    return *this;
}

bool SqliteStatement::step() {
    const int code = sqlite3_step(m_statement.get());
    m_db.check(code, "running a statement");
    return code == SQLITE_ROW;
}

void SqliteStatement::run() {
    // Steps to the end, dropping any rows, because a statement is complete only at DONE.
    while (step()) {
    }
}

std::optional<std::string> SqliteStatement::optional_text(int column) const {
    // The text is fetched before its length, since fetching may convert the value and change its
    // byte count. A null pointer means SQL NULL.
    const auto* text = sqlite3_column_text(m_statement.get(), column);
    if (!text)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(m_statement.get(), column)));
}

std::string SqliteStatement::text(int column) const {
    // NULL and an empty string look the same here; optional_text tells them apart.
    return optional_text(column).value_or(std::string());
}

std::int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(m_statement.get(), column);
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : m_db(db) {
    // IMMEDIATE takes the write lock at once, so the wait for another writer happens here and not
    // halfway through the transaction.
    m_db.exec("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
    // Calls SQLite directly and ignores the result, because exec() could throw from a destructor.
    if (!m_done)
        sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
    m_db.exec("COMMIT");
    // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
    m_done = true;
}

}  // namespace korvan::update
