// The unbounded queue that carries a sync runtime's events to the shell: any
// number of sending ends (copies of one EventSender) and one receiving end.
//
// - A send never waits. Once the receiving end is gone, sends are dropped
//   silently: the runtime goes on, only the windows miss the event.
// - The receiving end sees the events of each sender in the order sent.
//   Once every sending end is gone and the queue is drained, next() and
//   try_next() answer nullopt for good: the queue is closed.
//
// Thread safety: every end may be used from any thread; each call takes the
// queue's mutex for a few steps and never across a wait of the sender. One
// end is one object: don't use the same end from two threads at once without
// a lock of your own (copy a sender instead).
#pragma once

#include <memory>
#include <optional>

#include "sync/transport/common/sync_event.h"

namespace quorvel::sync::transport {

namespace detail {
struct EventChannel;
}

class EventSender {
 public:
  // A sender of no queue: every send is dropped. What a moved-from sender
  // is, too.
  EventSender() = default;
  explicit EventSender(std::shared_ptr<detail::EventChannel> channel);
  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  // The last sender's drop closes the queue.
  ~EventSender();

  // Queues the event, or drops it when the receiving end is gone.
  void send(SyncEvent event) const;

 private:
  void release();

  std::shared_ptr<detail::EventChannel> channel_;
};

class EventReceiver {
 public:
  EventReceiver() = default;
  explicit EventReceiver(std::shared_ptr<detail::EventChannel> channel);
  EventReceiver(EventReceiver&& other) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  // Drops what is queued; later sends are dropped too.
  ~EventReceiver();

  // The next event, waiting for one while any sender lives; nullopt once
  // the queue is closed and drained.
  std::optional<SyncEvent> next();
  // The next queued event without waiting; nullopt when none is queued.
  std::optional<SyncEvent> try_next();

 private:
  void release();

  std::shared_ptr<detail::EventChannel> channel_;
};

struct EventQueue {
  EventSender sender;
  EventReceiver receiver;
};

// A new open queue with one sender and its receiver.
EventQueue make_event_queue();

}  // namespace quorvel::sync::transport
