// Devices of one space, each with its own engine slot and router (Deck),
// joined to one account and connected through an in-memory relay. The
// carrier is each Deck's relay writer: it takes every envelope the Deck
// writes, answers it Ack or Nack ("busy", "not_online" for the Direct lane
// when the recipient is offline, or what the test's answer rule says), and
// delivers its blob to the addressed device's on_wire (every other device
// for "*"). Mail for an offline device waits in its mailbox; Direct mail is
// refused as the relay does. Answers and deliveries may come out of order,
// twice, or not at all: a lost delivery is followed by the receiver's relay
// leg going down and up, as a reconnect does.
//
// Virtual time: `now` moves only with tick(). Single-threaded; no test
// framework (benchmarks use it too): failures are collected in `failures`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "spaces/shared_handle.h"
#include "sync/transport/common/config.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/slot/engine_slot.h"
#include "sync/transport/common/event_queue.h"
#include "sync/transport/common/set_status.h"
#include "sync_proto/client_msg.h"

namespace quorvel::testing {

struct CarrierFaults {
  double duplicate = 0;  // a delivery arrives twice
  double reorder = 0;    // a delivery or an answer overtakes those before it
  double lose = 0;       // a delivery is lost (then the receiver reconnects)
  double busy = 0;       // an envelope is refused "busy"
};

struct CarrierStats {
  int64_t envelopes = 0;
  int64_t acks = 0;
  int64_t busy = 0;
  int64_t not_online = 0;
  int64_t other_nacks = 0;
  int64_t deliveries = 0;
  int64_t duplicates = 0;
  int64_t reordered = 0;
  int64_t lost = 0;
  int64_t reconnects = 0;
  int64_t data_envelopes = 0;  // Ops frames and image chunks
};

struct DeckNode {
  std::string name;
  spaces::SharedConnection db;
  spaces::SharedClock clock;
  sync::transport::SharedStatus status = sync::transport::make_shared_status();
  sync::transport::EventQueue events = sync::transport::make_event_queue();
  sync::transport::SyncConfig cfg;
  std::shared_ptr<sync::transport::EngineFlag> gate_flag = std::make_shared<sync::transport::EngineFlag>();
  std::shared_ptr<sync::engine::PeerCaps> caps = std::make_shared<sync::engine::PeerCaps>();
  std::unique_ptr<sync::transport::EngineSlot> slot;
  // Present while the relay session is up; `generation` counts sessions.
  std::unique_ptr<sync::transport::RelaySession> session;
  // Whether its sessions advertise and absorb LAN advertisements.
  bool lan_on = false;
  uint64_t generation = 0;
  // Written by the Deck, not yet read by the relay.
  std::deque<sync_proto::ClientMsg::Send> outbox;
  // Every envelope written, in order (tests read it).
  std::vector<sync_proto::ClientMsg::Send> written;
  // Sends fail with this text while it is set.
  std::optional<std::string> write_failure;
  // Mail the relay holds while the device is offline: (from id, to, blob).
  struct Mail {
    std::string from;
    std::string to;
    std::vector<uint8_t> blob;
  };
  std::deque<Mail> mailbox;

  bool online() const { return session != nullptr; }
  sync::engine::Engine& engine() { return slot->engine->engine; }
};

class DeckCarrier {
 public:
  explicit DeckCarrier(uint64_t seed = 1);

  // Joins the space to the carrier's account (as a joined, bootstrapped
  // space) and starts its engine in a fresh slot. The relay stays down.
  size_t add(std::string name, spaces::SharedConnection db, spaces::SharedClock clock);

  // The device's router for one operation, over its session when it is up.
  sync::transport::deck::Deck deck(size_t d);

  // The device's relay session comes up (the peers online told to both
  // ends, its mailbox delivered) or ends.
  void relay_up(size_t d);
  void relay_down(size_t d);

  // The device committed local changes: settle and outbound, dispatched.
  void local_ops_committed(size_t d);
  // Handles envelopes, deliveries and answers until none is left (at most
  // `max_steps`); every raised ops-changed notice runs ops_changed_tick.
  void run(uint64_t max_steps = 200'000);
  // Virtual time moves on one tick period; every device runs its engine
  // tick, ops tick, re-verification and reconcile tick; then run().
  void tick();
  // Faults off, every relay session restarted (a round of Hellos), then
  // ticks until a tick moves nothing. False when `max_ticks` pass.
  bool settle(int max_ticks = 200);

  DeckNode& node(size_t d) { return *nodes_[d]; }
  size_t size() const { return nodes_.size(); }
  std::optional<size_t> index_of(const std::string& id) const;
  bool ok() const { return failures.empty(); }
  std::string failure_text() const;
  int64_t op_count(size_t d);

  CarrierFaults faults;
  // The answer to an envelope before the faults apply: nullopt for the
  // default (Ack, or not_online for Direct mail to an offline device), or a
  // Nack code.
  std::function<std::optional<std::string>(size_t from, const sync_proto::ClientMsg::Send&)> answer_rule;
  CarrierStats stats;
  std::vector<std::string> failures;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::chrono::milliseconds tick_period{30'000};

 private:
  struct Delivery {
    size_t to = 0;
    std::string from;
    std::string recipient;
    sync_proto::Lane lane = sync_proto::Lane::Mail;
    std::vector<uint8_t> blob;
  };
  struct Answer {
    size_t to = 0;
    uint64_t generation = 0;
    uint64_t n = 0;
    std::optional<std::string> nack;
  };

  void fail_step(size_t d, const std::string& what, const std::string& text);
  void dispatch(size_t d, sync::engine::Outputs outputs, const char* what);
  void take_envelope(size_t d);
  void deliver(Delivery delivery);
  void answer(Answer a);
  void reconnect(size_t d);
  void drain_notices();
  bool anything_pending() const;
  template <class T>
  T take_one(std::deque<T>& queue);

  std::mt19937_64 rng_;
  std::string account_id_;
  std::array<unsigned char, 32> k_acc_{};
  std::vector<std::unique_ptr<DeckNode>> nodes_;
  std::deque<Delivery> deliveries_;
  std::deque<Answer> answers_;
  std::set<size_t> reconnects_;
};

}  // namespace quorvel::testing
