// AdoptedLink: one authenticated LAN connection on its way from the
// listener or a dial task to the space runtime; AdoptQueue: the runtime's
// bounded queue of them (capacity 4), which the listener and the dial tasks
// put into without waiting, and the runtime takes from.
//
// The stream is an opaque lan_net::LanStream (lan_net/lan_stream.h holds
// the socket), so this header stays free of the socket library.
//
// Thread safety: an AdoptQueue is shared by reference counting and guarded
// by its own mutex; an AdoptedLink is a plain value owned by one holder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::sync::lan_net {
struct LanStream;
}

namespace quorvel::sync::transport {

struct AdoptedLink {
  std::shared_ptr<lan_net::LanStream> stream;
  std::string peer_device_id;
  std::array<uint8_t, 32> link_id{};
};

enum class AdoptPut { Taken, Full, Closed };

class AdoptQueue {
 public:
  static constexpr size_t kCapacity = 4;

  // Puts without waiting; a link not taken is handed back to the caller's
  // scope and so closed when it goes.
  AdoptPut try_put(AdoptedLink link);
  std::optional<AdoptedLink> try_take();
  size_t size() const;
  // After close every put is refused; links still queued are dropped.
  void close();
  // Called (outside the lock) after each link taken into the queue: the
  // runtime's wake-up. Set once before the queue is shared.
  void set_on_put(std::function<void()> on_put) { on_put_ = std::move(on_put); }

 private:
  mutable std::mutex mutex_;
  std::deque<AdoptedLink> links_;  // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
  std::function<void()> on_put_;   // never changes once shared
};

using AdoptSender = std::shared_ptr<AdoptQueue>;

// The runtime's "lan active view": the peers that have a live LAN link now,
// kept by the runtime, read by the listener's handshake.
struct LanActiveView {
  std::mutex mutex;
  std::set<std::string, std::less<>> peers;  // guarded by mutex
};
using SharedActiveView = std::shared_ptr<LanActiveView>;

// Whether the view holds the peer; takes the view's lock itself.
bool view_holds(LanActiveView& view, std::string_view peer);

}  // namespace quorvel::sync::transport
