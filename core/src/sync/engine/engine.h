// Engine: the sync state machine of one space. It decides which ops and
// image bytes go to which peer and when, and applies what peers send, but
// owns no socket, timer, thread or queue: the runtime builds one per joined
// space and drives it from one task; the router hands it every opened peer
// message and sends the Outputs each call appends, in order.
//
// Not thread-safe: one task owns the engine and calls it with the space's
// database lock held (and the clock lock where ops are applied, taken after
// the database lock). The two shared objects, the op-serving works and the
// peer capability table, have their own locks; a call holds at most one of
// them at a time.
//
// Errors: a peer's message that is refused is an Event(MessageRefused)
// output and an ok result, never an error of the call. A call fails only
// when a database operation failed (the database's text) or an internal
// expectation broke (a text beginning "内部错:").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"
#include "replay/content_refs.h"
#include "replay/remote_op.h"
#include "sync/engine/blob_types.h"
#include "sync/engine/msg.h"
#include "sync/engine/origin_slot.h"
#include "sync/engine/output.h"
#include "sync/engine/peer_caps.h"
#include "sync/engine/route.h"
#include "sync/ops_serve/ops_works.h"

namespace quorvel::sync::engine {

// The validator version of this build, stamped on every quarantine row it
// writes or judges.
inline constexpr int64_t VALIDATOR_VER = 8;
inline constexpr size_t kMaxFrameOps = 500;
inline constexpr size_t kMaxFrozen = 16;

// What the sync status shows of the engine's defences.
struct PoisonStatus {
  std::vector<std::string> quarantined;  // ascending by bytes
  std::optional<std::string> breaker;    // present once the breaker has tripped
};

using PeerRoute = std::pair<std::string, Route>;

struct Engine {
  // Builds the engine of the space behind `conn` from its sync_meta and
  // quarantine rows.
  static Result<Engine> create(db::Connection& conn, bool blobs_off,
                               std::shared_ptr<ops_serve::SharedOpsWorks> ops_works,
                               std::shared_ptr<PeerCaps> peer_caps);

  // Once per engine, right after create: gathers the images whose bytes are
  // still wanted.
  Status on_runtime_started(db::Connection& conn);

  // One opened message from the authenticated device `from`, which came in
  // over `route`. Replies to that device are pinned to the leg they belong
  // on.
  Status on_msg(db::Connection& conn, clock::Clock& clock, const std::string& from, Route route,
                Msg msg, Outputs& outputs);

  PoisonStatus poison_status() const;

  // The ServeNotice for a catch-up request of `peer` ("*": this device's
  // own new ops) that the serving state refused, or degraded to a rescan.
  static Output ops_notice(const std::string& peer, bool refused);

  // Applies every buffered op that has become the next of its origin, in
  // origin order, one transaction per op; then, in one more, corrects the
  // item contents that the drain's renumberings call for, judged on the
  // log with all its ops in.
  Status drain(db::Connection& conn, clock::Clock& clock, Outputs& outputs);
  // The ops of one drain; `renumbered_at` gets, per item, the index in
  // `outputs` of the last ImagesRenumbered event of that item.
  Status apply_ready(db::Connection& conn, clock::Clock& clock, Outputs& outputs,
                     replay::DueCorrections& due, std::map<std::string, size_t>& renumbered_at);
  // Takes an origin whose ops contradict the log out of sync until the
  // engine is built again.
  Status freeze(db::Connection& conn, const std::string& origin, std::string reason,
                Outputs& outputs);
  // Stops taking in new origins, persistently; the first reason stays.
  Status trip_breaker(db::Connection& conn, std::string reason, Outputs& outputs);

  // Buffers one op in its origin's slot, evicting the least recently filled
  // slot when every slot is taken.
  Status slot_insert(db::Connection& conn, const std::string& origin, PendingOp op,
                     Outputs& outputs);
  // Asks every device for the gap below each origin's queue head, once per
  // distinct start.
  Status emit_wants(db::Connection& conn, Outputs& outputs);

  // Own ops were committed: image bytes that local deletions made moot are
  // no longer wanted.
  Status on_local_ops_settled(db::Connection& conn);
  // Registers this device's new ops with the serving state for every device.
  Status outbound(db::Connection& conn, Outputs& outputs);
  // Drives op serving once per ops tick.
  Status ops_tick(db::Connection& conn, Outputs& outputs);
  // One runtime tick: advances the engine's time base.
  Outputs on_tick();
  // The origins whose next op waits for something.
  size_t suspended_count() const;

  // Route table: the legs by which each peer is reachable.
  RouteState& route_mut(const std::string& peer, Route route);
  // Marks the leg up under link `generation`; pulls over it that belong to
  // another generation are dropped and their images wanted again (returned).
  std::vector<std::string> mark_route_up(const std::string& peer, Route route,
                                         uint64_t generation);
  void route_down(const std::string& peer, Route route);
  std::optional<uint64_t> route_up_generation(const std::string& peer, Route route) const;

