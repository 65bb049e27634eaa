/*
 * Stores a message as one row per recipient, hands waiting rows out in id order, and deletes them
 * by id or by age. Reading removes nothing, so a row stays until one of the two deletes takes it.
 * The quota check reads a per-device total that the schema's triggers adjust with each insert and
 * delete; no function here writes it. The writers change rows inside an immediate transaction, and
 * an early return leaves it uncommitted.
 */
#include "store/sqlite_mail.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace quorvel::relay::store::sqlite {

namespace {

using db::Connection;
using db::Statement;
using db::Transaction;

constexpr std::string_view kWaitingBytes = "SELECT bytes FROM mailbox_bytes WHERE device = ?1";
constexpr std::string_view kInsertMail =
    "INSERT INTO mail (device, from_device, to_text, stored_ms, bytes, blob) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id";
constexpr std::string_view kMailAfter =
    "SELECT id, from_device, to_text, bytes, blob, stored_ms FROM mail "
    "WHERE device = ?1 AND id > ?2 ORDER BY id LIMIT ?3";
constexpr std::string_view kDeleteMail = "DELETE FROM mail WHERE id = ?1";

// A plain cast would turn the largest size_t into -1, which SQLite reads as no LIMIT at all.
int64_t clamp_to_int64(size_t value) {
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(value, kMax));
}

Result<int64_t> insert_mail(Connection& conn, const std::string& device, const std::string& from,
                            const std::string& to, std::span<const uint8_t> blob, int64_t now_ms) {
  QV_ASSIGN(Statement stmt, conn.prepare_cached(kInsertMail));
  // Fills ?1 to ?5; the size must equal the blob's length or the table's CHECK refuses the row.
  QV_TRY(stmt.bind_all(device, from, to, now_ms, static_cast<int64_t>(blob.size())));
  QV_TRY(stmt.bind_blob(6, blob.data(), blob.size()));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return fail("SQLite stored a mail without giving back its row id.");
  int64_t id = stmt.column_int64(0);
  QV_TRY(stmt.run());  // RETURNING finishes its statement only on the last step
  return id;
}

}  // namespace

Result<Store::MailPut> put_mail(Connection& conn, std::span<const std::string> recipients,
                                const std::string& from, const std::string& to,
                                std::span<const uint8_t> blob, int64_t now_ms,
                                uint64_t quota_bytes) {
  const bool each_with_room = to == kToEveryOtherDevice;
  Store::MailPut result;
  bool stored = false;
  QV_ASSIGN(Transaction tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  for (const std::string& device : recipients) {
    // Read inside the loop: the trigger has already counted this message
    // for a recipient named twice.
    QV_ASSIGN(std::optional<int64_t> waiting, conn.query_int_cached(kWaitingBytes, device));
    // A device without a total counts as 0. Landing exactly on the quota is allowed: with 60 bytes
    // waiting and a quota of 100, 40 more fit and 41 do not.
    uint64_t after = static_cast<uint64_t>(waiting.value_or(0)) + blob.size();
    if (after > quota_bytes) {
      // Leaves without the commit, so copies already inserted for earlier recipients are not kept.
      if (!each_with_room) return Store::MailPut{Outcome::MailboxFull, {}};
      // Holds the recipient's place: if the second of three is full, ids may read 7, 0, 8.
      // AUTOINCREMENT starts at 1, so 0 is no row's id.
      result.ids.push_back(0);
      continue;
    }
    QV_ASSIGN(int64_t id, insert_mail(conn, device, from, to, blob, now_ms));
    result.ids.push_back(id);
    stored = true;
  }
  // An empty recipient list is Ok with no ids, not MailboxFull.
  if (!stored && !recipients.empty()) return Store::MailPut{Outcome::MailboxFull, {}};
  QV_TRY(tx.commit());
  return result;
}

Result<std::vector<MailRow>> mail_after(Connection& conn, const std::string& device,
                                        int64_t after_id, size_t max_rows, size_t max_bytes) {
  std::vector<MailRow> rows;
  QV_ASSIGN(Statement stmt, conn.prepare_cached(kMailAfter));
  QV_TRY(stmt.bind_all(device, after_id, clamp_to_int64(max_rows)));
  size_t taken = 0;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    // The size comes from its own column, so the limit is checked before the blob is copied. With
    // max_bytes 100 and rows of 60, 30 and 20, the first two go.
    QV_ASSIGN(int64_t bytes, stmt.int_at(3));
    size_t size = static_cast<size_t>(bytes);
    // A row that would pass the limit waits for the next batch, unless it
    // is the first: a message larger than the limit still goes, alone.
    if (!rows.empty() && taken + size > max_bytes) break;
    MailRow row;
    QV_ASSIGN(row.id, stmt.int_at(0));
    QV_ASSIGN(row.from, stmt.text_at(1));
    QV_ASSIGN(row.to, stmt.text_at(2));
    QV_ASSIGN(auto blob, stmt.blob_at(4));
    row.blob.assign(blob.begin(), blob.end());
    QV_ASSIGN(row.stored_ms, stmt.int_at(5));
    rows.push_back(std::move(row));
    taken += size;
  }
  return rows;
}

Status delete_mail(Connection& conn, std::span<const int64_t> ids) {
  // Spares an empty call the write lock.
  if (ids.empty()) return {};
  QV_ASSIGN(Transaction tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  for (int64_t id : ids) QV_TRY(conn.execute_cached(kDeleteMail, id));
  return tx.commit();
}

Result<uint64_t> purge_mail_before(Connection& conn, int64_t cutoff_ms) {
  QV_ASSIGN(Transaction tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  // A message stored exactly at the cutoff stays.
  QV_ASSIGN(int64_t dropped, conn.execute("DELETE FROM mail WHERE stored_ms < ?1", cutoff_ms));
  QV_TRY(tx.commit());
  return static_cast<uint64_t>(dropped);
}

}  // namespace quorvel::relay::store::sqlite
