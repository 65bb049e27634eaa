// Replaying remote item set_field ops one per call, each in its own
// transaction, beside a bare single-row INSERT + COMMIT per op on the same
// file: on an empty log and on logs of 100,000 and a million ops. Both report items/s
// over wall time (most of a commit is the write-ahead log, not CPU); the
// goal is replay at no less than half the bare rate.
//
// The log is filled in bulk (one transaction of plain inserts), not through
// replay, with set_field ops of two devices over 10,000 items, the
// benchmark's 1,000 items among them, so the last-writer test reads a
// realistic share of the log. The benchmark's ops go round its items (ten
// per item): the last-writer test reads every logged op of the item, so ten
// thousand edits of one item would measure that item's history, not replay.
//
// Each space is made once and kept for both benchmarks, and its connection
// has asked about each of the benchmark's items once before the timed loop
// (replay's index of the log in the connection's temp schema reads an
// item's writes from the log the first time it is asked about): what is
// timed is the op, not the first look. BM_ReplayFirstReadOfTheLog times the
// first question on a new connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench_space.h"
#include "clock/clock.h"
#include "clock/hlc.h"
#include "clock/ulid.h"
#include "notes/ideas.h"
#include "replay/apply.h"
#include "replay/log_checks.h"
#include "replay/remote_op.h"

namespace {

using namespace quorvel;
using bench_support::must;

constexpr int64_t kOpsPerRun = 10'000;
constexpr int64_t kItemsInLog = 10'000;
constexpr int64_t kBenchItems = 1'000;
constexpr const char* kRemoteDevice = "01HZZZZZZZZZZZZZZZZZZZZZZB";

struct ReplaySpace {
  bench_support::BenchSpace space{"replay"};
  std::vector<std::string> item_ids;  // the items the benchmark's ops edit
  size_t next_item = 0;
  int64_t remote_seq = 0;  // the remote device's last origin_seq in the log
  uint64_t next_wall = 0;  // the next wall-clock ms for a remote op

  explicit ReplaySpace(int64_t logged_ops) {
    for (int64_t i = 0; i < kBenchItems; ++i) {
      item_ids.push_back(must(notes::capture(space.conn, space.clock, "正文")));
    }
    fill_log(logged_ops);
    must(space.conn.exec("CREATE TABLE bare (id TEXT PRIMARY KEY, payload TEXT NOT NULL)"));
    next_wall = must(clock::wall_now_ms()) + 1;
    for (const auto& id : item_ids) {
      (void)must(replay::is_latest_field_write(space.conn, "item", id, "content", ""));
    }
  }

  // Half the ops from the remote device, half from a third one, round the
  // 10,000 items. Their HLCs lie in the past, so the benchmark's ops win
  // last-writer-wins.
  void fill_log(int64_t count) {
    if (count == 0) return;
    const std::string third = "01HZZZZZZZZZZZZZZZZZZZZZZC";
    std::vector<std::string> items;
    for (int64_t i = 0; i < kItemsInLog; ++i) items.push_back(clock::new_ulid());
    std::copy(item_ids.begin(), item_ids.end(), items.begin());
    must(space.conn.exec("BEGIN"));
    auto stmt = must(space.conn.prepare(
        "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
        "VALUES (?1, ?2, 'item', ?3, 'set_field', ?4, ?5)"));
    int64_t third_seq = 0;
    for (int64_t i = 0; i < count; ++i) {
      bool remote = i % 2 == 0;
      int64_t seq = remote ? ++remote_seq : ++third_seq;
      std::string hlc = clock::Hlc{static_cast<uint64_t>(1'600'000'000'000 + i), 0,
                                   remote ? std::string(kRemoteDevice) : third}
                            .encode();
      std::string payload = i % 3 == 0 ? R"({"field":"content","value":"一段正文"})"
                                       : R"({"field":"priority","value":2})";
      must(stmt.bind_all(clock::new_ulid(), hlc, items[static_cast<size_t>(i % kItemsInLog)],
                         payload, seq));
      must(stmt.run());
      stmt.reset();
    }
    must(space.conn.exec("COMMIT"));
  }

