/*
 * Wraps SQLite handles in movable owners that release them on destruction, and turns result codes
 * into Error values. A Connection prepares Statements and keeps some in a cache of shared slots; a
 * Statement borrowed from it gives its slot back on release, or finalises the statement itself if
 * the cache went first. A Transaction keeps only a pointer to its Connection, which must therefore
 * outlive it and not be moved meanwhile.
 */
#include "db/sqlite.h"

#include <utility>

#include "base/bug.h"

namespace quorvel::db {

// The message and extended code describe the handle's latest call, so this must run before
// anything else uses the handle. The extended code is the finer one, for example
// SQLITE_CONSTRAINT_UNIQUE instead of SQLITE_CONSTRAINT; rc stands in when the handle recorded no
// error.
Error error_from(sqlite3* handle, int rc) {
  if (handle == nullptr) return Error{sqlite3_errstr(rc), rc};
  int extended = sqlite3_extended_errcode(handle);
  return Error{sqlite3_errmsg(handle), extended != 0 ? extended : rc};
}

// --- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), owner_(other.owner_), lent_(std::move(other.lent_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check, self-assignment would release the very statement it is meant to keep.
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    owner_ = other.owner_;
    lent_ = std::move(other.lent_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  // Covers an owned statement, a borrowed one whose cache was dropped, and a moved-from object,
  // where finalising null does nothing.
  if (!lent_ || lent_->orphaned) {
    sqlite3_finalize(stmt_);
  } else if (stmt_ != nullptr) {
    // The reset ends any read still in progress, so an idle cached statement holds no lock. SQLite
    // keeps bindings across a reset, so they are cleared separately or the next borrower would
    // inherit them.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    lent_->lent = false;
  }
  stmt_ = nullptr;
  lent_.reset();
}

namespace {
Status bound(sqlite3* owner, int rc) {
  if (rc == SQLITE_OK) return {};
  return error_from(owner, rc);
}
}  // namespace

Status Statement::bind(int index, std::string_view text) {
  return bound(owner_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                           SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, int64_t number) {
  return bound(owner_, sqlite3_bind_int64(stmt_, index, number));
}

Status Statement::bind(int index, Null) { return bound(owner_, sqlite3_bind_null(stmt_, index)); }

// An absent value becomes NULL, while a present but empty string stays an empty text.
Status Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind(index, Null{});
  return bind(index, std::string_view(*text));
}

// The data is copied, so the caller's buffer may go away after the call. For size 0 the pointer is
// not looked at: an empty vector may give null, which SQLite would bind as NULL.
Status Statement::bind_blob(int index, const void* data, size_t size) {
  // A zero-length blob must still be a blob, not NULL.
  if (size == 0) return bound(owner_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return bound(owner_, sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_from(owner_, rc);
}

// Goes on to SQLITE_DONE even when rows come back, because a statement left half way stays active
// and can keep its transaction open.
Status Statement::run() {
  for (;;) {
    QV_ASSIGN(bool has_row, step());
    if (!has_row) return {};
  }
}

// Needed before binding again, since SQLite refuses to bind on a statement that has been stepped
// but not reset. The ignored result code only repeats the last step's failure.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

// The text is fetched before its length because the first call may convert the value to UTF-8, and
// the length must be that of the converted form. Using the length keeps embedded NUL bytes. NULL
// reads as an empty string.
std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

// SQLite returns a null pointer for a zero-length blob too, so NULL and an empty blob both give an
// empty vector.
std::vector<unsigned char> Statement::column_blob(int column) const {
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::vector<unsigned char>(data, data + size);
}

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

}  // namespace

Error Statement::type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error{std::string("Invalid column type ") +
                   storage_class_name(sqlite3_column_type(stmt_, column)) +
                   " at index: " + std::to_string(column) + ", name: " + (name ? name : ""),
               SQLITE_MISMATCH};
}

// SQLite's getters convert silently, so an integer 5 would read as the text "5". The type is
// checked first also because it is undefined after a conversion.
Result<std::string> Statement::text_at(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return type_error(column);
  return column_text(column);
}

Result<std::optional<std::string>> Statement::optional_text_at(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return type_error(column);
  return std::optional<std::string>{column_text(column)};
}

Result<std::optional<int64_t>> Statement::optional_int_at(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<int64_t>{};
  if (type != SQLITE_INTEGER) return type_error(column);
  return std::optional<int64_t>{column_int64(column)};
}

// Unlike optional_int_at this refuses NULL; a stored REAL such as 2.0 fails in both.
Result<int64_t> Statement::int_at(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return type_error(column);
  return column_int64(column);
}

Result<std::span<const unsigned char>> Statement::blob_at(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return type_error(column);
  return column_blob_view(column);
}

std::span<const unsigned char> Statement::column_blob_view(int column) const {
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return {data, static_cast<size_t>(size)};
}

// --- Connection ------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      update_hook_context_(std::move(other.update_hook_context_)),
      statement_cache_(std::move(other.statement_cache_)) {}

namespace {
// Closes a handle whose update hook may hold `context`: the hook goes first,
// because a handle that closes as a zombie (statements still open) would
// otherwise keep calling it with a context about to be released.
void close_handle(sqlite3* handle, const std::shared_ptr<void>& context) {
  if (handle != nullptr && context) sqlite3_update_hook(handle, nullptr, nullptr);
  sqlite3_close_v2(handle);
}
}  // namespace

// The old hook context is replaced only after the old handle has closed, so the hook cannot run
// with a freed context.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    drop_statement_cache();
    close_handle(handle_, update_hook_context_);
    handle_ = std::exchange(other.handle_, nullptr);
    update_hook_context_ = std::move(other.update_hook_context_);
    statement_cache_ = std::move(other.statement_cache_);
  }
  return *this;
}

