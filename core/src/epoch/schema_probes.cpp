/*
 * Runs sample statements against the op log and checks that each is accepted, or refused by the
 * expected kind of constraint. schema_probes() first makes sure the device id is unused, then
 * opens a savepoint around run_probes() and undoes it whatever the outcome. Within run_probes()
 * the order matters: the generated origin is read from the legal item row, and the UPDATE and
 * DELETE need that row to exist, or no row trigger would fire.
 */
#include "epoch/schema_probes.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "clock/hlc.h"

namespace quorvel::epoch {
namespace {

constexpr uint64_t kProbeWallMs = 35'184'372'088'831;

// What refuses a probe meant to be refused.
enum class Guard { None, Check, Trigger };

struct Probe {
  std::optional<uint32_t> counter;  // none: the statement takes no HLC
  // A view only: the strings built in run_probes() must outlive the probes that point at them.
  std::string_view sql;
  Guard guard;             // None: the statement must be accepted
  std::string_view label;  // refused probes: what it probes
};

std::string insert_sql(std::string_view values) {
  return fmt::format(
      "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES ({})",
      values);
}

// SQLite keeps the primary code in the low eight bits: SQLITE_CONSTRAINT_CHECK is 275, and 275 &
// 0xFF is 19, SQLITE_CONSTRAINT.
int primary_code(int extended) { return extended & 0xFF; }

bool refused_by(const Error& error, Guard guard) {
  const int code = error.sqlite_code;
  if (primary_code(code) != SQLITE_CONSTRAINT) return false;
  return guard == Guard::Check ? code == SQLITE_CONSTRAINT_CHECK
                               : code == SQLITE_CONSTRAINT_TRIGGER;
}

Status run_probes(db::Connection& conn, const std::string& device_id) {
  // "01PROBE..." holds an O, which no real op id can.
  const std::string bad_json = insert_sql(
      "'01PROBE0000000000000000001', ?1, 'item', 'X', 'tombstone', '{not json', 1000000");
  const std::string bad_kind = insert_sql(
      "'01PROBE0000000000000000002', ?1, 'item', 'X', 'made_up_kind', '{}', 1000001");
  const std::string space_create = insert_sql(
      "'01PROBE0000000000000000005', ?1, 'space', 'profile', 'create', '{}', 1000003");
  const std::string space_tombstone = insert_sql(
      "'01PROBE0000000000000000006', ?1, 'space', 'profile', 'tombstone', '{}', 1000004");
  const std::string space_set = insert_sql(
      "'01PROBE0000000000000000007', ?1, 'space', 'profile', 'set_field', '{}', 1000005");
  // Apart from its op id and counter this differs from item_legal only in the sequence number, so
  // a CHECK refusal points at the zero.
  const std::string seq_zero =
      insert_sql("'01PROBE0000000000000000003', ?1, 'item', 'X', 'tombstone', '{}', 0");
  const std::string item_legal = insert_sql(
      "'01PROBE0000000000000000004', ?1, 'item', 'X', 'tombstone', '{}', 1000002");

  // Accepted rows stay until the rollback, so each probe has its own op id, counter and sequence
  // number and cannot collide with an earlier one.
  const Probe inserts[] = {
      {1, bad_json, Guard::Check, "非法 JSON payload"},
      {2, bad_kind, Guard::Check, "非法 entity/kind"},
      {5, space_create, Guard::Check, "space create(寄存器无 create)"},
      {6, space_tombstone, Guard::Check, "space tombstone(寄存器无 tombstone)"},
      {7, space_set, Guard::None, "space set_field"},
      {3, seq_zero, Guard::Check, "origin_seq = 0"},
      {4, item_legal, Guard::None, "item"},
  };
  const Probe rewrites[] = {
      {std::nullopt, "UPDATE oplog SET entity_id = 'Y' WHERE op_id = '01PROBE0000000000000000004'",
       Guard::Trigger, "UPDATE oplog"},
      {std::nullopt, "DELETE FROM oplog WHERE op_id = '01PROBE0000000000000000004'",
       Guard::Trigger, "DELETE FROM oplog"},
  };

  auto run = [&](const Probe& probe) -> Status {
    // The inner lambda gathers a failure to prepare, bind or run into one Status; without it the
    // macros would return from the probe before the guard is judged.
    Status done = [&]() -> Status {
      QV_ASSIGN(db::Statement stmt, conn.prepare(probe.sql));
      if (probe.counter) QV_TRY(stmt.bind(1, probe_hlc(device_id, *probe.counter)));
      return stmt.run();
    }();
    if (probe.guard == Guard::None) {
      if (done) return {};
      // The label picks the message here: any accepted probe not labelled "item" gets the space
      // set_field text, so a new one needs its own branch.
      if (probe.label == "item") {
        return fail(fmt::format("schema 探针:合法插入被拒({}),拒绝提交", done.error().message));
      }
      return fail(fmt::format("schema 探针:space set_field 合法插入被拒({}),拒绝提交",
                              done.error().message));
    }
    if (done) return fail(fmt::format("schema 探针:{} 竟被接受(约束丢失),拒绝提交", probe.label));
    if (!refused_by(done.error(), probe.guard)) {
      return fail(fmt::format("schema 探针:{} 被拒的缘由不是它所探的约束({}),拒绝提交",
                              probe.label, done.error().message));
    }
    return {};
  };

  for (const Probe& probe : inserts) QV_TRY(run(probe));
  {
    QV_ASSIGN(std::optional<std::string> origin,
              conn.query_text("SELECT origin FROM oplog WHERE op_id = '01PROBE0000000000000000004'"));
    // An empty optional also differs from device_id, so a missing origin fails here too and is
    // shown as empty text.
    if (origin != device_id) {
      return fail(fmt::format("schema 探针:生成列 origin「{}」≠ HLC 设备后缀「{}」,拒绝提交",
                              origin.value_or(""), device_id));
    }
  }
  for (const Probe& probe : rewrites) QV_TRY(run(probe));
  return {};
}

}  // namespace

std::string probe_hlc(const std::string& device_id, uint32_t counter) {
  return clock::Hlc{kProbeWallMs, counter, device_id}.encode();
}

Status schema_probes(db::Connection& conn, const std::string& device_id) {
  {
    QV_ASSIGN(std::optional<int64_t> used,
              conn.query_int("SELECT 1 FROM oplog WHERE origin = ?1 LIMIT 1", device_id));
    if (used) {
      return fail(fmt::format("内部错:schema 探针须用日志里没有操作的设备 id({} 已有操作)",
                              device_id));
    }
  }
  QV_TRY(conn.exec("SAVEPOINT epoch_probe"));
  // Held rather than returned at once, because a failed probe must still be rolled back. An error
  // from the rollback or release takes precedence over it.
  Status outcome = run_probes(conn, device_id);
  if (Status rolled = conn.exec("ROLLBACK TO epoch_probe"); !rolled) return rolled;
  // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE removes it from the
  // caller's transaction.
  if (Status released = conn.exec("RELEASE epoch_probe"); !released) return released;
  return outcome;
}

}  // namespace quorvel::epoch
