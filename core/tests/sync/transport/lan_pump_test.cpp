// The read and write pumps of a LAN link on loopback links: what the read
// pump accepts and the faults that end it; the write pump's queued frames
// and image chunks as the peer reads them.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "images/images.h"
#include "notes/ideas.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/deck_fixture.h"
#include "sync/transport/lan/lan_frames.h"
#include "sync/transport/lan_rig.h"

namespace quorvel::sync::transport {
namespace {

using lan::LanWire;
using testing::LanRig;
using testing::must;

constexpr size_t kLimit = size_t{1} << 20;

// The length goes first, in four big-endian bytes, and need not match the body, so a test can
// announce what it does not send: 1,048,577 becomes 00 10 00 01, and 3 with its body becomes 00 00
// 00 03 FF FF FF.
std::vector<uint8_t> prefixed(uint32_t length, std::vector<uint8_t> body = {}) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::vector<uint8_t> wire_bytes(const LanWire& wire) { return *must(lan_wire_bytes(wire)); }

LanWire frame(std::string from, std::string to, size_t blob = 8) {
  return LanWire{LanWire::Frame{std::move(from), std::move(to), std::vector<uint8_t>(blob, 0x33)}};
}

// A Frame from the peer to this device whose body is exactly `body` bytes.
std::vector<uint8_t> frame_of_body(size_t body) {
  // Starts 64 bytes low and corrects by the measured difference, because the size of the encoding
  // around the blob is not known here. If it were 30 bytes, the first body would come out 34 short
  // and the next round would hit it. An overshoot works too, as the unsigned addition wraps back
  // down. body must be at least 64, or the first guess wraps.
  size_t blob = body - 64;
  for (;;) {
    std::vector<uint8_t> bytes = wire_bytes(frame("peer", "me", blob));
    const size_t got = bytes.size() - 4;
    if (got == body) return bytes;
    blob += body - got;  // the blob's head grows by at most a few bytes
  }
}

TEST(LanReadPumpTest, WhatEndsALinkAndWhatReachesTheRuntime) {
  const std::string kMisaddressed = "帧地址不符:局域网握手乱序:";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<LanEvent> event;  // what the runtime is handed
    std::string fault;              // else the fault's text (its start)
  } cases[] = {
      {"a Frame to this device", wire_bytes(frame("peer", "me")), lan_event::Frame{"peer", "me", std::vector<uint8_t>(8, 0x33)}, ""},
      {"a Frame to every device", wire_bytes(frame("peer", "*")), lan_event::Frame{"peer", "*", std::vector<uint8_t>(8, 0x33)}, ""},
      {"a Ping", wire_bytes(LanWire{LanWire::Ping{}}), lan_event::Ping{}, ""},
      {"a Pong", wire_bytes(LanWire{LanWire::Pong{}}), lan_event::Pong{}, ""},
      {"length 0", prefixed(0), std::nullopt, "局域网帧无法解码"},
      {"length 1,048,577", prefixed(1'048'577), std::nullopt, "局域网帧超上限(1048577 字节)"},
      {"a body that does not decode", prefixed(3, {0xFF, 0xFF, 0xFF}), std::nullopt, "局域网帧无法解码"},
      {"a Frame from a third device", wire_bytes(frame("third", "me")), std::nullopt,
       kMisaddressed + "Frame.from 不是本链路对端"},
      {"a Frame to a third device", wire_bytes(frame("peer", "third")), std::nullopt,
       kMisaddressed + "Frame.to 不是本机也不是广播"},
      {"the sender is checked first", wire_bytes(frame("third", "third")), std::nullopt,
       kMisaddressed + "Frame.from 不是本链路对端"},
      {"an Intro after the handshake",
       wire_bytes(LanWire{LanWire::Intro{1, "peer", std::vector<uint8_t>(32), std::vector<uint8_t>(32)}}),
       std::nullopt, "建链后又收到握手帧"},
      {"the peer closes", {}, std::nullopt, "读长度前缀:"},
  };
  testing::DeckDevices devices(1);
  const ServeCtx serve = devices.carrier.deck(0).serve_ctx();
  // The over-long length is sent without any body, so its fault must come from the prefix alone: a
  // pump that waited for the body first would run into the time bound.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LanRig rig;
    auto [link, far] = rig.connect("peer");
    rig.table.install(7, "me", std::move(link), serve, rig.now);
    if (c.bytes.empty()) {
      far->close();
    } else {
      boost::asio::write(*far, boost::asio::buffer(c.bytes));
    }
    std::optional<LanInbound> inbound;
    std::optional<LanFault> fault;
    ASSERT_TRUE(rig.until([&] {
      // Each report is taken off its queue once and then kept, since polling again after a success
      // would overwrite it with an empty result.
      if (!inbound) inbound = rig.take_inbound();
      if (!fault) fault = rig.take_fault();
      return inbound || fault;
    }));
    if (c.event) {
      // The wait ended with one of the two set, so when the inbound event is missing, the fault is
      // there to be printed.
      ASSERT_TRUE(inbound) << fault->reason;
      EXPECT_EQ(inbound->peer, "peer");
      EXPECT_EQ(inbound->generation, 7u);
      EXPECT_TRUE(inbound->event == *c.event);
    } else {
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->reason.substr(0, c.fault.size()), c.fault);
      // The text of a failed read continues past this start, so only the start is compared. The
      // other faults must match in full.
      if (c.fault != "读长度前缀:") {
        EXPECT_EQ(fault->reason, c.fault);
      }
      EXPECT_EQ(fault->generation, 7u);
      EXPECT_FALSE(inbound);
    }
  }
}

