// Op frames from peers: admission, vetting as a whole, the checks of every
// op against the log and the origin's buffer, buffering, and the steps that
// follow (drain, overflow, gap wants, outbound).
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "replay/apply.h"
#include "sync/engine/engine.h"
#include "sync/engine/frame_vetting.h"

namespace quorvel::sync::engine {
namespace {

// Equal to 24 times kHourMs: a peer may run a day ahead before ClockSkew is reported.
constexpr uint64_t kSkewLimitMs = 86'400'000;
constexpr uint64_t kHourMs = 3'600'000;

// The origin's watermark and the largest HLC it has in the log, in one read.
struct LogHead {
  int64_t watermark = 0;
  std::optional<std::string> max_hlc;
};

// An aggregate without GROUP BY yields a row even for an unknown origin; COALESCE then makes the
// watermark 0, while MAX(hlc) stays null and max_hlc empty.
Result<LogHead> log_head(db::Connection& conn, const std::string& origin) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare_cached(
                "SELECT COALESCE(MAX(origin_seq), 0), MAX(hlc) FROM oplog WHERE origin = ?1"));
  QV_TRY(stmt.bind(1, origin));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return LogHead{};
  return LogHead{stmt.column_int64(0), stmt.column_optional_text(1)};
}

// Searches the whole log, not one origin, so an HLC already used by another origin's op is found
// as well.
Result<std::optional<std::string>> logged_op_with_hlc(db::Connection& conn,
                                                      const std::string& hlc) {
  QV_ASSIGN(db::Statement stmt, conn.prepare_cached("SELECT op_id FROM oplog WHERE hlc = ?1"));
  QV_TRY(stmt.bind(1, hlc));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>{};
  return stmt.column_optional_text(0);
}

}  // namespace

void OriginSlot::put(PendingOp op) {
  const int64_t seq = op.op.origin_seq;
  // try_emplace adds an empty entry or finds the old op, whose bytes must come off the sum before
  // it is overwritten. Replacing a 100-byte op by one of 150 raises the sum by 50.
  auto [at, inserted] = pending.try_emplace(seq);
  if (!inserted) bytes -= at->second.bytes;
  bytes += op.bytes;
  at->second = std::move(op);
}

// The seq must be in the buffer: extract gives an empty node for a missing key, and mapped() on
// that is undefined.
PendingOp OriginSlot::take(int64_t seq) {
  auto node = pending.extract(seq);
  bytes -= node.mapped().bytes;
  return std::move(node.mapped());
}

// The gates run from cheap to costly: frozen origins are dropped silently, parked ones only update
// their relay, and a tripped breaker may refuse the rest before the frame is vetted. Errors
// returned here are engine failures; a bad frame becomes a MessageRefused output and an ok status.
Status Engine::on_ops(db::Connection& conn, clock::Clock& clock, const std::string& from,
                      Msg::Ops& frame, Outputs& outputs) {
  const std::string& origin = frame.origin;
  if (frozen.contains(origin)) return {};
  if (quarantined.contains(origin)) return note_relay_of_quarantined(conn, origin, from);
  if (breaker) {
    QV_ASSIGN(int64_t w, watermark(conn, origin));
    // A tripped breaker still lets in origins that have ops in the log, until kMaxFrozen origins
    // are frozen; from then on it refuses them too.
    if (w == 0 || frozen.size() >= kMaxFrozen) {
      // insert reports true only the first time, so an origin gives one notice until
      // on_relay_session_up clears the set.
      if (breaker_refused.insert(origin).second) {
        outputs.push_back(event_output(event::MessageRefused{
            from, fmt::format("poison-breaker 已置位({}):拒收 origin {} 的帧", *breaker, origin)}));
      }
      return {};
    }
  }

  auto vetted = vet_frame(frame);
  if (!vetted) {
    outputs.push_back(event_output(event::MessageRefused{from, vetted.error().message}));
    return {};
  }

  if (origin == device_id) return on_own_ops(conn, frame, outputs);

  // Reported at most once until the next relay session. The check only warns: the frame is
  // buffered either way, and an unreadable clock skips it.
  if (!skew_noticed) {
    auto now = clock::wall_now_ms();
    if (now) {
      // Saturates instead of adding near the top of the range, where the sum would wrap to a small
      // limit and make ordinary frames look far ahead.
      const uint64_t limit = *now > std::numeric_limits<uint64_t>::max() - kSkewLimitMs
                                 ? std::numeric_limits<uint64_t>::max()
                                 : *now + kSkewLimitMs;
      if (*vetted > limit) {
        skew_noticed = true;
        // Division drops the fraction: 109,800,000 ms ahead is 30.5 hours and is reported as 30.
        outputs.push_back(event_output(event::ClockSkew{(*vetted - *now) / kHourMs}));
      }
    }
  }

  QV_ASSIGN(bool forked, buffer_frame(conn, from, frame, outputs));
  // A fork froze the origin: the rest of the frame and the steps after
  // buffering are dropped with it.
  if (forked) return {};
  return after_buffering(conn, clock, origin, outputs);
}

