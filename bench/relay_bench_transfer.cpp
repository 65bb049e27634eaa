/*
 * Keeps a window of numbered blobs in flight and checks what arrives against those numbers. The
 * caller starts a run with fill_window; after that take_answer frees a slot for an Ack or a busy
 * Nack and refills it, while take_deliver marks numbers off on the receiving side. Both sides need
 * the same count and blob size, and a failure on the sending side stops further Sends.
 */
#include "relay_bench_transfer.h"

#include <utility>

namespace quorvel::bench_support {

namespace {

using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

constexpr size_t kNumberBytes = sizeof(uint64_t);

}  // namespace

std::vector<uint8_t> numbered_blob(uint64_t number, size_t bytes) {
  // Number 258 is stored as 2, 1 and six zeros. A smaller size is raised to 8, which take_deliver
  // would then refuse as another size, so a run needs blob_bytes of at least 8.
  std::vector<uint8_t> blob(bytes < kNumberBytes ? kNumberBytes : bytes, 0x5a);
  for (size_t i = 0; i < kNumberBytes; ++i) blob[i] = static_cast<uint8_t>(number >> (8 * i));
  return blob;
}

uint64_t blob_number(std::span<const uint8_t> blob) {
  uint64_t number = 0;
  for (size_t i = 0; i < kNumberBytes && i < blob.size(); ++i) number |= uint64_t{blob[i]} << (8 * i);
  return number;
}

Sender make_sender(std::string to, sync_proto::Lane lane, size_t blob_bytes, uint64_t count, size_t window) {
  Sender sender;
  sender.to = std::move(to);
  sender.lane = lane;
  sender.blob_bytes = blob_bytes;
  sender.count = count;
  sender.window = window;
  return sender;
}

void fill_window(RelaySession& session, Sender& sender) {
  while (sender.failure.empty() && sender.in_flight.size() < sender.window) {
    uint64_t number = 0;
    // Refused blobs go ahead of new ones. If 0 is refused while 1 is accepted, 1 may arrive first,
    // which fails a receiver with order_required.
    if (!sender.again.empty()) {
      number = sender.again.back();
      sender.again.pop_back();
    } else if (sender.next_number < sender.count) {
      number = sender.next_number++;
    } else {
      return;
    }
    const uint64_t n = sender.next_n++;
    // On an ended connection the send is dropped while this entry stays, so done() remains false;
    // whoever waits has to watch conn.ended() as well.
    sender.in_flight.emplace(n, number);
    send(session, ClientMsg{ClientMsg::Send{n, sender.to, sender.lane, numbered_blob(number, sender.blob_bytes)}});
  }
}

void take_answer(RelaySession& session, Sender& sender, const ServerMsg& msg) {
  if (const auto* ack = std::get_if<ServerMsg::Ack>(&msg.kind)) {
    // A second Ack for the same n fails here too, because the first one removed the entry.
    if (sender.in_flight.erase(ack->n) == 0) {
      sender.failure = "The relay acknowledged Send " + std::to_string(ack->n) + ", which is not in flight.";
      return;
    }
    ++sender.acked;
  } else if (const auto* nack = std::get_if<ServerMsg::Nack>(&msg.kind)) {
    auto it = sender.in_flight.find(nack->n);
    if (it == sender.in_flight.end() || nack->code != "busy") {
      sender.failure = "The relay refused Send " + std::to_string(nack->n) + " with " + nack->code + ".";
      return;
    }
    sender.again.push_back(it->second);
    sender.in_flight.erase(it);
    ++sender.busy;
  } else if (const auto* err = std::get_if<ServerMsg::Err>(&msg.kind)) {
    sender.failure = "The relay answered with the error " + err->code + ": " + err->msg;
    return;
  } else {
    return;
  }
  fill_window(session, sender);
}

Receiver make_receiver(std::string from, size_t blob_bytes, uint64_t count, bool order_required) {
  Receiver receiver;
  receiver.from = std::move(from);
  receiver.blob_bytes = blob_bytes;
  receiver.count = count;
  receiver.order_required = order_required;
  receiver.seen.assign(count, false);
  return receiver;
}

void take_deliver(Receiver& receiver, const ServerMsg& msg) {
  const auto* deliver = std::get_if<ServerMsg::Deliver>(&msg.kind);
  if (deliver == nullptr || !receiver.failure.empty()) return;
  if (deliver->from != receiver.from || deliver->blob.size() != receiver.blob_bytes) {
    receiver.failure = "A Deliver came from another device or with a blob of another size.";
    return;
  }
  const uint64_t number = blob_number(deliver->blob);
  if (number >= receiver.count || receiver.seen[number]) {
    receiver.failure = "Blob " + std::to_string(number) + " came twice or was never sent.";
    return;
  }
  receiver.seen[number] = true;
  if (number != receiver.next_number) {
    receiver.in_order = false;
    if (receiver.order_required) {
      receiver.failure = "Blob " + std::to_string(number) + " came where blob " +
                         std::to_string(receiver.next_number) + " was due.";
      return;
    }
  }
  // The due number follows the newest blob: when 0, 2, 1 arrive it goes 1, 3, 2, in_order turns
  // false at blob 2, and `got` still reaches 3.
  receiver.next_number = number + 1;
  ++receiver.got;
}

}  // namespace quorvel::bench_support