// Idle cached statements go first so that they do not hold the handle open. If the caller still
// has Statements, sqlite3_close_v2 defers the real close until the last one is finalised.
Connection::~Connection() {
  drop_statement_cache();
  close_handle(handle_, update_hook_context_);
}

void Connection::drop_statement_cache() {
  for (auto& [sql, slot] : statement_cache_) {
    if (slot->lent) {
      // The borrower co-owns the slot, so it can still read this flag after the map is cleared,
      // and release() then finalises the statement.
      slot->orphaned = true;
    } else {
      sqlite3_finalize(slot->stmt);
    }
  }
  statement_cache_.clear();
}

void Connection::set_update_hook(UpdateHook hook, std::shared_ptr<void> context) {
  if (handle_ == nullptr) raise_bug("在已关闭的连接上装更新钩子(必是 bug)");
  sqlite3_update_hook(handle_, hook, hook != nullptr ? context.get() : nullptr);
  // Released only now: the old hook can no longer be called with it.
  update_hook_context_ = hook != nullptr ? std::move(context) : nullptr;
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own lock on the connection, leaving protection to the
  // rule of one thread at a time. A failed open usually still yields a handle, which holds the
  // error text.
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(handle);  // closes the handle on every path
  if (rc != SQLITE_OK) return error_from(handle, rc);
  sqlite3_extended_result_codes(handle, 1);
  return conn;
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise. It stops at the
  // first failing statement; outside a transaction the earlier ones stay in effect.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error{message != nullptr ? message : sqlite3_errstr(rc), sqlite3_extended_errcode(handle_)};
  sqlite3_free(message);
  return error;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return error_from(handle_, rc);
  return Statement(stmt, handle_);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto found = statement_cache_.find(std::string(sql));
  if (found == statement_cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return error_from(handle_, rc);
    auto slot = std::make_shared<CachedStatementSlot>();
    slot->stmt = stmt;
    found = statement_cache_.emplace(std::string(sql), std::move(slot)).first;
  }
  // Two holders of one statement would reset each other's rows, so a nested use gets an uncached
  // statement that is finalised on release.
  if (found->second->lent) return prepare(sql);
  found->second->lent = true;
  return Statement(found->second, handle_);
}

Status Connection::close() {
  if (handle_ == nullptr) return {};
  // Cached statements would keep the handle from closing; a lent one
  // makes the close fail like any other open statement.
  bool any_lent = false;
  for (const auto& [sql, slot] : statement_cache_) any_lent = any_lent || slot->lent;
  // While a statement is lent the close is bound to fail, so the cache is left whole for further
  // use.
  if (!any_lent) drop_statement_cache();
  // Unlike sqlite3_close_v2 in the destructor, sqlite3_close refuses with SQLITE_BUSY while
  // statements are open, which lets the failure be reported.
  int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) return error_from(handle_, rc);
  handle_ = nullptr;
  update_hook_context_.reset();
  return {};
}

// Counts the latest INSERT, UPDATE or DELETE; other statements leave the number as it was, so read
// it right after the write.
int64_t Connection::changes() const { return sqlite3_changes64(handle_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

// --- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // Immediate takes the write lock here rather than at the first write. SQLite refuses BEGIN
  // inside a transaction; no guard is then made, so the outer one is not rolled back.
  QV_TRY(conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (conn_ == nullptr) return {};
  Status status = conn_->exec("COMMIT");
  if (status.ok()) {
    conn_ = nullptr;
  } else {
    // COMMIT can fail with the transaction still open, for example with SQLITE_BUSY. It is rolled
    // back at once, so a retry must repeat the whole transaction; the caller gets the COMMIT
    // error.
    rollback();
  }
  return status;
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // After some errors SQLite has already rolled back; only roll back what is open.
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace quorvel::db
