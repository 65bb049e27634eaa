// The mail pump of one online device: reads its mailbox in id order a
// batch at a time and queues each message as a Deliver. The next batch is
// read as soon as the first message of the one before has been written, so
// reading overlaps writing, while no more than two batches wait in memory.
//
// A message leaves the mailbox only once the device has shown that it read
// it: after the last Deliver of a batch is written the server pings, and
// the device's WebSocket layer answers only after reading everything before
// the ping (Links::after_read). Written is not read: bytes that the
// device's kernel took still die with its connection when it is cut off
// or ends unread. Mail whose connection ends before its pong stays and goes
// out again on the next connection; the device drops what it already has.
#include <algorithm>
#include <cstdio>

#include <boost/asio/post.hpp>

#include "hub/hub_state.h"

namespace quorvel::relay {

namespace {

using sync_proto::ServerMsg;

// A batch is at most this many rows and bytes: large enough that the
// delete and the read between two batches are rare, small enough that a
// batch of large messages stays a few MiB.
constexpr size_t kBatchRows = 1024;
constexpr size_t kBatchBytes = 4 << 20;
// Batches queued and not yet written in full before the pump reads no more.
constexpr int kBatchesAhead = 2;

// The device has read every Deliver up to `last_id`: those rows may go.
void shown_read(HubState& s, ConnId id, int64_t last_id) {
  Conn* conn = find_conn(s, id);
  if (conn == nullptr) return;
  // `written` rises: the cursor only moves forward on one connection.
  auto end = std::upper_bound(conn->written.begin(), conn->written.end(), last_id);
  conn->delivered.insert(conn->delivered.end(), conn->written.begin(), end);
  conn->written.erase(conn->written.begin(), end);
  wake_mail_pump(s, id);
}

boost::asio::awaitable<void> pump(HubState& s, ConnId id) {
  for (;;) {
    Conn* conn = find_conn(s, id);
    if (conn == nullptr || !conn->authed) co_return;
    conn->pump_again = false;
    std::vector<int64_t> written = std::move(conn->delivered);
    conn->delivered.clear();
    if (!written.empty())
      stored_value(co_await on_storage(s, [&] { return s.store.delete_mail(written); }));
    conn = find_conn(s, id);
    if (conn == nullptr || !conn->authed) co_return;
    if (conn->mail_batches_queued >= kBatchesAhead) {
      conn->pump_busy = false;  // the last write of the oldest batch wakes it
      co_return;
    }
    std::string device = conn->device;
    int64_t after = conn->mail_cursor;
    auto rows = stored_value(co_await on_storage(
        s, [&] { return s.store.mail_after(device, after, kBatchRows, kBatchBytes); }));
    conn = find_conn(s, id);
    if (conn == nullptr || !conn->authed) co_return;
    if (rows.empty()) {
      if (conn->pump_again) continue;
      conn->pump_busy = false;
      co_return;
    }
    conn->mail_cursor = rows.back().id;
    ++conn->mail_batches_queued;
    for (size_t i = 0; i < rows.size(); ++i) {
      const bool first = i == 0;
      const bool last = i + 1 == rows.size();
      int64_t row_id = rows[i].id;
      Frame frame = encode_frame(ServerMsg{ServerMsg::Deliver{std::move(rows[i].from), std::move(rows[i].to),
                                                              std::move(rows[i].blob)}});
      s.links.send(id, frame, [&s, id, row_id, first, last] {
        Conn* c = find_conn(s, id);
        if (c == nullptr) return;
        c->written.push_back(row_id);
        if (last) {
          --c->mail_batches_queued;
          s.links.after_read(id, [&s, id, row_id] { shown_read(s, id, row_id); });
        }
        if (first || last) wake_mail_pump(s, id);
      });
    }
    conn->pump_busy = false;
    co_return;  // this batch's first and last writes wake the pump again
  }
}

}  // namespace

void wake_mail_pump(HubState& s, ConnId id) {
  Conn* conn = find_conn(s, id);
  if (conn == nullptr || !conn->authed) return;
  if (conn->pump_busy) {
    conn->pump_again = true;
    return;
  }
  conn->pump_busy = true;
  boost::asio::co_spawn(s.net, pump(s, id), [&s, id](std::exception_ptr e) {
    if (!e) return;
    // The mail stays in the mailbox; the next stored mail or connection
    // tries again.
    if (Conn* c = find_conn(s, id)) c->pump_busy = false;
    log_failure("delivering mail failed", e);
  });
}

void forget_delivered(HubState& s, Conn& conn) {
  if (conn.delivered.empty()) return;
  boost::asio::post(s.storage, [&s, ids = std::move(conn.delivered)] {
    auto done = s.store.delete_mail(ids);
    if (!done.ok()) std::fprintf(stderr, "quorvel-relay: forgetting delivered mail failed: %s\n",
                                 done.error().message.c_str());
  });
  conn.delivered.clear();
}

}  // namespace quorvel::relay
