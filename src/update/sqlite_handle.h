#pragma once
// SQLite's handles with their owners: a database connection closed and a
// statement finalized on every path out. Values reach SQL only as bound
// parameters. Failures throw SqliteError with SQLite's own message.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvan::update {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& what) : std::runtime_error(what), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

class SqliteDatabase {
public:
    // Opens (creating it when missing) the database file `file`.
    explicit SqliteDatabase(const std::filesystem::path& file);
    sqlite3* get() const { return m_db.get(); }
    // Runs statements that take no parameters and return nothing of interest.
    void exec(const char* sql);
    // Throws SqliteError for `code` unless it is SQLITE_OK.
    void check(int code, const char* doing) const;

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, Close> m_db;
};

class SqliteStatement {
public:
    SqliteStatement(const SqliteDatabase& db, const char* sql);

    // Binds parameter `index` (from 1); an empty optional binds NULL.
    SqliteStatement& bind(int index, const std::string& value);
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, const std::optional<std::string>& value);
    // True while a row is there to read; false once the statement is done.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::int64_t integer(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    const SqliteDatabase& m_db;
    std::unique_ptr<sqlite3_stmt, Finalize> m_statement;
};

// Commits when ended by commit(), rolls back on every other path out.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDatabase& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    void commit();

private:
    SqliteDatabase& m_db;
    bool m_done = false;
};

}  // namespace korvan::update
