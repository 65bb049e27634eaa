// The strict battery and each of its audits on a space of 100,000 items and
// 1,000,000 ops, beside PRAGMA integrity_check on the same file; the goal is
// the battery within the same order of magnitude as the integrity check.
//
// The space is filled in bulk (one transaction of set-based inserts), not
// through the notebook: every item is an inbox idea born by one create op
// and edited nine times, its row holding the last content. The create
// payload and the row's other columns are copied from an idea captured by
// the notebook in a scratch space, so the bulk space passes the battery;
// that is checked once before any timing.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench_space.h"
#include "board/audits.h"
#include "notes/ideas.h"
#include "sync/boot/battery.h"
#include "sync/boot/op_backed_audits.h"
#include "sync/boot/structural_audits.h"
#include "sync/boot/tombstone_audits.h"

namespace {

using namespace quorvel;
using bench_support::must;

constexpr int64_t kItems = 100'000;
constexpr int64_t kOpsPerItem = 10;  // one create, nine content edits
constexpr const char* kBulkDevice = "01HZZZZZZZZZZZZZZZZZZZZZZB";

// The create payload and row of one idea as the notebook writes them.
struct IdeaTemplate {
  std::string payload;
  std::string row;  // the items row as a JSON object
};

IdeaTemplate capture_template() {
  bench_support::BenchSpace scratch("audit-template");
  std::string id = must(notes::capture(scratch.conn, scratch.clock, "模板"));
  IdeaTemplate t;
  t.payload = must(scratch.conn.query_text(
                       "SELECT payload FROM oplog WHERE entity = 'item' AND kind = 'create'"))
                  .value();
  t.row = must(scratch.conn.query_text(
                   "SELECT json_object('stage', stage, 'created_at', created_at, 'updated_at', "
                   "updated_at, 'born_stage', born_stage, 'born_device', born_device) "
                   "FROM items WHERE id = ?1",
                   id))
              .value();
  return t;
}

struct AuditSpace {
  bench_support::BenchSpace space{"audit"};

  AuditSpace() {
    const IdeaTemplate t = capture_template();
    db::Connection& conn = space.conn;
    must(conn.exec("BEGIN"));
    must(conn.exec("INSERT INTO sync_replay_active (flag) VALUES (1)"));
    // Op n (from 1) of item i is seq i * 10 + k; the HLC's milliseconds
    // follow the seq, so seq order and HLC order agree. Hex digits are all
    // Crockford characters, so printf makes valid ids.
    must(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1), "
        "k(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM k WHERE k < ?2) "
        "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
        "SELECT printf('%026X', i * ?2 + k), "
        "printf('%013x-%08x-%s', 1600000000000 + i * ?2 + k, 0, ?3), 'item', "
        "printf('1%025X', i), CASE k WHEN 1 THEN 'create' ELSE 'set_field' END, "
        "CASE k WHEN 1 THEN json_set(?4, '$.content', 'c0-' || i) "
        "ELSE json_object('field', 'content', 'value', 'c' || (k - 1) || '-' || i) END, "
        "i * ?2 + k FROM n, k",
        kItems, kOpsPerItem, std::string(kBulkDevice), t.payload));
    must(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
        "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
        "SELECT printf('1%025X', i), 'c' || (?2 - 1) || '-' || i, ?3 ->> 'stage', "
        "json_extract(?4, '$.created_at'), ?3 ->> 'updated_at', json_extract(?4, '$.born_stage'), "
        "json_extract(?4, '$.born_device') FROM n",
        kItems, kOpsPerItem, t.row, t.payload));
    must(conn.exec("DELETE FROM sync_replay_active"));
    must(conn.exec("COMMIT"));
    auto certified = sync::boot::strict_battery(conn);
    if (!certified) {
      throw std::runtime_error("the bulk space fails the battery: " + certified.error().message);
    }
  }
};

AuditSpace& audit_space() {
  static auto space = std::make_unique<AuditSpace>();
  return *space;
}

template <class Audit>
void run_audit(benchmark::State& state, Audit audit) {
  db::Connection& conn = audit_space().space.conn;
  for (auto _ : state) {
    Status result = audit(conn);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
  }
}

void BM_IntegrityCheck(benchmark::State& state) {
  run_audit(state, [](db::Connection& conn) -> Status {
    auto text = conn.query_text("PRAGMA integrity_check");
    if (!text) return text.error();
    if (text.value() != "ok") return fail(text.value().value_or("integrity_check gave nothing"));
    return {};
  });
}

#define AUDIT_BENCH(name, call)                                                          \
  void BM_##name(benchmark::State& state) {                                              \
    run_audit(state, [](db::Connection& conn) { return call; });                         \
  }                                                                                      \
  BENCHMARK(BM_##name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

BENCHMARK(BM_IntegrityCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
AUDIT_BENCH(StrictBattery, sync::boot::strict_battery(conn));
AUDIT_BENCH(AuditOpShapes, sync::boot::audit_op_shapes(conn));
AUDIT_BENCH(AuditDualOrder, sync::boot::audit_dual_order(conn));
AUDIT_BENCH(AuditContiguityAndFk, sync::boot::audit_contiguity_and_fk(conn));
AUDIT_BENCH(AuditTombstoneResurrection, sync::boot::audit_tombstone_resurrection(conn));
AUDIT_BENCH(AuditCounterGovernance, sync::boot::audit_counter_governance(conn));
AUDIT_BENCH(AuditOpBackedSemantics, sync::boot::audit_op_backed_semantics(conn));
AUDIT_BENCH(AuditFieldRegisters, sync::boot::audit_field_registers(conn));
AUDIT_BENCH(AuditSeedColumns, board::audit_seed_columns(conn));
AUDIT_BENCH(AuditTombstoneApplyEmpty, board::audit_tombstone_apply_empty(conn));

}  // namespace
