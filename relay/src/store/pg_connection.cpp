#include "store/pg_connection.h"

#include <cstdlib>
#include <cstring>

namespace quorvel::relay::store::pg {

namespace {

// The built-in types' OIDs, fixed in every PostgreSQL release (the
// server's catalog headers are not part of libpq's).
constexpr Oid kBool = 16;
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kVarchar = 1043;
constexpr Oid kInt8Array = 1016;

// The relay runs a few dozen statements of its own; more are made up at
// run time.
constexpr size_t kMostPrepared = 128;
constexpr Oid kTextArray = 1009;

uint64_t read_big_endian(const char* bytes, int length) {
  uint64_t value = 0;
  for (int i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

// libpq's messages end with a newline and sometimes span lines; the
// sentence they go into wants one line.
std::string one_line(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text.empty() ? "no message" : text;
}

Param int8(int64_t value) {
  std::string bytes(8, '\0');
  auto bits = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  return Param{kInt8, std::move(bytes)};
}

Param text(std::string_view value) { return Param{kText, std::string(value)}; }

Param bytea(std::span<const uint8_t> value) {
  return Param{kBytea, std::string(reinterpret_cast<const char*>(value.data()), value.size())};
}

Param boolean(bool value) { return Param{kBool, std::string(1, value ? '\1' : '\0')}; }

Param int8_array(std::span<const int64_t> values) {
  std::string literal = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) literal += ',';
    literal += std::to_string(values[i]);
  }
  literal += '}';
  return Param{kInt8Array, std::move(literal), /*format=*/0};
}

Param text_array(std::span<const std::string> values) {
  // Every element in double quotes: an unquoted one would lose its
  // surrounding spaces and read NULL as a null. Inside quotes only the
  // quote and the backslash need a backslash before them.
  std::string literal = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) literal += ',';
    literal += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return Param{kTextArray, std::move(literal), /*format=*/0};
}

// --- Rows -------------------------------------------------------------------

int64_t Rows::affected() const {
  const char* tuples = PQcmdTuples(result_.get());
  return (tuples && *tuples) ? std::strtoll(tuples, nullptr, 10) : 0;
}

Status Rows::expect(int row, int col, std::initializer_list<Oid> types) const {
  if (row >= count() || col >= PQnfields(result_.get())) {
    return fail("The relay read row " + std::to_string(row) + ", column " + std::to_string(col) +
                " of a PostgreSQL result that does not have it.");
  }
  Oid actual = PQftype(result_.get(), col);
  bool known = false;
  for (Oid type : types) known = known || type == actual;
  if (!known) {
    return fail("The relay read column " + std::to_string(col) +
                " of a PostgreSQL result as the wrong type (its type OID is " +
                std::to_string(actual) + ").");
  }
  if (is_null(row, col)) {
    return fail("The relay read column " + std::to_string(col) +
                " of a PostgreSQL result as a value, but it is NULL.");
  }
  return {};
}

Result<int64_t> Rows::int_at(int row, int col) const {
  QV_TRY(expect(row, col, {kInt8, kInt4, kInt2}));
  int length = PQgetlength(result_.get(), row, col);
  uint64_t bits = read_big_endian(PQgetvalue(result_.get(), row, col), length);
  switch (length) {
    case 2:
      return static_cast<int64_t>(static_cast<int16_t>(bits));
    case 4:
      return static_cast<int64_t>(static_cast<int32_t>(bits));
    case 8:
      return static_cast<int64_t>(bits);
    default:
      return fail("PostgreSQL sent an integer of " + std::to_string(length) + " bytes.");
  }
}

Result<bool> Rows::bool_at(int row, int col) const {
  QV_TRY(expect(row, col, {kBool}));
  return *PQgetvalue(result_.get(), row, col) != 0;
}

Result<std::string> Rows::text_at(int row, int col) const {
  QV_TRY(expect(row, col, {kText, kVarchar}));
  return std::string(PQgetvalue(result_.get(), row, col),
                     static_cast<size_t>(PQgetlength(result_.get(), row, col)));
}

Result<std::vector<uint8_t>> Rows::bytes_at(int row, int col) const {
  QV_TRY(expect(row, col, {kBytea}));
  const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(result_.get(), row, col));
  return std::vector<uint8_t>(data, data + PQgetlength(result_.get(), row, col));
}

