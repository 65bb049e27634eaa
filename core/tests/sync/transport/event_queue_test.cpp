/*
 * Checks the queue that carries sync events from its senders to one receiver, and set_status,
 * which announces changes of the shared status record through it. Live senders keep the queue
 * open. next() waits for an event and returns nullopt once the last sender is gone and the backlog
 * is read, while try_next() returns nullopt at once when nothing is queued.
 */
#include "sync/transport/common/event_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "sync/transport/common/set_status.h"

namespace quorvel::sync::transport {
namespace {

SyncEvent toast(const char* text) { return SyncEvent{SyncEvent::Toast{text}}; }

TEST(EventQueueTest, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
  auto [sender, receiver] = make_event_queue();
  {
    EventSender copy = sender;
    // The variable sender outlives the inner block, so if it still counted after the move, the
    // second next() below would wait forever.
    EventSender moved = std::move(sender);  // the moved-from end counts no more
    copy.send(toast("a"));
    moved.send(SyncEvent{SyncEvent::Boot{1, 2}});
    EXPECT_EQ(receiver.try_next(), toast("a"));
    // Two senders still live: the queue is empty but open.
    EXPECT_EQ(receiver.try_next(), (SyncEvent{SyncEvent::Boot{1, 2}}));
    EXPECT_EQ(receiver.try_next(), std::nullopt);
    moved.send(toast("b"));
  }
  // Closed, but what was queued before is still delivered.
  EXPECT_EQ(receiver.next(), toast("b"));
  EXPECT_EQ(receiver.next(), std::nullopt);
  EXPECT_EQ(receiver.try_next(), std::nullopt);
}

TEST(EventQueueTest, NextWaitsForASenderOnAnotherThread) {
  auto queue = make_event_queue();
  // The sender is moved, not copied, into the thread; a copy would leave queue.sender open and the
  // last next() waiting.
  std::thread producer([sender = std::move(queue.sender)] { sender.send(SyncEvent{SyncEvent::Changed{}}); });
  EXPECT_EQ(queue.receiver.next(), SyncEvent{SyncEvent::Changed{}});
  producer.join();
  // The producer's sender died with its thread.
  EXPECT_EQ(queue.receiver.next(), std::nullopt);
}

TEST(EventQueueTest, SendsAfterTheReceiverIsGoneAreDropped) {
  auto queue = make_event_queue();
  EventSender sender = queue.sender;
  // Replaces the receiver while two senders are still alive.
  queue.receiver = EventReceiver{};
  sender.send(toast("lost"));  // neither blocks nor fails
  EventSender{}.send(toast("nowhere"));
}

TEST(SetStatusTest, SendsOnlyWhenTheRecordReallyChanged) {
  auto queue = make_event_queue();
  SharedStatus status = make_shared_status();
  const auto set_error = [](const char* text) { return [text](SyncStatus& s) { s.error = text; }; };

  set_status(status, queue.sender, set_error("E1"));
  set_status(status, queue.sender, set_error("E1"));  // same value: no event
  set_status(status, queue.sender, [](SyncStatus&) {});
  set_status(status, queue.sender, set_error("E2"));

  // The event carries the whole record, so the expected values are default records with just the
  // error set.
  SyncStatus first;
  first.error = "E1";
  SyncStatus second;
  second.error = "E2";
  EXPECT_EQ(queue.receiver.try_next(), (SyncEvent{SyncEvent::Status{first}}));
  EXPECT_EQ(queue.receiver.try_next(), (SyncEvent{SyncEvent::Status{second}}));
  EXPECT_EQ(queue.receiver.try_next(), std::nullopt);
}

TEST(SetStatusTest, ChangeStaysWhenTheReceiverIsGone) {
  auto queue = make_event_queue();
  SharedStatus status = make_shared_status();
  queue.receiver = EventReceiver{};
  set_status(status, queue.sender, [](SyncStatus& s) { s.state = "offline"; });
  EXPECT_EQ(status->value.state, "offline");
}

}  // namespace
}  // namespace quorvel::sync::transport