  // The next remote op, prepared before the timed loop.
  replay::RemoteOp next_op() {
    std::string hlc = clock::Hlc{next_wall++, 0, kRemoteDevice}.encode();
    const std::string& item_id = item_ids[next_item++ % item_ids.size()];
    return replay::RemoteOp{clock::new_ulid(),
                            hlc,
                            "item",
                            item_id,
                            "set_field",
                            nlohmann::json{{"field", "content"}, {"value", "回放写入的正文"}},
                            ++remote_seq};
  }
};

// The calling thread's CPU time, user and system together.
std::chrono::nanoseconds thread_cpu_now() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

ReplaySpace& space_with_log(int64_t logged_ops) {
  static std::map<int64_t, std::unique_ptr<ReplaySpace>> spaces;
  auto& slot = spaces[logged_ops];
  if (!slot) slot = std::make_unique<ReplaySpace>(logged_ops);
  return *slot;
}

void BM_ReplayItemSetField(benchmark::State& state) {
  ReplaySpace& s = space_with_log(state.range(0));
  std::vector<replay::RemoteOp> ops;
  for (int64_t i = 0; i < kOpsPerRun; ++i) ops.push_back(s.next_op());
  size_t next = 0;
  for (auto _ : state) {
    auto applied = replay::apply_remote_op(s.space.conn, s.space.clock, ops[next++]);
    if (!applied) {
      state.SkipWithError(applied.error().message.c_str());
      break;
    }
    if (applied->kind != replay::OutcomeKind::Applied) {
      state.SkipWithError("a benchmark op was not applied");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayItemSetField)
    ->ArgName("logged_ops")
    ->Arg(0)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(kOpsPerRun)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ReplayBareInsertCommit(benchmark::State& state) {
  ReplaySpace& s = space_with_log(state.range(0));
  std::vector<std::string> ids;
  for (int64_t i = 0; i < kOpsPerRun; ++i) ids.push_back(clock::new_ulid());
  size_t next = 0;
  for (auto _ : state) {
    must(s.space.conn.exec("BEGIN"));
    must(s.space.conn.execute("INSERT INTO bare (id, payload) VALUES (?1, ?2)", ids[next++],
                              "回放写入的正文"));
    must(s.space.conn.exec("COMMIT"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayBareInsertCommit)
    ->ArgName("logged_ops")
    ->Arg(0)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(kOpsPerRun)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Where the commits of the side-by-side benchmark go: the frames (pages)
// each appends to the write-ahead log and the automatic checkpoints it runs.
// It stands in for SQLite's own WAL hook and checkpoints exactly when that
// one would (a passive checkpoint once the log holds wal_autocheckpoint
// frames or more), timing it for whichever commit crossed the mark; it is
// removed and the automatic checkpoint set back by the destructor.
class WalWatch {
 public:
  struct Share {
    int64_t frames = 0;
    std::chrono::steady_clock::duration checkpoint{};
  };

  explicit WalWatch(db::Connection& conn)
      : db_(conn.raw()),
        autocheckpoint_(static_cast<int>(
            must(conn.query_int("PRAGMA wal_autocheckpoint")).value_or(1000))) {
    sqlite3_wal_hook(db_, &WalWatch::on_commit, this);
  }
  ~WalWatch() { sqlite3_wal_autocheckpoint(db_, autocheckpoint_); }
  WalWatch(const WalWatch&) = delete;
  WalWatch& operator=(const WalWatch&) = delete;

  // The commits from here on count to `share`.
  void count_to(Share& share) { share_ = &share; }

 private:
  static int on_commit(void* self_arg, sqlite3* db, const char* schema, int frames_in_log) {
    auto* self = static_cast<WalWatch*>(self_arg);
    // A log that holds fewer frames than before was started again from its
    // first frame after the last checkpoint.
    const int appended = frames_in_log >= self->frames_in_log_ ? frames_in_log - self->frames_in_log_
                                                               : frames_in_log;
    self->frames_in_log_ = frames_in_log;
    if (self->share_ != nullptr) self->share_->frames += appended;
    if (self->autocheckpoint_ > 0 && frames_in_log >= self->autocheckpoint_) {
      const auto start = std::chrono::steady_clock::now();
      sqlite3_wal_checkpoint(db, schema);
      if (self->share_ != nullptr) self->share_->checkpoint += std::chrono::steady_clock::now() - start;
    }
    return SQLITE_OK;
  }

  sqlite3* db_;
  int autocheckpoint_;
  int frames_in_log_ = 0;
  Share* share_ = nullptr;
};

// The two side by side, op for op: a replayed set_field and a bare INSERT +
// COMMIT alternate, each timed on its own, so that both meet the same load
// of the disk. On a shared machine the sync of a commit varies by a factor
// of ten from one minute to the next, and the benchmarks above, minutes
// apart, then compare the load rather than the work. bare_over_replay is
// the goal's ratio (at least 0.5).
void BM_ReplayBesideBareInsert(benchmark::State& state) {
  ReplaySpace& s = space_with_log(state.range(0));
  std::vector<replay::RemoteOp> ops;
  std::vector<std::string> ids;
  for (int64_t i = 0; i < kOpsPerRun; ++i) {
    ops.push_back(s.next_op());
    ids.push_back(clock::new_ulid());
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration replay_time{};
  Clock::duration bare_time{};
  Clock::duration replay_cpu{};
  Clock::duration bare_cpu{};
  WalWatch::Share replay_wal;
  WalWatch::Share bare_wal;
  WalWatch wal(s.space.conn);
  size_t next = 0;
  for (auto _ : state) {
    wal.count_to(replay_wal);
    const auto start = Clock::now();
    const auto start_cpu = thread_cpu_now();
    auto applied = replay::apply_remote_op(s.space.conn, s.space.clock, ops[next]);
    const auto replayed = Clock::now();
    const auto replayed_cpu = thread_cpu_now();
    if (!applied || applied->kind != replay::OutcomeKind::Applied) {
      state.SkipWithError("a benchmark op was not applied");
      break;
    }
    wal.count_to(bare_wal);
    must(s.space.conn.exec("BEGIN"));
    must(s.space.conn.execute("INSERT INTO bare (id, payload) VALUES (?1, ?2)", ids[next++],
                              "回放写入的正文"));
    must(s.space.conn.exec("COMMIT"));
    bare_time += Clock::now() - replayed;
    bare_cpu += thread_cpu_now() - replayed_cpu;
    replay_time += replayed - start;
    replay_cpu += replayed_cpu - start_cpu;
  }
  auto per_op_us = [&](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() /
           static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  };
  state.counters["replay_us"] = per_op_us(replay_time);
  state.counters["bare_us"] = per_op_us(bare_time);
  // The thread's own time (user and system), which the disk's load does
  // not distort: what is left of the ratio when the syncs are set aside.
  state.counters["replay_cpu_us"] = per_op_us(replay_cpu);
  state.counters["bare_cpu_us"] = per_op_us(bare_cpu);
  // Pages written per commit, and the automatic checkpoints' time inside
  // each side's commits: a commit that writes more pages crosses the
  // checkpoint mark more often.
  auto per_op = [&](int64_t total) {
    return static_cast<double>(total) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  };
  state.counters["replay_pages"] = per_op(replay_wal.frames);
  state.counters["bare_pages"] = per_op(bare_wal.frames);
  state.counters["replay_checkpoint_us"] = per_op_us(replay_wal.checkpoint);
  state.counters["bare_checkpoint_us"] = per_op_us(bare_wal.checkpoint);
  state.counters["bare_over_replay"] =
      replay_time.count() > 0 ? static_cast<double>(bare_time.count()) /
                                    static_cast<double>(replay_time.count())
                              : 0.0;
}
BENCHMARK(BM_ReplayBesideBareInsert)
    ->ArgName("logged_ops")
    ->Arg(0)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(kOpsPerRun)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The first last-writer test on a new connection to the space of a million
// ops: the one read of the whole log that each connection pays.
void BM_ReplayFirstReadOfTheLog(benchmark::State& state) {
  ReplaySpace& s = space_with_log(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    db::Connection conn = must(db::open(s.space.path.string()));
    state.ResumeTiming();
    (void)must(replay::is_latest_field_write(conn, "item", s.item_ids.front(), "content", ""));
  }
}
BENCHMARK(BM_ReplayFirstReadOfTheLog)
    ->ArgName("logged_ops")
    ->Arg(1'000'000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
