#include "nodes/pg_events.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "nodes/pg_transient.h"

namespace quorvel::relay::nodes::pg {

using store::pg::boolean;
using store::pg::bytea;
using store::pg::Connection;
using store::pg::int8;
using store::pg::Rows;
using store::pg::text;
using store::pg::Transaction;

namespace {

constexpr std::array<std::pair<EventKind, const char*>, 10> kKindNames{{
    {EventKind::Peer, "peer"},
    {EventKind::Roster, "roster"},
    {EventKind::Kick, "kick"},
    {EventKind::Direct, "direct"},
    {EventKind::Answer, "answer"},
    {EventKind::Mail, "mail"},
    {EventKind::PairJoined, "pair_joined"},
    {EventKind::PairMsg, "pair_msg"},
    {EventKind::PairEnd, "pair_end"},
    {EventKind::Err, "err"},
}};

int64_t clamp_to_int64(size_t value) {
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(value, kMax));
}

// The row `i` of a take, in the column order of its RETURNING; none when
// its kind is one this relay does not know (stored by a newer one).
Result<std::optional<Event>> event_at(const Rows& rows, int i) {
  QV_ASSIGN(std::string kind, rows.text_at(i, 2));
  std::optional<EventKind> known = kind_named(kind);
  if (!known) return std::optional<Event>{};
  Event event;
  event.kind = *known;
  QV_ASSIGN(event.id, rows.int_at(i, 0));
  QV_ASSIGN(event.to_node, rows.int_at(i, 1));
  QV_ASSIGN(event.from_node, rows.int_at(i, 3));
  QV_ASSIGN(event.from_conn, uint64_at(rows, i, 4));
  QV_ASSIGN(event.account, rows.text_at(i, 5));
  QV_ASSIGN(event.device, rows.text_at(i, 6));
  QV_ASSIGN(event.from_device, rows.text_at(i, 7));
  QV_ASSIGN(event.to, rows.text_at(i, 8));
  QV_ASSIGN(event.conn, uint64_at(rows, i, 9));
  QV_ASSIGN(event.ref, uint64_at(rows, i, 10));
  QV_ASSIGN(event.flag, rows.bool_at(i, 11));
  QV_ASSIGN(event.code, rows.text_at(i, 12));
  QV_ASSIGN(event.blob, rows.bytes_at(i, 13));
  return std::optional<Event>{std::move(event)};
}

}  // namespace

const char* kind_name(EventKind kind) {
  for (const auto& [each, name] : kKindNames) {
    if (each == kind) return name;
  }
  return "unknown";
}

std::optional<EventKind> kind_named(std::string_view name) {
  for (const auto& [kind, each] : kKindNames) {
    if (each == name) return kind;
  }
  return std::nullopt;
}

namespace {

constexpr const char kColumns[] =
    "INSERT INTO relay_events (node, kind, from_node, from_conn, account, device, "
    "from_device, to_text, conn, ref, flag, code, bytes, blob) VALUES ";
constexpr int kColumnCount = 14;

// Rows go in by statements of a few sizes only (powers of two), so that
// the prepared statements stay few.
constexpr size_t kLargestChunk = 32;

void add_params(std::vector<store::pg::Param>& params, const Event& event) {
  params.push_back(int8(event.to_node));
  params.push_back(text(kind_name(event.kind)));
  params.push_back(int8(event.from_node));
  params.push_back(uint64_bits(event.from_conn));
  params.push_back(text(event.account));
  params.push_back(text(event.device));
  params.push_back(text(event.from_device));
  params.push_back(text(event.to));
  params.push_back(uint64_bits(event.conn));
  params.push_back(uint64_bits(event.ref));
  params.push_back(boolean(event.flag));
  params.push_back(text(event.code));
  params.push_back(int8(static_cast<int64_t>(event.blob.size())));
  params.push_back(bytea(event.blob));
}

// One INSERT of `rows` rows of placeholders (never values) that wakes the
// node of each row as it goes (its channel is the prefix, the last
// parameter, and its number): a notification is sent at commit, and one per
// channel however many rows name it.
std::string build_insert_sql(size_t rows) {
  std::string sql = kColumns;
  int next = 1;
  for (size_t row = 0; row < rows; ++row) {
    sql += row ? ",(" : "(";
    for (int col = 0; col < kColumnCount; ++col) {
      sql += (col ? ",$" : "$") + std::to_string(next++);
    }
    sql += ')';
  }
  sql += " RETURNING id, pg_notify($" + std::to_string(next) + " || node::text, '')";
  return sql;
}

// The statement of a chunk of 1 to kLargestChunk rows, made once per size
// rather than on every flush.
const char* insert_sql(size_t rows) {
  static const auto kStatements = [] {
    std::array<std::string, kLargestChunk> statements;
    for (size_t i = 0; i < statements.size(); ++i) statements[i] = build_insert_sql(i + 1);
    return statements;
  }();
  return kStatements.at(rows - 1).c_str();
}

// Inserts `events` with one statement; their ids, in the order of
// `events` (the identity counts up row by row, in the order of the list).
Result<std::vector<int64_t>> insert_chunk(Connection& conn, std::span<const Event> events) {
  std::vector<store::pg::Param> params;
  params.reserve(events.size() * kColumnCount + 1);
  for (const Event& event : events) add_params(params, event);
  params.push_back(channel_prefix());
  QV_ASSIGN(Rows rows, conn.exec(insert_sql(events.size()), params));
  if (rows.count() != static_cast<int>(events.size()))
    return fail("PostgreSQL stored node events without giving back their ids.");
  QV_ASSIGN(std::vector<int64_t> ids, int64s_in(rows));
  std::sort(ids.begin(), ids.end());
  return ids;
}

size_t chunk_size(size_t left) {
  size_t size = kLargestChunk;
  while (size > left) size /= 2;
  return size;
}

}  // namespace

