/*
 * Reads and renames the devices of a space in the device_profile table. A rename checks the id and
 * the text, compares the result with the stored row and only then opens a transaction, where the
 * row is written before its op, so both are kept or neither is.
 */
#include "identity/device_roster.h"

#include <fmt/format.h>

#include "clock/ulid.h"
#include "oplog/writers.h"
#include "replay/value_checks.h"
#include "text/unicode.h"
#include "text/utf8_field.h"

namespace quorvel::identity {

Result<std::vector<DeviceEntry>> device_roster(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT device_id, alias FROM device_profile ORDER BY device_id"));
  std::vector<DeviceEntry> roster;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return roster;
    roster.push_back(DeviceEntry{stmt.column_text(0), stmt.column_optional_text(1)});
  }
}

Status set_device_alias(db::Connection& conn, clock::Clock& clock, std::string_view device_id,
                        const std::optional<std::string>& alias) {
  if (!clock::is_canonical_ulid(device_id)) {
    return fail(fmt::format("设备 id 非规范形(须 26 位 ULID):{}", device_id));
  }
  std::optional<std::string> value;
  if (alias) {
    QV_TRY(text::ensure_utf8("alias", *alias));
    std::string_view trimmed = text::trim(*alias);
    // A blank alias leaves value unset, so it is stored as NULL just like an absent one.
    if (!trimmed.empty()) value = std::string(trimmed);
  }
  // An unset value is checked as JSON null, so clearing a name passes the same check as setting
  // one.
  QV_TRY(replay::validate_device_alias_value(value ? nlohmann::json(*value) : nlohmann::json()));

  // Read before the transaction: the caller's locks keep the state still.
  QV_ASSIGN(db::Statement current,
            conn.prepare("SELECT alias FROM device_profile WHERE device_id = ?1"));
  QV_TRY(current.bind_all(device_id));
  QV_ASSIGN(bool has_row, current.step());
  // Without has_row, clearing a device that has no row would look unchanged; as it is, that call
  // inserts a row with a NULL alias and logs its op.
  if (has_row && current.column_optional_text(0) == value) return {};
  current = db::Statement();  // finish the read before writing

  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_TRY(conn.execute(
      "INSERT INTO device_profile (device_id, alias) VALUES (?1, ?2) "
      "ON CONFLICT(device_id) DO UPDATE SET alias = excluded.alias",
      device_id, value));
  QV_TRY(oplog::device_set_alias(conn, clock, device_id));
  return tx.commit();
}

}  // namespace quorvel::identity