Status Engine::note_relay_of_quarantined(db::Connection& conn, const std::string& origin,
                                         const std::string& from) {
  auto known = quarantine_relay_last.find(origin);
  // Writes only when the relay changes, so repeated frames from one device cost no database
  // update.
  if (known != quarantine_relay_last.end() && known->second == from) return {};
  QV_TRY(conn.execute("UPDATE sync_quarantine SET relay_from_last = ?2 WHERE origin = ?1", origin,
                      from));
  quarantine_relay_last[origin] = from;
  return {};
}

// A peer returning this device's own ops can only confirm the log, so nothing is buffered. With
// watermark 10, an op at seq 11 was never logged here and freezes the origin.
Status Engine::on_own_ops(db::Connection& conn, const Msg::Ops& frame, Outputs& outputs) {
  QV_ASSIGN(int64_t w, watermark(conn, device_id));
  for (const auto& op : frame.ops) {
    if (op.origin_seq > w) {
      return freeze(conn, device_id,
                    fmt::format("收到本机 origin 的未知 op(seq {} > 水位 {}):本机身份曾被回滚或克隆",
                                op.origin_seq, w),
                    outputs);
    }
    QV_ASSIGN(std::optional<bool> logged, replay::logged_op_matches(conn, op));
    // Both an empty result and false differ from true, so an op that is absent from the log
    // freezes the origin just like one that differs.
    if (logged != std::optional<bool>(true)) {
      return freeze(conn, device_id,
                    fmt::format("本机 origin 分叉:对端持有的 op {}(seq {})与本机日志不符(本机身份曾被回滚或克隆)",
                                op.op_id, op.origin_seq),
                    outputs);
    }
  }
  return {};
}

// Returns true once a fork has frozen the origin. The log head is read once, since buffering
// doesn't write to the log; the slot is looked up again for each op because the previous one may
// have created it.
Result<bool> Engine::buffer_frame(db::Connection& conn, const std::string& from, Msg::Ops& frame,
                                  Outputs& outputs) {
  const std::string& origin = frame.origin;
  QV_ASSIGN(LogHead head, log_head(conn, origin));
  const int64_t w = head.watermark;
  auto fork = [&](std::string reason) -> Result<bool> {
    QV_TRY(freeze(conn, origin, std::move(reason), outputs));
    return true;
  };

  for (auto& op : frame.ops) {
    QV_ASSIGN(std::optional<bool> logged, replay::logged_op_matches(conn, op));
    // At or below the watermark an op must match the log and is then skipped as a repeat. Above
    // it, any log entry for the op is a contradiction.
    if (op.origin_seq <= w) {
      if (logged == std::optional<bool>(true)) continue;  // applied before
      return fork(fmt::format(
          "origin 分叉:seq {} ≤ 水位 {},但 op {} 与日志已应用者不符(旧备份回滚复活了该设备身份?)",
          op.origin_seq, w, op.op_id));
    }
    if (logged) {
      return fork(fmt::format("origin 分叉:op {} 已在日志(坐标必 ≤ 水位),又以 seq {} 到达", op.op_id,
                              op.origin_seq));
    }
    QV_ASSIGN(std::optional<std::string> same_hlc, logged_op_with_hlc(conn, op.hlc));
    if (same_hlc) {
      return fork(
          fmt::format("origin 分叉:hlc {} 已记 op {},又收到 {}", op.hlc, *same_hlc, op.op_id));
    }

    // HLCs must rise strictly with seq, so the op is compared with its nearest neighbours. With a
    // watermark of 5 and seqs 8 and 12 buffered, seq 10 is checked against 8 and 12, but seq 7
    // against the log's largest HLC and 8.
    const std::string* predecessor_hlc = head.max_hlc ? &*head.max_hlc : nullptr;
    const std::string* successor_hlc = nullptr;
    if (auto slot = slots.find(origin); slot != slots.end()) {
      auto& pending = slot->second.pending;
      auto at = pending.lower_bound(op.origin_seq);
      if (at != pending.end() && at->first == op.origin_seq) {
        // An identical op is already waiting, so it is skipped without being counted twice or
        // refreshing the slot's stamp.
        if (same_op(at->second.op, op)) continue;
        return fork(fmt::format("origin 分叉:pending 里 seq {} 已有 op {},又收到不同的 {}",
                                op.origin_seq, at->second.op.op_id, op.op_id));
      }
      if (at != pending.begin()) predecessor_hlc = &std::prev(at)->second.op.hlc;
      if (at != pending.end()) successor_hlc = &at->second.op.hlc;
    }
    if (predecessor_hlc != nullptr && op.hlc <= *predecessor_hlc) {
      return fork(fmt::format("origin 双序矛盾:seq {} 的 hlc {} 不大于其前驱的 {}", op.origin_seq,
                              op.hlc, *predecessor_hlc));
    }
    if (successor_hlc != nullptr && op.hlc >= *successor_hlc) {
      return fork(fmt::format("origin 双序矛盾:seq {} 的 hlc {} 不小于其后继的 {}", op.origin_seq,
                              op.hlc, *successor_hlc));
    }
    // Measured before the move below, which empties the frame's op.
    const uint64_t bytes = encoded_op_len(op);
    QV_TRY(slot_insert(conn, origin, PendingOp{std::move(op), from, bytes}, outputs));
  }
  return false;
}