  // Route events. Each returns the outputs to send, in order.
  // The relay session is authenticated; `acknowledged_seq` is the own
  // origin sequence the runtime recorded as pushed to the relay.
  Result<Outputs> on_relay_session_up(db::Connection& conn, int64_t acknowledged_seq);
  Outputs on_relay_session_down();
  Outputs on_relay_peer_up(const std::string& peer);
  Outputs on_relay_peer_down(const std::string& peer);
  // The relay's online report, for op serving.
  Status on_peer_online_ops(const std::string& peer, Outputs& outputs);
  Result<Outputs> on_lan_link_up(db::Connection& conn, const std::string& peer,
                                 uint64_t generation);
  Outputs on_lan_link_down(const std::string& peer, uint64_t generation);
  // The router held a frame for the peer's LAN leg but found no link.
  Outputs on_lan_leg_missing(const std::string& peer);

  // This device's Hello to `peer` (a device id, or "*"), to go over `route`.
  Result<Outputs> make_hello(db::Connection& conn, const std::string& peer, Route route);

  // The peer's LAN leg is up and its relay leg is not.
  bool lan_backfill(const std::string& peer) const;
  // Every such peer, ascending.
  std::vector<std::string> lan_backfill_peers() const;

  // Drops the pulls that match and wants their images again; returns the
  // ids in map order.
  template <class Pred>
  std::vector<std::string> invalidate_pulls(Pred matches) {
    std::vector<std::string> ids;
    for (auto it = pulls.begin(); it != pulls.end();) {
      if (matches(it->first, it->second)) {
        ids.push_back(it->first);
        missing_images.insert(it->first);
        it = pulls.erase(it);
      } else {
        ++it;
      }
    }
    return ids;
  }

  // ----- image blob transfer
  // The next BlobWants, at most 32, walking round the wanted images in
  // byte order; nothing while a pull runs. Images asked for in earlier
  // rounds that nobody answered wait longer before the next (want_pace).
  Outputs want_batch();
  // The same, leaving out the images whose BlobWant `outputs` already holds.
  void append_want_batch(Outputs& outputs);
  // A device holds an image this engine wants: pulls it over the best
  // usable leg, when no pull runs.
  Status on_blob_have(db::Connection& conn, const std::string& from, Route route,
                      const Msg::BlobHave& have, Outputs& outputs);
  // The pull of `image_id` from `peer` over `route` failed: that source
  // cools down and the image is asked for again from every device.
  Outputs fail_pull(const std::string& image_id, const std::string& peer, Route route);
  // A pull ended: the next wanted image that a device said it holds while
  // the pull ran is pulled from it now, so that its BlobPull does not wait
  // on the relay behind a whole round of BlobWants and their answers.
  Status pull_from_known_holder(db::Connection& conn, Outputs& outputs);

  // One pass over at most 16 quarantine rows judged by an older validator;
  // ops that now pass are released into the normal flow.
  Status reverify_quarantined(db::Connection& conn, clock::Clock& clock, Outputs& outputs);

  std::string device_id;  // this device's id, which is also its own origin
  std::optional<std::string> breaker;  // present = tripped
  std::map<std::string, OriginSlot> slots;
  std::map<std::string, std::string> frozen;  // origin -> reason; at most 16
  std::set<std::string> quarantined;
  // The relay device last written for each quarantined origin, so that a
  // stream of frames from a parked origin writes the row only when the
  // delivering device changes.
  std::map<std::string, std::optional<std::string>> quarantine_relay_last;
  std::set<std::string> breaker_refused;
  std::set<std::string> missing_images;
  std::map<std::string, Pull> pulls;
  std::map<std::string, std::set<PeerRoute>> failed_sources;
  // How long each wanted image waits before it is asked for again. Without
  // it an image that no device holds any more would be asked for every
  // tick, for ever; a BlobHave, a leg coming up or the image's tombstone
  // starts it afresh.
  std::map<std::string, WantPace> want_pace;
  // The last device that answered BlobHave for a wanted image while
  // another pull ran; one entry per wanted image at most.
  std::map<std::string, std::string> known_holders;
  std::map<std::pair<std::string, uint64_t>, HelloSweep> hello_sweeps;
  std::map<PeerRoute, RouteState> routes;
  std::shared_ptr<PeerCaps> peer_caps;
  std::shared_ptr<ops_serve::SharedOpsWorks> ops_works;
  uint64_t max_pending_ops = 10'000;
  uint64_t max_pending_bytes = 67'108'864;
  uint64_t max_slots = 64;
  // Most encoded bytes buffered over every origin together: without it a
  // peer that invents origins could make the engine hold 64 x 64 MiB.
  uint64_t max_total_bytes = 268'435'456;
  uint64_t slot_clock = 0;
  uint64_t want_cursor = 0;
  uint64_t tick = 0;
  std::optional<uint64_t> relay_session;
  uint64_t relay_sessions = 0;
  int64_t announced_seq = 0;
  int64_t settled_seq = 0;
  bool blobs_off = false;
  bool started = false;
  bool skew_noticed = false;
  bool reverify_due = true;
  bool reverify_more = false;

