// Deck: the router between a space's sync engine and its carriers. Every
// engine output is sealed and sent as a numbered relay envelope, queued for
// a LAN link, served through the relay data window, or shown to the user;
// every inbound frame is checked, opened and fed to the engine; and the
// server's Ack or Nack of an envelope settles what it carried.
//
// A Deck is not kept: the server session (with its RelaySession) and the
// offline pump (without one) build one for each operation from the pieces
// they hold and drop it afterwards. All state it changes belongs to them:
// the engine slot (engine, relay data window, LAN links, debt, toasts), the
// session's envelope table, the status record and the space's database.
//
// Thread safety: runs on the runtime's task only, with the slot borrowed
// exclusively, so two Deck operations of a space never overlap. The
// database lock is taken before the clock lock and before the ops lock,
// and no lock is held while a message is written or an event sent.
// Operations never wait: the relay writer queues (relay_session.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "spaces/shared_handle.h"
#include "sync/boot/boot_msg.h"
#include "sync/engine/msg.h"
#include "sync/engine/output.h"
#include "sync/engine/route.h"
#include "sync/transport/common/config.h"
#include "sync/transport/slot/lan_links.h"
#include "sync/transport/deck/relay_session.h"
#include "sync/transport/slot/serve_ctx.h"
#include "sync/transport/common/set_status.h"

namespace quorvel::sync::transport {

struct EngineSlot;

namespace ad_deck {
struct AdDeck;
}

namespace deck {

// What a frame opened as (open_deliver).
namespace opened {
struct Peer {
  engine::Msg msg;
};
struct Boot {
  boot::BootMsg msg;
};
struct Skew {};
struct WrongDomain {
  std::string label;
};
struct Undecryptable {};
}  // namespace opened
using Opened =
    std::variant<opened::Peer, opened::Boot, opened::Skew, opened::WrongDomain, opened::Undecryptable>;

// A frame sent to `to` by `from` as this account's member `cfg` opens it:
// ops, control and image domains, then the snapshot domain.
Opened open_deliver(const SyncConfig& cfg, const std::string& from, const std::string& to,
                    const std::vector<uint8_t>& blob);

// What the server session still has to do after an answer (the initial
// sync's steps, which live with the session).
enum class AnswerFollowUp {
  None,
  // A boot request was refused as not online: drop its source, ask the next.
  BootRotate,
  // The joining peer of the snapshot being sent is gone: discard it.
  BootDiscard,
};

// One step of a half of the relay data pump.
enum class PumpStep { Served, Nothing, Stop };

// An Ops message of more than this many ops is fed in chunks of it.
inline constexpr size_t kFeedChunkOps = 100;

// The messages the engine is fed for `msg`: an Ops message of more than
// kFeedChunkOps ops as consecutive Ops messages of that many (the last one
// the rest), all of the same origin; any other message unchanged.
std::vector<engine::Msg> split_for_feed(engine::Msg msg);

struct Deck {
  const spaces::SharedConnection& db;
  const spaces::SharedClock& clock;
  const SharedStatus& status;
  const EventSender& events;
  const SyncConfig& cfg;
  EngineSlot& slot;
  // Present while a server session is connected.
  RelaySession* relay = nullptr;
  // The runtime's time at the start of the operation (virtual in tests).
  std::chrono::steady_clock::time_point now{};

  // ----- outbound
  // Routes every output, and every output produced on the way, in order.
  // Stops at the first relay send or pump failure and returns it; the
  // outputs after it are dropped.
  Status dispatch(engine::Outputs outputs);
  Status send_relay(const std::string& to, engine::Msg msg, engine::Lane lane) {
    return send_relay_as(to, std::move(msg), lane, std::nullopt);
  }
  Status send_relay_as(const std::string& to, engine::Msg msg, engine::Lane lane,
                       std::optional<Sent> sent);
  Status send_envelope(Sent sent, std::vector<uint8_t> blob, const std::string& to,
                       engine::Lane lane);
  std::optional<SharedFrame> seal_for_lan(const std::string& to, const engine::Msg& msg);
  // The outputs of the failures it met; `queued` is true when `to` took it.
  engine::Outputs push_lan(const std::string& to, const SharedFrame& frame, bool& queued);
  // The outputs and the number of LAN-only peers whose link took the frame.
  std::pair<engine::Outputs, size_t> fan_out_broadcast(const engine::Msg& msg);
  // The same with the frame sealed already; needs an engine.
  std::pair<engine::Outputs, size_t> fan_out_frame(const SharedFrame& frame);
  // Whether the broadcast batch that no LAN frame could carry would be read
  // again from the same place (slot.broadcast_skip); forgets it once not.
  bool broadcast_skip_stands();
  Result<engine::Outputs> offline_broadcast_pump();

  // ----- notices
  void on_engine_event(const engine::EngineEvent& event);
  void report_skew();
  engine::Outputs on_lan_send_failed(const std::string& peer, const LanSendErr& failure);
  void refresh_lan_status();
  ServeCtx serve_ctx() const;
  void toast(std::string text) const;

  // The LAN advertisement work of the relay session (ad_deck.h); only
  // while `relay` is present.
  ad_deck::AdDeck ads();

  // ----- inbound
  // Refusals leave their text in the status's `error` and succeed; an
  // initial-sync message is returned for the caller; the error is the
  // engine's or the dispatch's.
  Result<std::optional<boot::BootMsg>> on_wire(const std::string& from, const std::string& to,
                                               const std::vector<uint8_t>& blob,
                                               engine::Route route);
  Status feed(const std::string& from, const std::string& to, engine::Msg msg,
              engine::Route route);

  // ----- LAN link lifecycle (deck_lan.cpp)
  // Each returns Ok or an error text for its caller (the session's loop or
  // the offline pump) to handle; refusals and dropped links are not errors.
  Status lan_adopt(AdoptedLink link);
  Status lan_event(LanInbound inbound);
  Status lan_fault(const LanFault& fault);
  Status lan_down(const std::string& peer, const std::string& reason, uint64_t generation);
  // On every runtime tick, after the engine's tick.
  Status lan_beat();
  // The offline hello round: a Hello over LAN to every linked peer, so that
  // each learns what this device holds while no relay carries Hellos. A
  // failing Hello drops the whole round's Hellos and is the result.
  Status lan_offline_hello();

  // ----- relay data windows
  Result<engine::Outputs> relay_data_pump();
  Result<PumpStep> pump_ops(engine::Outputs& outputs);
  Result<PumpStep> pump_blob(engine::Outputs& outputs);

  // ----- ticks
  Status ops_tick();
  Status ops_changed_tick();
  engine::Outputs reverify_tick();
  Result<engine::Outputs> reconcile_tick();

  // ----- the server's answers to envelopes
  // An error ends the session (which then reconnects).
  Result<AnswerFollowUp> on_ack(uint64_t n);
  Result<AnswerFollowUp> on_nack(uint64_t n, const std::string& code);
  void clear_unknown_for(const std::optional<Tracked>& entry);
  void probe_unknown_target(const std::string& device);

 private:
  void set_error(std::string text);
  void set_warning(std::string text);
  Status route_one(engine::Output output, engine::Outputs& follow_ups);
  Status send_out(engine::output::Send send, engine::Outputs& follow_ups);
  Status serve_blob(engine::BlobServe job, engine::Outputs& follow_ups);
};

}  // namespace deck
}  // namespace quorvel::sync::transport
