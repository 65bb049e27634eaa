// A thin RAII layer over libpq for the relay's PostgreSQL store: a
// connection, the rows of one statement and a transaction guard. It adds
// no policy; it turns libpq's failures into quorvel::Error at the edge,
// keeping PostgreSQL's own message in the sentence.
//
// Every value goes to the server as a parameter in binary form with its
// type named (never pasted into SQL text), and every result comes back in
// binary form, so numbers and byte strings travel without text escaping.
//
// Thread safety: none. A Connection and the Rows it returned are used by
// one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace quorvel::relay::store::pg {

// One bound parameter: its type, its bytes in that type's binary form (or
// text form, for an array literal) and whether it is NULL.
struct Param {
  Oid type = 0;
  std::string bytes;
  int format = 1;  // 1 binary, 0 text
  bool null = false;
};

Param int8(int64_t value);
Param text(std::string_view value);
Param bytea(std::span<const uint8_t> value);
Param boolean(bool value);
// A bigint[] (sent as its text literal, "{1,2,3}").
Param int8_array(std::span<const int64_t> values);
// A text[] (sent as its text literal, every element quoted and escaped, so
// that commas, braces, quotes, backslashes and the word NULL stay text).
Param text_array(std::span<const std::string> values);

// libpq's message as one line of a sentence: without its trailing newline,
// its inner line breaks turned into spaces.
std::string one_line(const char* message);

// The rows of one successful statement, read in binary form. Column
// readers check the column's type and fail with a sentence on a mismatch
// or a NULL, which is a mistake in this program's SQL, not in the data.
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result) {}

  int count() const { return PQntuples(result_.get()); }
  // How many rows an INSERT, UPDATE or DELETE touched.
  int64_t affected() const;
  // The command tag ("INSERT 0 1", "COMMIT").
  std::string command() const { return PQcmdStatus(result_.get()); }

  bool is_null(int row, int col) const { return PQgetisnull(result_.get(), row, col) != 0; }
  Result<int64_t> int_at(int row, int col) const;
  Result<bool> bool_at(int row, int col) const;
  Result<std::string> text_at(int row, int col) const;
  Result<std::vector<uint8_t>> bytes_at(int row, int col) const;

 private:
  Status expect(int row, int col, std::initializer_list<Oid> types) const;

  struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  std::unique_ptr<PGresult, Clear> result_;
};

class Connection {
 public:
  // Connects with a libpq connection string ("host=/run/pg dbname=relay")
  // or URI. The error carries libpq's message.
  static Result<Connection> open(const std::string& conninfo);

  // One statement with its parameters, in the open transaction or in one
  // of its own. The statement is prepared on this connection at its first
  // run and run by name after that, which spares the server parsing and
  // planning it again: most of its work for the relay's short statements.
  Result<Rows> exec(const char* sql, std::initializer_list<Param> params = {});
  Result<Rows> exec(const char* sql, std::span<const Param> params);
  // Several statements without parameters (a schema step).
  Status exec_script(const char* sql);

  // The SQLSTATE of the last statement that failed on this connection
  // ("40P01") since clear_failure(); a later ROLLBACK does not clear it.
  const std::string& last_sqlstate() const { return last_sqlstate_; }
  void clear_failure() { last_sqlstate_.clear(); }
  // True when the last failure was one the server asks the client to retry
  // as a whole: a deadlock or a serialisation failure.
  bool last_failure_is_transient() const;

  // Runs `sql` (a SET of a session setting) now, and again on each new
  // session a reset opens before its first statement, so that the setting
  // holds for the connection's whole life and not only its first session.
  Status keep_for_session(std::string sql);

  // Reconnects with the same settings when the server went away since the
  // last call; a no-op on a good connection. The next statement reports a
  // failure to reconnect, or to bring back a kept setting.
  void reset_if_broken();

 private:
  Connection() = default;
  Result<Rows> check(PGresult* result);
  // Runs the kept settings on a session that has not had them yet.
  Status restore_session();

  struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
  std::string last_sqlstate_;
  // Statement names by their text and parameter types, for this session of
  // the connection (a reset forgets them, as the server does).
  std::unordered_map<std::string, std::string> prepared_;
  std::vector<std::string> session_settings_;
  bool settings_restored_ = true;  // false on a new session until they ran
};

// BEGIN at creation, ROLLBACK when it goes without commit(). Used like
// db::Transaction: a function returns early (an Error or a refused
// Outcome) and everything it wrote is gone.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;  // null once committed or rolled back
};

}  // namespace quorvel::relay::store::pg
