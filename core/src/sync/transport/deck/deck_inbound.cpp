// The Deck's inbound side: a frame from the relay or a LAN link is checked,
// opened and fed to the engine, and the engine's answers dispatched.
#include <mutex>

#include <fmt/format.h>

#include "base/bug.h"
#include "clock/ulid.h"
#include "sync/transport/deck/receive.h"
#include "sync/transport/lan/ad_deck.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/slot/engine_slot.h"
#include "text/debug_form.h"

namespace quorvel::sync::transport::deck {

namespace {

// Judged by the kind of message, before the engine has taken it. Of an image's chunks only the
// last counts, so an image in ten chunks announces one change, not ten.
bool feeds_changed_data(const engine::Msg& msg) {
  if (std::holds_alternative<engine::Msg::Ops>(msg.body)) return true;
  const auto* chunk = std::get_if<engine::Msg::BlobChunk>(&msg.body);
  return chunk && chunk->last;
}

}  // namespace

// Cuts a large ops message into pieces of at most kFeedChunkOps, in the original order, so that
// feed can release its locks between them. Other messages come back whole as a single piece.
std::vector<engine::Msg> split_for_feed(engine::Msg msg) {
  std::vector<engine::Msg> chunks;
  auto* ops = std::get_if<engine::Msg::Ops>(&msg.body);
  // An ops message without ops also leaves here as one piece; the loop below would produce none,
  // and the engine would never see it.
  if (!ops || ops->ops.size() <= kFeedChunkOps) {
    chunks.push_back(std::move(msg));
    return chunks;
  }
  // Rounds up: with a limit of N, 2N + 1 ops make three pieces of N, N and 1.
  chunks.reserve((ops->ops.size() + kFeedChunkOps - 1) / kFeedChunkOps);
  for (size_t at = 0; at < ops->ops.size(); at += kFeedChunkOps) {
    const size_t end = std::min(ops->ops.size(), at + kFeedChunkOps);
    engine::Msg::Ops chunk{ops->origin, {}};
    // The ops are moved out, but the origin is copied, since each piece has to name it.
    chunk.ops.assign(std::make_move_iterator(ops->ops.begin() + static_cast<ptrdiff_t>(at)),
                     std::make_move_iterator(ops->ops.begin() + static_cast<ptrdiff_t>(end)));
    chunks.push_back(engine::Msg{std::move(chunk)});
  }
  return chunks;
}

// Sender and recipient are passed to the opening step along with the account, so the frame is
// opened against the addresses it arrived with. The outcomes are then mapped to the Deck's own;
// whatever matches none of the tests counts as undecryptable.
Opened open_deliver(const SyncConfig& cfg, const std::string& from, const std::string& to,
                    const std::vector<uint8_t>& blob) {
  const crypto::Arrival arrival{cfg.account_id, from, to};
  crypto::Received received = crypto::receive_frame(cfg.k_acc.view(), arrival, blob);
  if (auto* msg = std::get_if<crypto::ReceivedMsg>(&received)) return opened::Peer{std::move(msg->msg)};
  if (auto* boot = std::get_if<crypto::ReceivedBoot>(&received)) return opened::Boot{std::move(boot->msg)};
  if (std::holds_alternative<crypto::Undecodable>(received)) return opened::Skew{};
  if (auto* mismatch = std::get_if<crypto::DomainMismatch>(&received)) {
    return opened::WrongDomain{std::string(mismatch->label)};
  }
  return opened::Undecryptable{};
}

// A rejected frame is not an error to the caller: it sets a status notice and returns success with
// no value. An error comes only from feed. A boot message is handed back for the caller to deal
// with and never reaches the engine here.
Result<std::optional<boot::BootMsg>> Deck::on_wire(const std::string& from, const std::string& to,
                                                   const std::vector<uint8_t>& blob,
                                                   engine::Route route) {
  using Nothing = std::optional<boot::BootMsg>;
  // Comes first because the later notices print the sender id as it stands; here, where it has not
  // passed the check, it goes through debug_str.
  if (!clock::is_canonical_device_id(from)) {
    set_error(fmt::format("拒收一枚帧:发件设备 id 不合规范({})", text::debug_str(from)));
    return Nothing{};
  }
  if (to != cfg.device_id && to != crypto::kAllDevices) {
    set_error(fmt::format("拒收 {} 的帧:收件人既不是本机也不是广播({})", from,
                                 text::debug_str(to)));
    return Nothing{};
  }
  Opened opened = open_deliver(cfg, from, to, blob);
  // Handled ahead of the engine check below, so a space that has no engine yet can still receive
  // these messages.
  if (auto* boot = std::get_if<opened::Boot>(&opened)) return Nothing{std::move(boot->msg)};
  if (std::holds_alternative<opened::Skew>(opened)) {
    report_skew();
    return Nothing{};
  }
  if (auto* wrong = std::get_if<opened::WrongDomain>(&opened)) {
    set_error(fmt::format("拒收 {} 的帧:变体与加密域 {} 不符(对端实现漂移?)", from, wrong->label));
    return Nothing{};
  }
  if (std::holds_alternative<opened::Undecryptable>(opened)) {
    set_error(fmt::format("收到无法解密的帧(来自 {};密钥不一致?)", from));
    return Nothing{};
  }
  // A space still waiting for its initial snapshot has no engine to feed.
  if (!slot.engine) return Nothing{};
  // The get cannot fail: every other outcome of open_deliver has returned above.
  QV_TRY(feed(from, to, std::move(std::get<opened::Peer>(opened).msg), route));
  return Nothing{};
}

// Feeds the pieces one by one and dispatches the answers to each before the next goes in. A
// failure stops the remaining pieces, but the advertisement's answers, the change event and the
// status refresh below still happen.
Status Deck::feed(const std::string& from, const std::string& to, engine::Msg msg,
                  engine::Route route) {
  // A Hello's advertisement is absorbed only while a relay session is up
  // (one that came over a LAN link is never taken); the Hello itself goes
  // to the engine either way.
  engine::Outputs answers;
  if (const auto* hello = std::get_if<engine::Msg::Hello>(&msg.body); hello && hello->lan && relay) {
    answers = ads().absorb_lan_ad(from, *hello->lan, route == engine::Route::Lan, to == cfg.device_id);
  }
  bool changed = false;
  std::optional<Error> kept;
  for (engine::Msg& chunk : split_for_feed(std::move(msg))) {
    // Set before the engine runs, so a message that fails halfway still announces a change; its
    // earlier pieces may already have been applied.
    changed = changed || feeds_changed_data(chunk);
    engine::Outputs outputs;
    Status fed;
    {
      if (!slot.engine) raise_bug("booting 已在 on_wire 挡掉");
      // Both locks end with this block, before dispatch, because routing the outputs can take the
      // database lock again.
      std::lock_guard db_lock(db->mutex);
      std::lock_guard clock_lock(clock->mutex);
      fed = slot.engine->engine.on_msg(db->value, clock->value, from, route, std::move(chunk), outputs);
    }
    Status dispatched = dispatch(std::move(outputs));
    // The outputs of a failed piece have been dispatched by now. If both steps failed, the
    // engine's error is the one kept.
    if (!fed) {
      kept = fed.error();
      break;
    }
    if (!dispatched) {
      kept = dispatched.error();
      break;
    }
  }
  Status answered = dispatch(std::move(answers));
  if (changed) events.send(SyncEvent{SyncEvent::Changed{}});
  if (!slot.engine) raise_bug("上面刚用过");
  const engine::Engine& running = slot.engine->engine;
  // Rebuilds these fields from the engine's current state, so an origin that is no longer frozen
  // or quarantined drops out of the lists. on_engine_event only ever adds to them.
  set_status(status, events, [&](SyncStatus& s) {
    s.frozen.clear();
    for (const auto& origin : running.frozen) s.frozen.push_back(origin.first);
    engine::PoisonStatus poison = running.poison_status();
    s.quarantined = std::move(poison.quarantined);
    s.poison_breaker = std::move(poison.breaker);
    s.suspended = running.suspended_count();
  });
  // An engine or dispatch error from the pieces outranks one from dispatching the advertisement's
  // answers.
  if (kept) return *kept;
  return answered;
}

}  // namespace quorvel::sync::transport::deck
