// A thin RAII layer over SQLite's C API: a connection, a prepared statement
// and a transaction guard. It adds no policy; it turns result codes into
// quorvel::Error at the edge, keeping SQLite's own message (so a trigger's
// RAISE text reaches the caller unchanged).
//
// Thread safety: none. A Connection and its Statements are used by one thread
// at a time; the application keeps each space's connection behind a mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace quorvel::db {

// The error of the last failed call on `handle`, with SQLite's message.
Error error_from(sqlite3* handle, int rc);

// The text that a read expecting a row shows when there is none.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

// A bindable SQL value. Texts are copied into the statement (SQLITE_TRANSIENT).
struct Null {};

// One statement of a connection's cache, shared by the cache and the
// Statement it is lent to.
struct CachedStatementSlot {
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;      // a Statement holds it right now
  bool orphaned = false;  // the cache is gone: the borrower finalises it
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* owner) : stmt_(stmt), owner_(owner) {}
  // A statement lent out by its connection's cache: dropping it resets it
  // and clears its bindings instead of finalising it, and gives it back.
  Statement(std::shared_ptr<CachedStatementSlot> slot, sqlite3* owner)
      : stmt_(slot->stmt), owner_(owner), lent_(std::move(slot)) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, int64_t number);
  Status bind(int index, int number) { return bind(index, static_cast<int64_t>(number)); }
  Status bind(int index, Null);
  Status bind(int index, const std::optional<std::string>& text);
  Status bind_blob(int index, const void* data, size_t size);

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status.ok() ? (void)(status = bind(++index, args)) : (void)0), ...);
    return status;
  }

  // Advances one row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end, ignoring rows: for writes.
  Status run();
  void reset();

  int column_count() const;
  bool column_is_null(int column) const;
  int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::vector<unsigned char> column_blob(int column) const;
  // The column's bytes in SQLite's own buffer, without a copy; valid until
  // the statement steps, resets or is finalised.
  std::span<const unsigned char> column_blob_view(int column) const;

  // Typed reads that refuse a value of another storage class, with the text
  // "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {name}".
  Result<std::string> text_at(int column) const;
  Result<std::optional<std::string>> optional_text_at(int column) const;
  Result<std::optional<int64_t>> optional_int_at(int column) const;
  Result<int64_t> int_at(int column) const;
  // The bytes of a BLOB value in SQLite's own buffer (as column_blob_view).
  Result<std::span<const unsigned char>> blob_at(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Error type_error(int column) const;

  // Finalises an owned statement, or gives a lent one back to its cache.
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* owner_ = nullptr;
  std::shared_ptr<CachedStatementSlot> lent_;  // set for a cached statement
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (and with SQLITE_OPEN_CREATE creates) the file; ":memory:" works.
  static Result<Connection> open(const std::string& path,
                                 int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);

  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  // Prepares exactly one statement.
  Result<Statement> prepare(std::string_view sql);
  // The same, from the connection's cache of prepared statements: for the
  // few constant texts that run on every write (the op insert, the clock
  // watermark), where preparing costs more than running. `sql` must be a
  // fixed text, never one built from values. When the cached statement is
  // in use already, a fresh one is prepared.
  Result<Statement> prepare_cached(std::string_view sql);

  // execute, query_int and query_text through the statement cache.
  template <class... Args>
  Result<int64_t> execute_cached(std::string_view sql, const Args&... args) {
    QV_ASSIGN(Statement stmt, prepare_cached(sql));
    QV_TRY(stmt.bind_all(args...));
    QV_TRY(stmt.run());
    return changes();
  }
  template <class... Args>
  Result<std::optional<int64_t>> query_int_cached(std::string_view sql, const Args&... args) {
    QV_ASSIGN(Statement stmt, prepare_cached(sql));
    return first_int(stmt, args...);
  }
  template <class... Args>
  Result<std::optional<std::string>> query_text_cached(std::string_view sql, const Args&... args) {
    QV_ASSIGN(Statement stmt, prepare_cached(sql));
    return first_text(stmt, args...);
  }

  // Prepares, binds and runs a write; returns the rows it changed.
  template <class... Args>
  Result<int64_t> execute(std::string_view sql, const Args&... args) {
    QV_ASSIGN(Statement stmt, prepare(sql));
    QV_TRY(stmt.bind_all(args...));
    QV_TRY(stmt.run());
    return changes();
  }

  // Prepares and binds a read and steps to its first row; a read that finds
  // no row fails with kNoRowsText.
  template <class... Args>
  Result<Statement> query_row(std::string_view sql, const Args&... args) {
    QV_ASSIGN(Statement stmt, prepare(sql));
    QV_TRY(stmt.bind_all(args...));
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return Error{std::string(kNoRowsText), SQLITE_NOTFOUND};
    return stmt;
  }

  // Reads the first column of the first row as text; nullopt when no row.
  // A NULL in that column also reads as nullopt.
  template <class... Args>
  Result<std::optional<std::string>> query_text(std::string_view sql, const Args&... args) {
    QV_ASSIGN(Statement stmt, prepare(sql));
    return first_text(stmt, args...);
  }

  // Reads the first column of the first row as an integer; nullopt when no row.
  template <class... Args>
  Result<std::optional<int64_t>> query_int(std::string_view sql, const Args&... args) {
    QV_ASSIGN(Statement stmt, prepare(sql));
    return first_int(stmt, args...);
  }

  // Closes now and reports a failure (for instance statements still open);
  // on failure the connection stays open and usable. Closing an empty
  // connection succeeds.
  Status close();

  int64_t changes() const;
  bool in_transaction() const;
  sqlite3* raw() const { return handle_; }

  // SQLite's update hook: called on the writing thread, inside the write,
  // for every row inserted, updated or deleted (op is SQLITE_INSERT,
  // SQLITE_UPDATE or SQLITE_DELETE; db_name "main" or an attached name).
  using UpdateHook = void (*)(void* context, int op, const char* db_name, const char* table,
                              sqlite3_int64 rowid);
  // Installs `hook` with `context` as its first argument, replacing any
  // hook installed before (whose context is released). The connection keeps
  // `context` alive for as long as the hook is installed, so the hook never
  // sees a freed context; the hook is removed before the connection closes.
  void set_update_hook(UpdateHook hook, std::shared_ptr<void> context);

 private:
  // Keyed by SQL text.
  using StatementCache = std::unordered_map<std::string, std::shared_ptr<CachedStatementSlot>>;

  // The first column of a prepared read's first row, bound to `args`;
  // nullopt when there is no row or the column is NULL.
  template <class... Args>
  static Result<std::optional<int64_t>> first_int(Statement& stmt, const Args&... args) {
    QV_TRY(stmt.bind_all(args...));
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row || stmt.column_is_null(0)) return std::optional<int64_t>{};
    return std::optional<int64_t>{stmt.column_int64(0)};
  }
  template <class... Args>
  static Result<std::optional<std::string>> first_text(Statement& stmt, const Args&... args) {
    QV_TRY(stmt.bind_all(args...));
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return std::optional<std::string>{};
    return stmt.column_optional_text(0);
  }

  // Finalises every cached statement that is not lent out (a lent one is
  // finalised by its borrower); before the handle closes.
  void drop_statement_cache();

  sqlite3* handle_ = nullptr;
  // The argument of the installed update hook; empty when none is installed.
  std::shared_ptr<void> update_hook_context_;
  StatementCache statement_cache_;
};

// Opens a transaction and rolls it back on destruction unless committed.
// Uses the connection's default ("BEGIN", which is deferred) unless told.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  static Result<Transaction> begin(Connection& conn, Mode mode = Mode::Deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  // Rolls back now; harmless when already finished.
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_ = nullptr;
};

}  // namespace quorvel::db