TEST(LanReadPumpTest, AFrameOfExactlyTheLimitIsRead) {
  testing::DeckDevices devices(1);
  LanRig rig;
  auto [link, far] = rig.connect("peer");
  rig.table.install(1, "me", std::move(link), devices.carrier.deck(0).serve_ctx(), rig.now);
  const std::vector<uint8_t> bytes = frame_of_body(kLimit);
  ASSERT_EQ(bytes.size(), kLimit + 4);
  boost::asio::write(*far, boost::asio::buffer(bytes));
  std::optional<LanInbound> inbound;
  // A fault also ends the wait, so a refused frame fails at the next assertion at once and not
  // after the time bound.
  ASSERT_TRUE(rig.until([&] { return (inbound = rig.take_inbound()).has_value() || rig.take_fault(); }));
  ASSERT_TRUE(inbound);
  EXPECT_TRUE(std::holds_alternative<lan_event::Frame>(inbound->event));
}

// ------------------------------------------------------------ the writer

struct Served {
  // The order of the members matters: the pumps in rig serve from device 0, so devices is declared
  // first and destroyed last.
  testing::DeckDevices devices{2};
  LanRig rig;
  std::unique_ptr<boost::asio::ip::tcp::socket> far;
  // One read can bring in several frames. What lies past the first stays here for the next call.
  std::vector<uint8_t> gathered;

  // The next frame's body the peer reads.
  std::vector<uint8_t> next_body() {
    std::vector<uint8_t> body;
    EXPECT_TRUE(rig.until([&] { return testing::take_frame(*far, gathered, body); }));
    return body;
  }

  Served() {
    auto [link, end] = rig.connect(devices.id(1));
    rig.table.install(1, devices.id(0), std::move(link), devices.carrier.deck(0).serve_ctx(), rig.now);
    far = std::move(end);
  }
  // The next message the peer reads, opened as the peer.
  engine::Msg next_msg() {
    LanWire wire = testing::decode_body(next_body());
    auto& f = std::get<LanWire::Frame>(wire.body);
    EXPECT_EQ(f.from, devices.id(0));
    // Opened with the configuration of device 1, the receiver, and the addresses the frame itself
    // carries. Any outcome but a peer's message makes the std::get below throw, which fails the
    // test.
    auto opened = deck::open_deliver(devices.carrier.node(1).cfg, f.from, f.to, f.blob);
    return std::get<deck::opened::Peer>(opened).msg;
  }
  // An image of `size` bytes on the serving device and the job for it.
  engine::BlobServe image_job(int64_t size) {
    return devices.spaces[0]->lend([&](db::Connection& conn, clock::Clock& clock) {
      std::string idea = must(notes::capture(conn, clock, "配图"));
      std::vector<unsigned char> bytes(static_cast<size_t>(size), 0x5A);
      must(images::attach(conn, clock, idea, bytes, "image/png"));
      engine::BlobServe job = testing::blob_job(devices.id(1), size);
      // The job must point at a stored row, so its rowid and image id are read back from the
      // newest row, the one attached just above.
      job.rowid = **conn.query_int("SELECT max(rowid) FROM item_image");
      job.image_id = **conn.query_text("SELECT id FROM item_image WHERE rowid = (SELECT max(rowid) FROM item_image)");
      job.route = engine::Route::Lan;
      return job;
    });
  }
};