 private:
  Status dispatch_msg(db::Connection& conn, clock::Clock& clock, const std::string& from,
                      Route route, Msg& msg, Outputs& outputs);
  Status on_ops(db::Connection& conn, clock::Clock& clock, const std::string& from,
                Msg::Ops& frame, Outputs& outputs);
  Status on_own_ops(db::Connection& conn, const Msg::Ops& frame, Outputs& outputs);
  // True when an op contradicted the log or the buffer and the origin was
  // frozen.
  Result<bool> buffer_frame(db::Connection& conn, const std::string& from, Msg::Ops& frame,
                      Outputs& outputs);
  Status after_buffering(db::Connection& conn, clock::Clock& clock, const std::string& origin,
                         Outputs& outputs);
  Status on_want(const std::string& from, Route route, const Msg::Want& want, Outputs& outputs);
  Status on_hello(db::Connection& conn, const std::string& from, Route route,
                  const Msg::Hello& hello, Outputs& outputs);
  // Wants for the origins of a peer's Hello that lead ours, a slice per Hello.
  Result<Outputs> sweep_hello(db::Connection& conn, const std::string& from,
                              const ops_serve::Watermarks& map);
  void reset_route_dimension(Route route);
  void notice_clock_skew(const Msg::Ops& frame, Outputs& outputs);
  // Drops the origin's buffer and asks every device for its ops again from
  // the watermark on.
  Status refetch(db::Connection& conn, const std::string& origin, Outputs& outputs);
  Status enforce_total_cap(db::Connection& conn, Outputs& outputs);
  Status quarantine_origin(db::Connection& conn, const std::string& origin,
                           const replay::RemoteOp& op, const std::string& reason,
                           const std::string& from, Outputs& outputs);
  Status note_relay_of_quarantined(db::Connection& conn, const std::string& origin,
                                   const std::string& from);
  // The image ids to forget after an applied op (the pre-check of drain).
  struct SettlePre {
    std::vector<std::string> item_images;  // item tombstone: the item's images
    bool bytes_present = false;            // image_add
    bool image_tombstoned = false;         // image_add
  };
  Result<SettlePre> settle_precheck(db::Connection& conn, const replay::RemoteOp& op);
  void forget_image(const std::string& image_id);
  void on_blob_deny(const std::string& from, Route route, const Msg::BlobDeny& deny,
                    Outputs& outputs);
  void on_blob_chunk(db::Connection& conn, const std::string& from, Route route,
                     Msg::BlobChunk& chunk, Outputs& outputs);
};

// A peer asks who holds an image: this device answers when it has the row.
Status on_blob_want(db::Connection& conn, const std::string& from, const Msg::BlobWant& want,
                    Outputs& outputs);
// A peer pulls an image: its chunks are served (ServeBlob), or the pull is
// denied when the row is gone. Both ids must be ULID texts.
Status on_blob_pull(db::Connection& conn, const std::string& from, Route route,
                    const Msg::BlobPull& pull, Outputs& outputs);

// A BlobWant to every device for each image id, by mail.
Outputs rewant(const std::vector<std::string>& image_ids);

// FNV-1a over the origins of a watermark map, each followed by 0xFF: which
// set of origins a sweep walks.
uint64_t origins_fingerprint(const ops_serve::Watermarks& map);

inline constexpr size_t kSweepWants = 16;
inline constexpr size_t kSweepOrigins = 64;
inline constexpr size_t kMaxSweeps = 64;
inline constexpr uint64_t kSweepAgeTicks = 256;
inline constexpr uint64_t kRouteCooldownTicks = 10;
inline constexpr size_t kWantBatch = 32;
// A pull that accepts no chunk for this many ticks fails.
inline constexpr uint32_t kPullIdleTicks = 2;

// Pins the directed replies among outputs[first_new..] to the leg their
// request came by: every one over LAN, over the relay only those that
// belong on the same leg. Broadcasts and outputs already routed are left to
// the router.
void pin_replies(Outputs& outputs, size_t first_new, Route arrived_on);

// The largest origin_seq of `origin` in the op log, 0 when it has none.
Result<int64_t> watermark(db::Connection& conn, const std::string& origin);

// Same coordinates and equal payloads (by canonical text, member order
// aside).
bool same_op(const replay::RemoteOp& a, const replay::RemoteOp& b);

// The length of the op's wire record, the measure of every byte budget.
using replay::encoded_op_len;

}  // namespace quorvel::sync::engine
