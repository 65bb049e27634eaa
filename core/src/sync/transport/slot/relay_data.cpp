/*
 * Batches of ops and image jobs pass through a one-item relay window, each under a number that the
 * answer must repeat. ops_prepare reserves a batch and wraps it in an OpsTicket, occupy_ops parks
 * that ticket in the window, and take_ops hands it back to be committed or dropped. Image jobs
 * wait in blob_queue and go through occupy_blob and take_blob in the same way. A batch that is
 * never committed is rolled back by its ticket's destructor. The last functions keep the
 * persistent mark of what was pushed.
 */
#include "sync/transport/slot/relay_data.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/bug.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/identity_check.h"

namespace quorvel::sync::transport {

std::string_view data_kind_name(DataKind kind) { return kind == DataKind::Ops ? "Ops" : "Blob"; }

std::string ticket_text(RelayDataTicket ticket) {
  return fmt::format("RelayDataTicket({})", ticket.value);
}

// ---------------------------------------------------------------- OpsTicket

OpsTicket::OpsTicket(ops_serve::Token token, ServeCtx serve, std::string target)
    : token_(token), serve_(std::move(serve)), target_(std::move(target)) {}

OpsTicket::OpsTicket(OpsTicket&& other) noexcept
    : token_(std::exchange(other.token_, std::nullopt)),
      serve_(std::move(other.serve_)),
      target_(std::move(other.target_)) {}

OpsTicket& OpsTicket::operator=(OpsTicket&& other) noexcept {
  if (this != &other) {
    // The batch held so far is given back before its token is overwritten, or it would stay
    // reserved.
    give_back_on_drop();
    token_ = std::exchange(other.token_, std::nullopt);
    serve_ = std::move(other.serve_);
    target_ = std::move(other.target_);
  }
  return *this;
}

OpsTicket::~OpsTicket() { give_back_on_drop(); }

void OpsTicket::give_back_on_drop() {
  if (!token_) return;
  Status back = settle(false);
  // A destructor has no way to return the failure, so it ends as a warning.
  if (!back) serve_.warn(fmt::format("ops 供流凭据回滚失败(在飞位已不是这一笔):{}", back.error().message));
}

Status OpsTicket::settle(bool commit) {
  if (!token_) raise_bug("凭据在 commit 之前不可能已交回");
  // The token is used up before the outcome is known. A failed settle therefore cannot be
  // repeated, and the destructor will not try again.
  const ops_serve::Token token = *std::exchange(token_, std::nullopt);
  {
    ops_serve::OpsLock works = ops_serve::lock_ops(*serve_.ops);
    ops_serve::PeerWork* work = works->work_of(target_);
    // Without serving state there is nothing to settle, and the wake-up is skipped too.
    if (!work) return {};
    Status done = commit ? work->commit(token.work_id, token.seq)
                         : work->rollback(token.work_id, token.seq);
    if (!done) return done;
  }
  // Called after the ops lock is released, so whoever wakes can take it.
  serve_.wake_ops_changed();
  return {};
}

Status OpsTicket::rollback_quiet() {
  if (!token_) raise_bug("凭据在回滚之前不可能已交回");
  const ops_serve::Token token = *std::exchange(token_, std::nullopt);
  ops_serve::OpsLock works = ops_serve::lock_ops(*serve_.ops);
  ops_serve::PeerWork* work = works->work_of(target_);
  if (!work) return {};
  return work->rollback(token.work_id, token.seq);
}

// -------------------------------------------------------------- ops_prepare

OpsTurn ops_prepare(const ServeCtx& serve, const std::string& target) {
  // Held to the end, with the ops lock taken second. Code that needs both must keep this order, or
  // two threads could each wait for the other's lock.
  std::lock_guard db_lock(serve.db->mutex);
  db::Connection& conn = serve.db->value;
  // Checked before any work is touched, so no batch is reserved under an identity that has
  // changed.
  if (!identity_still_current_conn(conn, serve.account_id, serve.device_id, serve.k_acc.view(),
                                   serve.device_key.view())) {
    return turn::IdentityChanged{};
  }
  ops_serve::OpsLock works = ops_serve::lock_ops(*serve.ops);
  ops_serve::PeerWork* work = works->work_of(target);
  if (!work) return turn::Idle{};
  // Taken before prepare_next and under the same lock, so it describes the position this batch is
  // read from.
  std::optional<ops_serve::NextRead> read = work->next_read();
  Result<ops_serve::Prepared> prepared = work->prepare_next(conn);
  if (!prepared) return turn::Failed{prepared.error().message};
  if (std::holds_alternative<ops_serve::Busy>(*prepared)) return turn::Busy{};
  if (std::holds_alternative<ops_serve::Idle>(*prepared)) return turn::Idle{};
  ops_serve::OpsFrame& frame = std::get<ops_serve::OpsFrame>(*prepared);
  if (frame.ops.empty()) {
    // An empty frame has nothing to send and is committed on the spot, through the work already
    // locked. An OpsTicket would ask for the ops lock again while it is held here.
    Status moved = work->commit(frame.token.work_id, frame.token.seq);
    if (!moved) return turn::Failed{moved.error().message};
    return turn::Advanced{};
  }
  if (!read) raise_bug("交出帧的取数必有来处");
  // Moves on the way out empty the temporary ticket, so its destructor does not request the ops
  // lock that is still held.
  return turn::Ready{OpsTicket(frame.token, serve, target),
                     OpsBatch{std::move(frame.origin), std::move(frame.ops)}, std::move(*read)};
}

// ---------------------------------------------------------------- RelayData

namespace {

bool same_peer(const engine::BlobServe& a, const engine::BlobServe& b) { return a.peer == b.peer; }

}  // namespace

Result<RelayDataTicket> RelayData::occupy_ops(std::optional<int64_t> own_last_seq,
                                              OpsTicket ticket) {
  // On a refusal the ticket goes out of scope here and gives its batch back.
  if (inflight) return fail("内部错:中转数据窗口已占,不许再占一枚");
  // Refusing at the maximum keeps numbers from wrapping and being used twice.
  if (next_ticket == std::numeric_limits<uint64_t>::max()) {
    return fail("内部错:中转窗口凭据发号器耗尽");
  }
  // Numbers start at 0 and go on across clear. If 4 is in flight when the window is cleared, the
  // next item gets 5, and a late answer for 4 no longer matches.
  const RelayDataTicket number{next_ticket++};
  inflight.emplace(inflight::Ops{own_last_seq, std::move(ticket), number});
  last_was_ops = true;
  return number;
}

Result<RelayDataTicket> RelayData::occupy_blob(engine::BlobServe job) {
  // The job was passed by value, so a refusal destroys it unless the caller kept a copy.
  if (inflight) return fail("内部错:中转数据窗口已占,不许再占一枚");
  if (next_ticket == std::numeric_limits<uint64_t>::max()) {
    return fail("内部错:中转窗口凭据发号器耗尽");
  }
  const RelayDataTicket number{next_ticket++};
  inflight.emplace(inflight::Blob{std::move(job), number});
  last_was_ops = false;
  return number;
}

Result<Inflight> RelayData::take_inflight(RelayDataTicket number, DataKind kind) {
  if (!inflight) {
    return fail(fmt::format("内部错:收到数据回执({}/{}),但中转数据窗口是空的",
                            data_kind_name(kind), ticket_text(number)));
  }
  const bool is_ops = std::holds_alternative<inflight::Ops>(*inflight);
  const DataKind held_kind = is_ops ? DataKind::Ops : DataKind::Blob;
  const RelayDataTicket held = is_ops ? std::get<inflight::Ops>(*inflight).number
                                      : std::get<inflight::Blob>(*inflight).number;
  // Kind and number must both match before anything is removed. With Blob/7 in flight, answers for
  // Ops/7 or Blob/6 fail and leave the window occupied.
  if (held_kind != kind || held != number) {
    return fail(fmt::format("内部错:数据回执的窗口凭据对不上({}/{} vs {}/{})",
                            data_kind_name(kind), ticket_text(number), data_kind_name(held_kind),
                            ticket_text(held)));
  }
  Inflight taken = std::move(*inflight);
  // The moved-from optional still counts as occupied until it is reset.
  inflight.reset();
  return taken;
}

Result<std::pair<std::optional<int64_t>, OpsTicket>> RelayData::take_ops(RelayDataTicket number) {
  QV_ASSIGN(Inflight taken, take_inflight(number, DataKind::Ops));
  auto& ops = std::get<inflight::Ops>(taken);
  // The ticket leaves unsettled: the caller has to commit it, since dropping it rolls the batch
  // back.
  return std::pair<std::optional<int64_t>, OpsTicket>(ops.own_last_seq, std::move(ops.ticket));
}

Result<engine::BlobServe> RelayData::take_blob(RelayDataTicket number) {
  QV_ASSIGN(Inflight taken, take_inflight(number, DataKind::Blob));
  return std::move(std::get<inflight::Blob>(taken).job);
}

void RelayData::clear() {
  // Destroying an ops batch here takes the ops lock for the rollback, so the caller must not hold
  // it.
  inflight.reset();
  blob_queue.clear();
}

bool RelayData::enqueue(engine::BlobServe job) {
  for (engine::BlobServe& queued : blob_queue) {
    if (same_peer(queued, job)) {
      // A newer job takes over the older one's place in the queue, so asking again does not cost a
      // peer its turn.
      queued = std::move(job);
      return true;
    }
  }
  const engine::BlobServe* flying =
      inflight && std::holds_alternative<inflight::Blob>(*inflight)
          ? &std::get<inflight::Blob>(*inflight).job
          : nullptr;
  // This peer already counts through its chunk in flight, so no limit check is needed; its new job
  // waits behind the others.
  if (flying && same_peer(*flying, job)) {
    blob_queue.push_back(std::move(job));
    return true;
  }
  // The peer of the chunk in flight counts unless it also has a queued job
  // (then it was counted above, and it is not `job`'s peer here).
  size_t peers = blob_queue.size();
  if (flying && std::none_of(blob_queue.begin(), blob_queue.end(),
                             [&](const engine::BlobServe& q) { return same_peer(q, *flying); })) {
    ++peers;
  }
  if (peers >= kRelayBlobPeers) return false;
  blob_queue.push_back(std::move(job));
  return true;
}

void RelayData::requeue(engine::BlobServe job) {
  for (const engine::BlobServe& queued : blob_queue) {
    // Unlike enqueue, this keeps the job already queued and discards the one coming back. The peer
    // limit is not checked here.
    if (same_peer(queued, job)) return;
  }
  blob_queue.push_back(std::move(job));
}

void RelayData::on_busy(SteadyClockTime now) {
  // Uses the current length before doubling it, so successive busy answers pause for 1, 2, 4, 8,
  // 16 and then 30 seconds.
  paused_until = now + pause;
  pause = std::min(pause * 2, kBusyPauseMax);
}

void RelayData::on_taken() {
  paused_until.reset();
  pause = kBusyPauseFirst;
}

// Only builds the message; removing the job from the queue or window is left to the caller.
engine::Output blob_deny_out(const engine::BlobServe& job) {
  engine::output::Send send;
  send.to = job.peer;
  send.msg = engine::Msg{engine::Msg::BlobDeny{job.image_id, job.transfer}};
  send.same_leg = true;  // the Direct lane
  send.route = engine::Route::Relay;
  return send;
}

// -------------------------------------------------------------- last_pushed

namespace {

// An optional sign, then digits only, within int64.
std::optional<int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    // The sign is split off because std::from_chars rejects a leading plus. "+42" reads as 42,
    // while "+-5" fails the digit check below.
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that INT64_MIN reads too.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, err] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // A value beyond int64 sets an error and yields nullopt instead of being clamped.
  if (err != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<int64_t> read_last_pushed(db::Connection& conn) {
  QV_ASSIGN(std::optional<std::string> stored, meta_get(conn, "last_pushed"));
  if (!stored) return int64_t{0};
  std::optional<int64_t> value = parse_i64(*stored);
  // Unreadable text is an error, not 0, so bump_last_pushed stops there and does not overwrite it.
  if (!value) return fail(fmt::format("sync_meta.last_pushed 不是整数:{}", *stored));
  return *value;
}

Status bump_last_pushed(db::Connection& conn, int64_t seq) {
  QV_ASSIGN(int64_t stored, read_last_pushed(conn));
  // With 40 stored, 35 and 40 write nothing and 41 is stored. The read and the write are separate
  // steps, so the database lock must cover both.
  if (stored >= seq) return {};
  return meta_put(conn, "last_pushed", std::to_string(seq));
}

}  // namespace quorvel::sync::transport
