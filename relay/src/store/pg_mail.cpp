#include "store/pg_mail.h"

#include <algorithm>
#include <limits>

namespace quorvel::relay::store::pg {

namespace {

int64_t clamp_to_int64(uint64_t value) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(value, kMax));
}

// Locks the device's byte count to the end of the transaction (making the
// row when the mailbox never held mail). A second writer to the same
// mailbox waits here until this one commits, and only then takes its ids.
Status lock_mailbox(Connection& conn, const std::string& device) {
  QV_TRY(
      conn.exec("INSERT INTO mailbox_bytes (device, bytes) VALUES ($1, 0) "
                "ON CONFLICT (device) DO UPDATE SET bytes = mailbox_bytes.bytes",
                {text(device)}));
  return {};
}

Result<int64_t> waiting_bytes(Connection& conn, const std::string& device) {
  QV_ASSIGN(Rows rows,
            conn.exec("SELECT bytes FROM mailbox_bytes WHERE device = $1", {text(device)}));
  if (rows.count() == 0) return int64_t{0};
  return rows.int_at(0, 0);
}

}  // namespace

Result<Store::MailPut> put_mail(Connection& conn, std::span<const std::string> recipients,
                                const std::string& from, const std::string& to,
                                std::span<const uint8_t> blob, int64_t now_ms,
                                uint64_t quota_bytes) {
  Store::MailPut result;
  QV_ASSIGN(Transaction tx, Transaction::begin(conn));
  // In one order (sorted) for every writer, so two messages to overlapping
  // sets of devices never wait for each other in a circle.
  std::vector<std::string> locking(recipients.begin(), recipients.end());
  std::sort(locking.begin(), locking.end());
  locking.erase(std::unique(locking.begin(), locking.end()), locking.end());
  for (const std::string& device : locking) QV_TRY(lock_mailbox(conn, device));

  const bool each_with_room = to == kToEveryOtherDevice;
  bool stored = false;
  for (const std::string& device : recipients) {
    // Read inside the loop: the trigger has already counted this message
    // for a recipient named twice.
    QV_ASSIGN(int64_t waiting, waiting_bytes(conn, device));
    uint64_t after = static_cast<uint64_t>(waiting) + blob.size();
    if (after > quota_bytes) {
      if (!each_with_room) return Store::MailPut{Outcome::MailboxFull, {}};
      result.ids.push_back(0);
      continue;
    }
    QV_ASSIGN(Rows inserted,
              conn.exec("INSERT INTO mail (device, from_device, to_text, stored_ms, bytes, blob) "
                        "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                        {text(device), text(from), text(to), int8(now_ms),
                         int8(static_cast<int64_t>(blob.size())), bytea(blob)}));
    if (inserted.count() != 1) return fail("PostgreSQL stored a mail without giving back its id.");
    QV_ASSIGN(int64_t id, inserted.int_at(0, 0));
    result.ids.push_back(id);
    stored = true;
  }
  if (!stored && !recipients.empty()) return Store::MailPut{Outcome::MailboxFull, {}};
  QV_TRY(tx.commit());
  return result;
}

Result<std::vector<MailRow>> mail_after(Connection& conn, const std::string& device,
                                        int64_t after_id, size_t max_rows, size_t max_bytes) {
  // The byte limit is applied by the server, so that rows past it never
  // travel: a row goes when it is the first or when the running total up
  // to it stays within the limit (the total only grows, so the rows that
  // go are the leading ones).
  QV_ASSIGN(Rows rows, conn.exec("SELECT id, from_device, to_text, blob, stored_ms FROM ("
                                 "  SELECT id, from_device, to_text, blob, stored_ms,"
                                 "         sum(bytes) OVER (ORDER BY id) AS running,"
                                 "         row_number() OVER (ORDER BY id) AS n"
                                 "  FROM (SELECT * FROM mail WHERE device = $1 AND id > $2"
                                 "        ORDER BY id LIMIT $3) AS head"
                                 ") AS counted WHERE n = 1 OR running <= $4 ORDER BY id",
                                 {text(device), int8(after_id), int8(clamp_to_int64(max_rows)),
                                  int8(clamp_to_int64(max_bytes))}));
  std::vector<MailRow> result;
  result.reserve(static_cast<size_t>(rows.count()));
  for (int i = 0; i < rows.count(); ++i) {
    MailRow row;
    QV_ASSIGN(row.id, rows.int_at(i, 0));
    QV_ASSIGN(row.from, rows.text_at(i, 1));
    QV_ASSIGN(row.to, rows.text_at(i, 2));
    QV_ASSIGN(row.blob, rows.bytes_at(i, 3));
    QV_ASSIGN(row.stored_ms, rows.int_at(i, 4));
    result.push_back(std::move(row));
  }
  return result;
}

Status delete_mail(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  // One statement; sorted so that two processes forgetting overlapping
  // rows lock them in the same order.
  std::vector<int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  QV_TRY(conn.exec("DELETE FROM mail WHERE id = ANY ($1)", {int8_array(sorted)}));
  return {};
}

Result<uint64_t> purge_mail_before(Connection& conn, int64_t cutoff_ms) {
  QV_ASSIGN(Rows rows, conn.exec("DELETE FROM mail WHERE stored_ms < $1", {int8(cutoff_ms)}));
  return static_cast<uint64_t>(rows.affected());
}

}  // namespace quorvel::relay::store::pg