// --- Connection ----------------------------------------------------------------

Result<Connection> Connection::open(const std::string& conninfo) {
  Connection conn;
  conn.conn_.reset(PQconnectdb(conninfo.c_str()));
  if (!conn.conn_) return fail("libpq could not allocate a PostgreSQL connection.");
  if (PQstatus(conn.conn_.get()) != CONNECTION_OK) {
    return fail("The relay could not connect to its PostgreSQL database: " +
                one_line(PQerrorMessage(conn.conn_.get())));
  }
  return conn;
}

Result<Rows> Connection::check(PGresult* result) {
  Rows rows(result);  // owns it from here, whatever happens
  if (result == nullptr) {
    return fail("The relay's PostgreSQL connection failed: " +
                one_line(PQerrorMessage(conn_.get())));
  }
  ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return rows;
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  last_sqlstate_ = state ? state : "";
  return fail("The relay's PostgreSQL database refused a statement: " +
              one_line(PQresultErrorMessage(result)));
}

Result<Rows> Connection::exec(const char* sql, std::initializer_list<Param> params) {
  return exec(sql, std::span<const Param>(params.begin(), params.size()));
}

Status Connection::keep_for_session(std::string sql) {
  session_settings_.push_back(std::move(sql));
  settings_restored_ = false;
  return restore_session();
}

Status Connection::restore_session() {
  if (settings_restored_) return {};
  for (const std::string& sql : session_settings_) QV_TRY(check(PQexec(conn_.get(), sql.c_str())));
  settings_restored_ = true;
  return {};
}

Result<Rows> Connection::exec(const char* sql, std::span<const Param> params) {
  QV_TRY(restore_session());
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Param& param : params) {
    types.push_back(param.type);
    values.push_back(param.null ? nullptr : param.bytes.data());
    lengths.push_back(static_cast<int>(param.bytes.size()));
    formats.push_back(param.format);
  }
  const int count = static_cast<int>(params.size());
  // Statements made up at run time (a database's name in CREATE DATABASE)
  // would fill the table without end: past its size they run unprepared.
  std::string key(sql);
  for (Oid type : types) key += "|" + std::to_string(type);
  auto known = prepared_.find(key);
  if (known == prepared_.end()) {
    if (prepared_.size() >= kMostPrepared) {
      return check(PQexecParams(conn_.get(), sql, count, types.data(), values.data(), lengths.data(),
                                formats.data(), /*resultFormat=*/1));
    }
    std::string name = "qv" + std::to_string(prepared_.size() + 1);
    QV_TRY(check(PQprepare(conn_.get(), name.c_str(), sql, count, types.data())));
    known = prepared_.emplace(std::move(key), std::move(name)).first;
  }
  return check(PQexecPrepared(conn_.get(), known->second.c_str(), count, values.data(), lengths.data(),
                              formats.data(), /*resultFormat=*/1));
}

Status Connection::exec_script(const char* sql) {
  QV_TRY(restore_session());
  QV_TRY(check(PQexec(conn_.get(), sql)));
  return {};
}

bool Connection::last_failure_is_transient() const {
  return last_sqlstate_ == "40001" || last_sqlstate_ == "40P01";
}

void Connection::reset_if_broken() {
  if (PQstatus(conn_.get()) != CONNECTION_BAD) return;
  PQreset(conn_.get());
  prepared_.clear();  // a new session knows none of them
  settings_restored_ = false;  // nor the settings of the old one
}

// --- Transaction -----------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) {
  QV_TRY(conn.exec("BEGIN"));
  return Transaction(conn);
}

Transaction::~Transaction() {
  // A failed ROLLBACK leaves nothing to do: the server drops an open
  // transaction with its connection, and a broken one is reset on the
  // next call.
  if (conn_) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Connection* conn = conn_;
  conn_ = nullptr;
  QV_ASSIGN(Rows done, conn->exec("COMMIT"));
  // The server answers COMMIT of a transaction that an earlier statement
  // aborted with ROLLBACK, and no error.
  if (done.command() != "COMMIT") {
    return fail("PostgreSQL rolled back a relay transaction instead of committing it.");
  }
  return {};
}

}  // namespace quorvel::relay::store::pg