TEST(LanWritePumpTest, QueuedFramesAreWrittenUnchangedAndUncounted) {
  Served served;
  const std::string peer = served.devices.id(1);
  std::vector<SharedFrame> frames;
  for (int i = 0; i < 3; ++i) {
    // The blobs are 100, 101 and 102 bytes long, so frames written in another order would not
    // compare equal. They hold filler and no sealed message, which is why this test reads bodies
    // and does not open them.
    frames.push_back(must(lan_wire_bytes(frame(served.devices.id(0), peer, 100 + i))));
    ASSERT_FALSE(served.rig.table.enqueue(peer, frames.back()).failure);
  }
  for (const SharedFrame& sent : frames) {
    std::vector<uint8_t> body = served.next_body();
    EXPECT_EQ(body, std::vector<uint8_t>(sent->begin() + 4, sent->end()));
  }
  // Waited for and not read just once: the peer can hold the last bytes before the writer's
  // completion has run on the loop and taken them off the count.
  EXPECT_TRUE(served.rig.until([&] { return served.rig.table.budget_probe().total_bytes == 0; }));
}

TEST(LanWritePumpTest, ImagesGoInChunksOfTheirSize) {
  struct Case {
    int64_t size;
    std::vector<std::pair<uint32_t, size_t>> chunks;  // (idx, bytes), the last one `last`
  } cases[] = {
      // (An image of 0 bytes cannot be stored: the schema refuses it.)
      {1, {{0, 1}}},
      {262'144, {{0, 262'144}}},
      {262'145, {{0, 262'144}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Served served;
    engine::BlobServe job = served.image_job(c.size);
    ASSERT_FALSE(served.rig.table.enqueue_serve(job.peer, job));
    // A full chunk is 262,144 bytes. An image of exactly that size goes as one chunk already
    // marked last. One byte more gives a full chunk 0 and a chunk 1 of a single byte, and only
    // chunk 1 is last.
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      engine::Msg msg = served.next_msg();
      auto* chunk = std::get_if<engine::Msg::BlobChunk>(&msg.body);
      ASSERT_TRUE(chunk) << engine::variant_name(msg);
      EXPECT_EQ(chunk->image_id, job.image_id);
      EXPECT_EQ(chunk->idx, c.chunks[i].first);
      EXPECT_EQ(chunk->data.size(), c.chunks[i].second);
      EXPECT_EQ(chunk->last, i + 1 == c.chunks.size());
    }
  }
}

TEST(LanWritePumpTest, AnImageGoneBeforeItsChunkIsDeniedWithoutAWarning) {
  Served served;
  engine::BlobServe job = served.image_job(10);
  // The row is deleted before the job is queued and the loop runs, so the writer finds no image
  // when it comes to read the chunk.
  served.devices.spaces[0]->lend([&](db::Connection& conn, clock::Clock&) {
    testing::must_ok(conn.exec("DELETE FROM item_image"));
    return 0;
  });
  ASSERT_FALSE(served.rig.table.enqueue_serve(job.peer, job));
  engine::Msg msg = served.next_msg();
  EXPECT_TRUE(std::holds_alternative<engine::Msg::BlobDeny>(msg.body)) << engine::variant_name(msg);
  EXPECT_FALSE(served.devices.status(0).lan_warning);
}

}  // namespace
}  // namespace quorvel::sync::transport
