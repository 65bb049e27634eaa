/*
 * Passes events from many senders to one receiver through a mutex-guarded channel that both ends
 * hold by shared_ptr. The channel counts its senders and notes whether the receiver lives: the
 * count decides when next() stops waiting, the note when send() drops an event. Each end gives up
 * its part in release(), which its destructor and its move assignment share.
 */
#include "sync/transport/common/event_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace quorvel::sync::transport {

namespace detail {

struct EventChannel {
  std::mutex mutex;
  std::condition_variable ready;  // an event was queued or the last sender left
  // Guarded by mutex.
  std::deque<SyncEvent> queued;
  // Counts the EventSender objects that hold this channel; a move hands its share over without
  // changing the number.
  size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

EventSender::EventSender(std::shared_ptr<detail::EventChannel> channel) : channel_(std::move(channel)) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

EventSender::EventSender(const EventSender& other) : EventSender(other.channel_) {}

EventSender& EventSender::operator=(const EventSender& other) {
  // The temporary takes its own count before move assignment releases the old channel. With both
  // senders on one channel the count goes 2, 3, 2, so it never reaches zero and wakes nobody.
  if (this != &other) *this = EventSender(other);
  return *this;
}

EventSender::EventSender(EventSender&& other) noexcept : channel_(std::move(other.channel_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() {
  if (!channel_) return;
  bool last = false;
  {
    std::lock_guard lock(channel_->mutex);
    last = --channel_->senders == 0;
  }
  // Wake a receiver waiting in next(): the queue is now closed.
  if (last) channel_->ready.notify_all();
  channel_.reset();
}

void EventSender::send(SyncEvent event) const {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return;
    channel_->queued.push_back(std::move(event));
  }
  channel_->ready.notify_one();
}

EventReceiver::EventReceiver(std::shared_ptr<detail::EventChannel> channel) : channel_(std::move(channel)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() {
  if (!channel_) return;
  // Declared outside the locked block, so the leftover events are destroyed after the mutex is
  // free and senders don't wait for that.
  std::deque<SyncEvent> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    dropped.swap(channel_->queued);
  }
  channel_.reset();
}

std::optional<SyncEvent> EventReceiver::next() {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  // The wait rechecks this under the mutex, so a spurious wake-up does no harm. Events left behind
  // by the last sender are still handed out before nullopt.
  channel_->ready.wait(lock, [&] { return !channel_->queued.empty() || channel_->senders == 0; });
  if (channel_->queued.empty()) return std::nullopt;
  SyncEvent event = std::move(channel_->queued.front());
  channel_->queued.pop_front();
  return event;
}

std::optional<SyncEvent> EventReceiver::try_next() {
  if (!channel_) return std::nullopt;
  std::lock_guard lock(channel_->mutex);
  if (channel_->queued.empty()) return std::nullopt;
  SyncEvent event = std::move(channel_->queued.front());
  channel_->queued.pop_front();
  return event;
}

EventQueue make_event_queue() {
  auto channel = std::make_shared<detail::EventChannel>();
  EventQueue queue{EventSender(channel), EventReceiver(channel)};
  return queue;
}

}  // namespace quorvel::sync::transport
