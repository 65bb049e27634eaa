// The mail pump of one online device: reads its mailbox in id order a
// batch at a time and queues each message as a Deliver. The next batch is
// read as soon as the first message of the one before has been written, so
// reading overlaps writing, while no more than two batches wait in memory; a message leaves the mailbox only after it was written to the
// device's socket: mail whose connection ends first stays and goes out on
// the next connection.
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
        c->delivered.push_back(row_id);
        if (last) --c->mail_batches_queued;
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