Status Engine::slot_insert(db::Connection& conn, const std::string& origin, PendingOp op,
                           Outputs& outputs) {
  // Only a new origin can push another out. The victim has the lowest stamp, the one that has gone
  // longest without an insertion.
  if (!slots.contains(origin) && slots.size() >= max_slots) {
    auto oldest = std::min_element(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
      return a.second.stamp < b.second.stamp;
    });
    if (oldest == slots.end()) return fail("内部错:满额必非空");
    // The key is copied because refetch erases the slot that owns it and still uses the name
    // afterwards.
    QV_TRY(refetch(conn, std::string(oldest->first), outputs));
  }
  ++slot_clock;
  OriginSlot& slot = slots[origin];
  slot.stamp = slot_clock;
  if (op.bytes == 0) op.bytes = encoded_op_len(op.op);
  slot.put(std::move(op));
  return {};
}

// Gives up the whole buffer of an origin without losing ops for good: the Want asks for everything
// past the watermark again.
Status Engine::refetch(db::Connection& conn, const std::string& origin, Outputs& outputs) {
  QV_ASSIGN(int64_t v, watermark(conn, origin));
  slots.erase(origin);
  outputs.push_back(want_to_all(origin, v + 1));
  return {};
}

// Draining comes first so that ops which can be applied leave the buffers before the limits are
// measured. Wants follow the caps, so they are worked out from the slots that remain.
Status Engine::after_buffering(db::Connection& conn, clock::Clock& clock,
                               const std::string& origin, Outputs& outputs) {
  QV_TRY(drain(conn, clock, outputs));
  if (auto slot = slots.find(origin); slot != slots.end()) {
    if (slot->second.pending.size() > max_pending_ops || slot->second.bytes > max_pending_bytes) {
      QV_TRY(refetch(conn, origin, outputs));
    }
  }
  QV_TRY(enforce_total_cap(conn, outputs));
  QV_TRY(emit_wants(conn, outputs));
  return outbound(conn, outputs);
}

// Drops the largest buffer until the sum fits. With a cap of 100 and slots of 60, 50 and 20 bytes,
// dropping the 60 leaves 70 and ends the loop. Each pass removes a slot, so it finishes.
Status Engine::enforce_total_cap(db::Connection& conn, Outputs& outputs) {
  for (;;) {
    uint64_t total = 0;
    auto largest = slots.end();
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      total += it->second.bytes;
      if (largest == slots.end() || it->second.bytes > largest->second.bytes) largest = it;
    }
    if (total <= max_total_bytes || largest == slots.end()) return {};
    QV_TRY(refetch(conn, std::string(largest->first), outputs));
  }
}

}  // namespace quorvel::sync::engine
