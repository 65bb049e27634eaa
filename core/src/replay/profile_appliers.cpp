/*
 * Applies set_field ops to the space and device profile tables through one shared routine. Each
 * entry point passes a constant Register that supplies the SQL and the error context. The routine
 * checks the payload first, then asks the log whether the op's HLC is the latest for its field,
 * and only then writes the row, so a refused or superseded op leaves the profile tables untouched.
 */
#include <fmt/format.h>

#include "oplog/canonical_json.h"
#include "replay/appliers.h"
#include "replay/log_checks.h"
#include "replay/payload_fields.h"

namespace quorvel::replay {
namespace {

// The space name and a device alias are registers without a create: the
// row is upserted, and only last-writer-wins decides.
struct Register {
  std::string_view entity;      // "space" or "device"
  std::string_view upsert;      // ?1 the entity id (device only), then the value
  std::string_view context;     // failure context of the upsert
  // Must agree with the placeholders of upsert: when true the id is ?1 and the value ?2, when
  // false the value itself is ?1.
  bool binds_entity_id;
};

constexpr Register kSpaceName{
    "space",
    "INSERT INTO space_profile (key, name) VALUES ('profile', ?1) "
    "ON CONFLICT(key) DO UPDATE SET name = excluded.name",
    "回放 space set_field 失败", false};

constexpr Register kDeviceAlias{
    "device",
    "INSERT INTO device_profile (device_id, alias) VALUES (?1, ?2) "
    "ON CONFLICT(device_id) DO UPDATE SET alias = excluded.alias",
    "回放 device set_field 失败", true};

OpResult<Outcome> apply_register(db::Connection& conn, const RemoteOp& op, const Register& reg) {
  OP_ASSIGN(std::string field, str_field(op.payload, "field"));
  OP_ASSIGN(nlohmann::json value, field_value(op.payload));
  if (!value.is_null() && !value.is_string()) {
    return rejected(fmt::format("{} 字段 {} 期待字符串或 null:{}", reg.entity, field,
                                oplog::canonical_json(value)));
  }
  // Stays empty for a JSON null, which keeps a null value distinct from the empty string.
  std::optional<std::string> text;
  if (value.is_string()) text = value.get<std::string>();

  // A failure to read the log says nothing about the op, so it is reported as Local and not as a
  // rejection.
  OP_ASSIGN(bool latest,
            as_local(is_latest_field_write(conn, reg.entity, op.entity_id, field, op.hlc)));
  if (!latest) return outcome(OutcomeKind::Superseded);

  auto upserted = reg.binds_entity_id ? conn.execute_cached(reg.upsert, op.entity_id, text)
                                      : conn.execute_cached(reg.upsert, text);
  // Here the op's own data may be at fault, so db_err decides: a constraint violation is Rejected,
  // any other failure Local.
  if (!upserted) return db_err(reg.context, upserted.error());
  return outcome(OutcomeKind::Applied);
}

}  // namespace

OpResult<Outcome> apply_space_set_field(db::Connection& conn, const RemoteOp& op) {
  return apply_register(conn, op, kSpaceName);
}

OpResult<Outcome> apply_device_set_field(db::Connection& conn, const RemoteOp& op) {
  return apply_register(conn, op, kDeviceAlias);
}

}  // namespace quorvel::replay
