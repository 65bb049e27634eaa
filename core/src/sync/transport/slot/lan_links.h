// The LAN link table of a space runtime: at most one link per peer and 16
// in all, each with its read and write pumps (lan/lan_pump.h). The table
// admits an authenticated connection, installs it under a new generation,
// queues frames and image serving jobs for a peer within a per-link budget
// of 8 MiB and a space budget of 32 MiB, and keeps what lets the runtime
// notice silent links and ignore late reports of links already replaced.
//
// Generations: every link installed gets the table's next unsigned 64-bit
// generation, from 1; every pump report carries it, and a report of a
// generation the table no longer holds for that peer is ignored.
//
// Thread safety: the table is owned by the runtime's task and changed only
// there; none of its operations waits. A link shares its queues, its ops
// wake-up and its byte count (LanLinkQueues) with its pumps, each behind
// its own mutex or atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "sync/engine/blob_types.h"
#include "sync/lan/lan_wire.h"
#include "sync/transport/common/adopted_link.h"
#include "sync/transport/common/oplog_notice.h"
#include "sync/transport/common/shutdown_watch.h"
#include "sync/transport/slot/serve_ctx.h"

namespace quorvel::sync::lan {
struct NewlyDenied;
}

namespace quorvel::sync::transport {

using LanTime = std::chrono::steady_clock::time_point;

// One encoded LAN frame (length prefix and body), shared by every link it
// is queued to.
using SharedFrame = std::shared_ptr<const std::vector<uint8_t>>;

inline constexpr size_t kMaxLanLinks = 16;
inline constexpr size_t kLinkFrameSlots = 256;
inline constexpr size_t kLinkBlobSlots = 4;
inline constexpr uint64_t kLinkByteBudget = uint64_t{8} << 20;
inline constexpr uint64_t kSpaceByteBudget = uint64_t{32} << 20;
inline constexpr size_t kInboundSlots = 64;
inline constexpr size_t kFaultSlots = 32;
// A link from which nothing was accepted for this long is taken down.
inline constexpr std::chrono::seconds kLinkSilence{90};

// Why a frame or job was not queued: no link (no reason), or the link was
// dropped for `reason` (its generation given).
struct LanSendErr {
  std::optional<std::string> reason;
  uint64_t generation = 0;
  bool operator==(const LanSendErr&) const = default;
};

struct LanEnqueued {
  // Links dropped to stay within the byte budget, in eviction order.
  std::vector<std::pair<std::string, LanSendErr>> evicted;
  std::optional<LanSendErr> failure;  // for the frame's own peer
};

// What a read pump hands the runtime: the peer messages of the wire, as
// they came.
namespace lan_event {
using Frame = lan::LanWire::Frame;
using Ping = lan::LanWire::Ping;
using Pong = lan::LanWire::Pong;
}  // namespace lan_event
using LanEvent = std::variant<lan_event::Frame, lan_event::Ping, lan_event::Pong>;

struct LanInbound {
  std::string peer;
  LanEvent event;
  uint64_t generation = 0;
};

struct LanFault {
  std::string peer;
  std::string reason;
  uint64_t generation = 0;
};

struct BudgetProbe {
  struct Heaviest {
    std::string peer;
    uint64_t generation = 0;
    uint64_t bytes = 0;
    bool operator==(const Heaviest&) const = default;
  };
  uint64_t total_bytes = 0;
  std::optional<Heaviest> heaviest;
};

enum class QueuePut { Taken, Full, Closed };

// What one link shares with its pumps. Closing it (the link dropped) ends
// both pumps at their next wait and refuses every later put.
struct LanLinkQueues {
  // Bytes of the frames taken and not yet written.
  std::atomic<uint64_t> queued_bytes{0};
  // A stored ops wake-up (several collapse into one).
  std::atomic<bool> ops_wake{false};
  // Raised by every put and ops wake-up: the write pump's one wait.
  OpLogNotice work;
  // Set by close: ends the pumps' waits.
  ShutdownWatch closed;
  // Set when the table dropped the link: its pumps then end without a
  // fault, the socket's errors being the drop's own.
  std::atomic<bool> dropped{false};

  QueuePut put_frame(SharedFrame frame);
  QueuePut put_job(engine::BlobServe job);
  // The next frame or job, or nullopt when none is queued; `closed` tells
  // a closed link apart.
  std::optional<SharedFrame> take_frame(bool& is_closed);
  std::optional<engine::BlobServe> take_job(bool& is_closed);
  void raise_ops();
  void close();
  bool is_closed() const { return closed.requested(); }

 private:
  std::mutex mutex_;
  std::deque<SharedFrame> frames_;       // guarded by mutex_
  std::deque<engine::BlobServe> jobs_;   // guarded by mutex_
};

// The runtime's two report queues (lan/lan_reports.h); opaque here.
struct LanReports;

struct LanLink {
  std::array<uint8_t, 32> link_id{};
  uint64_t generation = 0;
  std::shared_ptr<LanLinkQueues> queues;
  // Ends both pumps and closes the socket; run once when the link goes.
  std::function<void()> abort;
  LanTime last_rx{};

  LanLink() = default;
  LanLink(LanLink&& other) noexcept;
  LanLink& operator=(LanLink&& other) noexcept;
  LanLink(const LanLink&) = delete;
  LanLink& operator=(const LanLink&) = delete;
  ~LanLink();

 private:
  void drop();
};

struct LanBeats {
  std::vector<std::pair<std::string, uint64_t>> silent;
  std::vector<std::string> alive;
};

struct LanLinks {
  // Where the write pumps' database work runs; empty: the system
  // executor's threads. Set once before the first install.
  std::function<void(std::function<void()>)> blocking;
  // Both report queues; set before the first install (lan/lan_reports.h).
  std::shared_ptr<LanReports> reports;
  // The peers with a live link, read by the listener's handshake.
  SharedActiveView active_view = std::make_shared<LanActiveView>();
  uint64_t next_generation = 0;
  // Keyed by peer id; std::map keeps them in ascending byte order.
  std::map<std::string, LanLink, std::less<>> links;

  // Ok, or the refusal text.
  Status admit(const AdoptedLink& link) const;
  // Starts both pumps on the stream's executor and puts the link in,
  // dropping (and so aborting) one of the same peer it replaces.
  void install(uint64_t generation, const std::string& own_device, AdoptedLink link, ServeCtx serve,
               LanTime now);
  LanEnqueued enqueue(const std::string& peer, const SharedFrame& frame);
  std::optional<LanSendErr> enqueue_serve(const std::string& peer, engine::BlobServe job);
  BudgetProbe budget_probe() const;
  LanBeats beats(LanTime now) const;
  bool close(const std::string& peer, uint64_t generation);
  bool holds(const std::string& peer, uint64_t generation) const;
  bool touch(const std::string& peer, uint64_t generation, LanTime now);
  std::vector<std::string> peers() const;
  void wake_ops(const std::string& peer);
  std::vector<std::pair<std::string, uint64_t>> denied_links(const lan::NewlyDenied& denied) const;
  size_t live() const { return links.size(); }
  // Drops every link (the slot retires).
  void clear() { links.clear(); }
  // Keeps active_view equal to the linked peers; takes the view's lock.
  void refresh_view() const;
};

}  // namespace quorvel::sync::transport
