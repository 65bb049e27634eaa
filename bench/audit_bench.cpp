// The strict battery and each of its audits on a space of 100,000 items and
// 1,000,000 ops, beside PRAGMA integrity_check on the same file; the goal is
// the battery within the same order of magnitude as the integrity check.
//
// The space is filled in bulk (bulk_ideas.h): every item an inbox idea
// born by one create op and edited nine times; it passes the battery, which
// is checked once before any timing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_space.h"
#include "bulk_ideas.h"
#include "board/audits.h"
#include "sync/boot/battery.h"
#include "sync/boot/op_backed_audits.h"
#include "sync/boot/structural_audits.h"
#include "sync/boot/tombstone_audits.h"

namespace {

using namespace quorvel;

struct AuditSpace {
  bench_support::BenchSpace space{"audit"};

  AuditSpace() { bench_support::fill_bulk_ideas(space.conn, {}); }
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