Result<int64_t> insert_event(Connection& conn, const Event& event) {
  QV_ASSIGN(std::vector<int64_t> ids, insert_chunk(conn, std::span<const Event>(&event, 1)));
  return ids.front();
}

Result<std::vector<int64_t>> post_events(Connection& conn, std::span<const Event> events) {
  std::vector<int64_t> ids;
  if (events.empty()) return ids;
  ids.reserve(events.size());
  // The queue is an unlogged table: its commits never wait for the disk,
  // with or without the session's synchronous commit. A batch that fits
  // one statement needs no transaction of its own.
  if (events.size() == chunk_size(events.size())) return insert_chunk(conn, events);
  QV_ASSIGN(Transaction tx, Transaction::begin(conn));
  for (size_t done = 0; done < events.size();) {
    size_t size = chunk_size(events.size() - done);
    QV_ASSIGN(std::vector<int64_t> chunk, insert_chunk(conn, events.subspan(done, size)));
    ids.insert(ids.end(), chunk.begin(), chunk.end());
    done += size;
  }
  QV_TRY(tx.commit());
  return ids;
}

Result<std::vector<Event>> take_events(Connection& conn, NodeId self, size_t max_rows,
                                       size_t max_bytes) {
  // One statement, so no transaction of its own (see post_events).
  // The head is locked before it is counted: a row withdrawn meanwhile
  // drops out of it and the next row fills its place, so a batch comes
  // back short only when the queue is empty (the caller stops taking
  // then). The byte limit is applied by the server, so that rows past it
  // never travel; the running total only grows, so the rows that go are
  // the leading ones.
  QV_ASSIGN(
      Rows rows,
      conn.exec("WITH head AS ("
                "  SELECT id, bytes FROM relay_events WHERE node = $1"
                "  ORDER BY id LIMIT $2 FOR UPDATE"
                "), counted AS ("
                "  SELECT id, sum(bytes) OVER (ORDER BY id) AS running,"
                "         row_number() OVER (ORDER BY id) AS n FROM head"
                ") "
                "DELETE FROM relay_events e USING counted c "
                "WHERE e.id = c.id AND (c.n = 1 OR c.running <= $3) "
                "RETURNING e.id, e.node, e.kind, e.from_node, e.from_conn, e.account, "
                "e.device, e.from_device, e.to_text, e.conn, e.ref, e.flag, e.code, e.blob",
                {int8(self), int8(clamp_to_int64(max_rows)), int8(clamp_to_int64(max_bytes))}));
  std::vector<Event> events;
  events.reserve(static_cast<size_t>(rows.count()));
  for (int i = 0; i < rows.count(); ++i) {
    // A kind this relay cannot act on goes with the rest rather than
    // staying at the head of the queue, where it would hold up every row
    // behind it.
    QV_ASSIGN(std::optional<Event> event, event_at(rows, i));
    if (event) events.push_back(std::move(*event));
  }
  // RETURNING promises no order.
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.id < b.id; });
  return events;
}

Result<std::vector<int64_t>> withdraw_events(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<int64_t>{};
  // A row the node has taken is gone already; one it is taking now is
  // locked by its take, and this waits for it and then passes it over, so
  // each row goes to exactly one of the two.
  QV_ASSIGN(Rows rows, conn.exec("DELETE FROM relay_events WHERE id = ANY ($1) RETURNING id",
                                 {store::pg::int8_array(ids)}));
  QV_ASSIGN(std::vector<int64_t> removed, int64s_in(rows));
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace quorvel::relay::nodes::pg
