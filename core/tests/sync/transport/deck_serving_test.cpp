// The server's answers to envelopes, image and ops serving through the
// relay data window, and the ticks, on devices joined through the test
// relay.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "images/images.h"
#include "notes/ideas.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/deck_fixture.h"
#include "sync/transport/slot/engine_slot.h"

namespace quorvel::sync::transport::deck {
namespace {

using engine::Msg;
using testing::DeckDevices;
using testing::blob_job;
using testing::capture;
using testing::must;

// The variant names of the messages a device wrote, opened as `reader`.
std::vector<std::string> written_kinds(DeckDevices& devices, size_t d, size_t reader) {
  // Each frame is opened with the reader's own keys and the recipient it was addressed to, so
  // broadcasts count as well as frames to that reader. Frames that do not open as a peer message
  // are skipped, which means the result can be shorter than the list of written frames.
  std::vector<std::string> kinds;
  for (const auto& send : devices.carrier.node(d).written) {
    auto opened = open_deliver(devices.carrier.node(reader).cfg, devices.id(d), send.to, send.blob);
    if (auto* peer = std::get_if<opened::Peer>(&opened)) kinds.emplace_back(engine::variant_name(peer->msg));
  }
  return kinds;
}

// ======================================================= Ack and Nack rules

TEST(DeckAnswerTest, NackOutcomesByWhatTheEnvelopeCarried) {
  // No envelope is really sent here. Each case plants an entry in the session's table of sent
  // envelopes and then hands the deck a Nack for that number. A case with an error expects on_nack
  // to fail with exactly that text; the others expect success and the given follow-up.
  struct Case {
    const char* what;
    Sent sent;
    std::string code;
    std::optional<std::string> error;  // "{peer}" stands for the peer's id
    AnswerFollowUp follow_up = AnswerFollowUp::None;
  } cases[] = {
      {"a busy Hello leaves a debt", sent::Hello{}, "busy", std::nullopt},
      {"a Hello not online", sent::Hello{}, "not_online", "服务器回了处置不了的 Nack code:not_online"},
      {"a boot request not online asks the next source", sent::BootReq{}, "not_online", std::nullopt,
       AnswerFollowUp::BootRotate},
      {"a busy boot request", sent::BootReq{}, "busy", std::nullopt},
      {"boot data not online discards the snapshot", sent::BootData{}, "not_online", std::nullopt,
       AnswerFollowUp::BootDiscard},
      {"a Direct message not online takes the peer's relay leg down", sent::Direct{"{peer}"}, "not_online",
       std::nullopt},
      {"Mail not online", sent::Mail{}, "not_online", "服务器回了处置不了的 Nack code:not_online"},
      {"an unknown code", sent::Mail{}, "quota", "服务器回了处置不了的 Nack code:quota"},
      {"unknown_device ends the session", sent::Mail{}, "unknown_device",
       "服务器回 unknown_device:本连接的设备身份此刻不被承认,收场重连"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeckDevices devices(2);
    devices.carrier.relay_up(0);
    devices.carrier.relay_up(1);
    auto& a = devices.carrier.node(0);
    const std::string peer = devices.id(1);
    // The peer's id exists only once the devices are built, so the table holds a placeholder that
    // is replaced here. Without this the Nack would name a peer whose route was never up.
    if (auto* direct = std::get_if<sent::Direct>(&c.sent)) direct->to = peer;
    a.session->sent[1000] = Tracked{c.sent, peer};
    // The route is brought up first so that the Direct case can show the Nack taking it down.
    ASSERT_TRUE(a.engine().route_up_generation(peer, engine::Route::Relay));
    auto answered = devices.carrier.deck(0).on_nack(1000, c.code);
    if (c.error) {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().message, *c.error);
    } else {
      ASSERT_TRUE(answered) << answered.error().message;
      EXPECT_EQ(*answered, c.follow_up);
    }
    // The entry is used up on both outcomes, also when the Nack is reported as an error.
    EXPECT_FALSE(a.session->sent.contains(1000));
    if (std::holds_alternative<sent::Hello>(c.sent) && c.code == "busy") {
      EXPECT_TRUE(a.slot->debt);
    }
    // A false result means the engine no longer has a relay route to this peer.
    if (std::holds_alternative<sent::Direct>(c.sent)) {
      EXPECT_FALSE(a.engine().route_up_generation(peer, engine::Route::Relay));
    }
  }
}

// Ack and Nack treat a missing entry differently. The first Ack removes entry 3, a repeated Ack
// then succeeds without effect, but a Nack for the same number is an internal error.
TEST(DeckAnswerTest, AnAnswerForAnUnknownNumber) {
  DeckDevices devices(2);
  devices.carrier.relay_up(0);
  auto& a = devices.carrier.node(0);
  a.session->sent[3] = Tracked{sent::Mail{}, std::nullopt};
  ASSERT_TRUE(devices.carrier.deck(0).on_ack(3));
  EXPECT_TRUE(devices.carrier.deck(0).on_ack(3)) << "a second Ack does nothing";
  auto nack = devices.carrier.deck(0).on_nack(3, "busy");
  ASSERT_FALSE(nack);
  EXPECT_EQ(nack.error().message, "内部错:收到 n 不在册的 Nack(3)");
}

// A broadcast Hello records the slot's debt at the moment it is sent, and its Ack clears the debt
// only if the slot still holds that same value. Here the first Hello carries 0, the debt moves on
// to 1 and the second Hello carries 1, so the first Ack changes nothing and the second one pays.
TEST(DeckAnswerTest, ABusyBroadcastLeavesADebtThatOnlyItsOwnHelloPays) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  carrier.relay_up(0);
  carrier.relay_up(1);
  carrier.run();
  auto& a = carrier.node(0);
  capture(devices, 0, 2);
  // The new ops went to all devices in one ops window.
  std::optional<uint64_t> ops_n;
  // Hellos and data share one numbering, so the batch is found by the kind of its entry instead of
  // by an assumed number.
  for (const auto& [n, tracked] : a.session->sent) {
    if (std::holds_alternative<sent::Ops>(tracked.sent)) ops_n = n;
  }
  ASSERT_TRUE(ops_n);
  // The busy answer does two things at once: it frees the data window, so later batches are not
  // blocked, and it opens a debt, so a later Hello makes up for the refused broadcast.
  ASSERT_TRUE(carrier.deck(0).on_nack(*ops_n, "busy"));
  ASSERT_EQ(a.slot->debt, 0u);
  EXPECT_FALSE(a.slot->relay_data.inflight);
  // While a debt is open the reconcile tick yields a Hello to all. After the dispatch the
  // session's counter is that Hello's number, which the caller needs to acknowledge it later.
  auto hello_with = [&](uint64_t debt) {
    auto outputs = must(carrier.deck(0).reconcile_tick());
    EXPECT_TRUE(carrier.deck(0).dispatch(std::move(outputs)));
    const uint64_t n = a.session->envelope_seq;
    EXPECT_EQ(a.session->sent.at(n).sent, Sent{sent::Hello{debt}});
    return n;
  };
  const uint64_t first = hello_with(0);
  ASSERT_TRUE(a.slot->set_reconcile_debt());  // busy again: debt 1
  const uint64_t second = hello_with(1);
  // The Acks must come in this order: acknowledging the second Hello first would clear the debt
  // and leave nothing for the older one to be tested against.
  ASSERT_TRUE(carrier.deck(0).on_ack(first));
  EXPECT_EQ(a.slot->debt, 1u) << "an older debt's Hello does not pay it";
  ASSERT_TRUE(carrier.deck(0).on_ack(second));
  EXPECT_FALSE(a.slot->debt);
}

TEST(DeckAnswerTest, AnAckWhoseWindowIsGoneEndsTheSession) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  carrier.relay_up(0);
  carrier.relay_up(1);
  carrier.run();
  capture(devices, 0, 1);
  auto& a = carrier.node(0);
  std::optional<uint64_t> ops_n;
  for (const auto& [n, tracked] : a.session->sent) {
    if (std::holds_alternative<sent::Ops>(tracked.sent)) ops_n = n;
  }
  ASSERT_TRUE(ops_n);
  // The ticket is copied before the Ack, because handling the Ack removes the entry that holds it,
  // and the expected text needs it.
  const auto ticket = std::get<sent::Ops>(a.session->sent.at(*ops_n).sent).ticket;
  // Only the window is emptied; the entry for the envelope stays in the session. The Ack therefore
  // finds its entry but no matching data, a state the deck reports as an error instead of ignoring
  // it.
  a.slot->relay_data.clear();
  auto acked = carrier.deck(0).on_ack(*ops_n);
  ASSERT_FALSE(acked);
  EXPECT_EQ(acked.error().message,
            fmt::format("内部错:收到数据回执(Ops/{}),但中转数据窗口是空的", ticket_text(ticket)));
}

TEST(DeckAnswerTest, AnOwnBatchAcknowledgedRaisesLastPushed) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  carrier.relay_up(0);
  carrier.relay_up(1);
  // Each captured idea makes one op, so three captures should leave the mark at 3 on the sender
  // and three ops on the receiver.
  capture(devices, 0, 3);
  carrier.run();
  ASSERT_TRUE(carrier.ok()) << carrier.failure_text();
  // The connection is shared with the deck, so direct reads in the tests take its lock too.
  std::lock_guard lock(devices.spaces[0]->db->mutex);
  EXPECT_EQ(*read_last_pushed(devices.spaces[0]->db->value), 3);
  EXPECT_EQ(carrier.op_count(1), 3);
}

// ====================================================== serving images

TEST(DeckServingTest, ImagesTravelInChunksOfTheirSize) {
  struct Case {
    int64_t size;
    size_t chunks;
  } cases[] = {{262'144, 1}, {262'145, 2}};
  // The sizes sit on both sides of the limit: 262,144 bytes fill exactly one chunk, and one byte
  // more needs a second chunk that carries only that byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    DeckDevices devices(2);
    auto& carrier = devices.carrier;
    carrier.relay_up(0);
    carrier.relay_up(1);
    carrier.run();
    std::vector<unsigned char> bytes(static_cast<size_t>(c.size), 0x5A);
    devices.spaces[0]->lend([&](db::Connection& conn, clock::Clock& clock) {
      std::string idea = must(notes::capture(conn, clock, "配图"));
      return must(images::attach(conn, clock, idea, bytes, "image/png"));
    });
    carrier.local_ops_committed(0);
    carrier.run();
    // The run above delivers the ops. The ticks give the devices further rounds in which to finish
    // the image transfer.
    for (int t = 0; t < 4; ++t) carrier.tick();
    ASSERT_TRUE(carrier.ok()) << carrier.failure_text();
    // The chunks are counted on A's side from what it wrote, and the length is checked in B's
    // database, so both the splitting and the joining are covered.
    auto kinds = written_kinds(devices, 0, 1);
    EXPECT_EQ(static_cast<size_t>(std::count(kinds.begin(), kinds.end(), "BlobChunk")), c.chunks);
    std::lock_guard lock(devices.spaces[1]->db->mutex);
    EXPECT_EQ(*devices.spaces[1]->db->value.query_int("SELECT length(data) FROM item_image"), c.size);
  }
}

// The two jobs name different peers because the queue keeps one job per peer; a second job for the
// same peer would replace the first. Neither image exists on A, so the pump must get past the
// first failure to reach the second job.
TEST(DeckServingTest, AJobWhoseImageIsMissingIsDeniedAndThePumpGoesOn) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  carrier.relay_up(0);
  auto& a = carrier.node(0);
  const std::string peer = devices.id(1);
  a.slot->relay_data.enqueue(blob_job(peer, 10));
  a.slot->relay_data.enqueue(blob_job("01HOTHERPEER00000000000000", 10));
  const size_t before = a.written.size();
  auto outputs = must(carrier.deck(0).relay_data_pump());
  EXPECT_EQ(outputs.size(), 2u) << "one BlobDeny per job";
  EXPECT_TRUE(a.slot->relay_data.blob_queue.empty());
  // The pump returns its denials as outputs for the caller to dispatch. Nothing is written until
  // that happens.
  EXPECT_EQ(a.written.size(), before);
}

TEST(DeckServingTest, ABatchInTheWindowIsGivenBackWhenTheSessionEnds) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  carrier.relay_up(0);
  carrier.relay_up(1);
  carrier.run();
  capture(devices, 0, 2);  // the broadcast batch is written, not answered
  auto& a = *carrier.node(0).slot;
  ASSERT_TRUE(a.relay_data.inflight);
  // Wake-ups left from the capture are drained first. Otherwise the later check could pass on an
  // old one instead of the one that clear() raises.
  while (a.ops_changed->wait_for(std::chrono::milliseconds(0))) {
  }
  ServeCtx serve = carrier.deck(0).serve_ctx();
  // While the batch for all devices waits for its answer, the same target gets no second one.
  // Clearing the window hands the batch back, and the next turn offers both ops again.
  EXPECT_TRUE(std::holds_alternative<turn::Busy>(ops_prepare(serve, "*")));
  a.relay_data.clear();
  EXPECT_TRUE(a.ops_changed->wait_for(std::chrono::milliseconds(0)));
  OpsTurn again = ops_prepare(serve, "*");
  ASSERT_TRUE(std::holds_alternative<turn::Ready>(again));
  EXPECT_EQ(std::get<turn::Ready>(again).batch.ops.size(), 2u);
}

// ======================================================= busy and idle

// The relay refuses every Ops frame and image chunk as busy.
std::optional<std::string> busy_for_data(testing::DeckCarrier& carrier, size_t from,
                                         const sync_proto::ClientMsg::Send& send) {
  // The blob is sealed, so the kind of data is looked up by number in the sender's own table. This
  // works because the deck records an envelope before writing it. Returning nothing leaves the
  // relay to its normal answer.
  const auto& sent_table = carrier.node(from).session->sent;
  auto tracked = sent_table.find(send.n);
  if (tracked == sent_table.end()) return std::nullopt;
  const bool data = std::holds_alternative<sent::Ops>(tracked->second.sent) ||
                    std::holds_alternative<sent::Blob>(tracked->second.sent);
  return data ? std::optional<std::string>("busy") : std::nullopt;
}

TEST(DeckServingTest, ABusyServerIsNotHammeredWithRetries) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  carrier.relay_up(0);
  carrier.relay_up(1);
  carrier.run();
  carrier.answer_rule = [&](size_t from, const sync_proto::ClientMsg::Send& send) {
    return busy_for_data(carrier, from, send);
  };
  capture(devices, 0, 2);
  carrier.run();
  // Ten virtual minutes in which the runtime looks for work every 100 ms.
  for (int step = 0; step < 6'000; ++step) {
    // Only the carrier's clock moves, so the ten minutes cost no real waiting.
    carrier.now += std::chrono::milliseconds(100);
    ASSERT_TRUE(carrier.deck(0).ops_changed_tick());
    carrier.run();
  }
  // Pauses of 1, 2, 4, 8 and 16 s, then 30 s each: 24 sends in 600 s.
  EXPECT_GE(carrier.stats.data_envelopes, 20);
  // Sends fall at 0, 1, 3, 7, 15 and 31 s and then every 30 s from 61 to 571 s, which is 6 + 18 =
  // 24. The bounds leave some room for the 100 ms steps.
  EXPECT_LE(carrier.stats.data_envelopes, 26);
  EXPECT_EQ(carrier.op_count(1), 0);
  // The server takes data again: the next look after the pause sends it.
  carrier.answer_rule = nullptr;
  // No pause is longer than 30 s, so one step of that length ends whichever pause is running.
  carrier.now += std::chrono::seconds(30);
  ASSERT_TRUE(carrier.deck(0).ops_changed_tick());
  carrier.run();
  EXPECT_EQ(carrier.op_count(1), 2);
  EXPECT_FALSE(carrier.node(0).slot->relay_data.paused_until) << "the Ack ends the pause";
}

TEST(DeckServingTest, WithEveryTargetIdleThePumpDoesNotWakeItself) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  carrier.relay_up(0);
  carrier.relay_up(1);
  capture(devices, 0, 2);
  carrier.run();
  for (int t = 0; t < 3; ++t) carrier.tick();
  ASSERT_EQ(carrier.op_count(1), 2);
  // The runtime runs ops_changed_tick on every wake-up of the notice: in a
  // minute without new work it runs only on the ticks.
  auto& notice = *carrier.node(0).slot->ops_changed;
  // The limit of 1,000 runs ends the test with a failure if the pump keeps waking itself; without
  // it the inner loop would never finish.
  int runs = 0;
  for (int step = 0; step < 600 && runs < 1'000; ++step) {
    carrier.now += std::chrono::milliseconds(100);
    while (notice.wait_for(std::chrono::milliseconds(0)) && runs < 1'000) {
      ++runs;
      ASSERT_TRUE(carrier.deck(0).ops_changed_tick());
      carrier.run();
    }
  }
  // One run is allowed, for a notice that may still be raised from the setup.
  EXPECT_LE(runs, 1);
}

// ================================================================== ticks

TEST(DeckTickTest, TicksRunOnlyWhatTheyHave) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  auto& a = carrier.node(0);
  a.slot->debt = 4;
  EXPECT_TRUE(must(carrier.deck(0).reconcile_tick()).empty()) << "no session: no Hello";
  carrier.relay_up(0);
  auto hello = must(carrier.deck(0).reconcile_tick());
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(std::get<engine::output::Send>(hello[0]).to, "*");
  a.slot->debt.reset();
  EXPECT_TRUE(must(carrier.deck(0).reconcile_tick()).empty());

  // The flag is cleared by hand to show that the tick yields nothing when no check is due.
  a.engine().reverify_due = false;
  EXPECT_TRUE(carrier.deck(0).reverify_tick().empty());

  // Without an engine the ops tick still clears the relay yields.
  ops_serve::lock_ops(*a.slot->ops)->ensure("*", 0);
  ops_serve::lock_ops(*a.slot->ops)->yield_relay("*");
  a.slot->retire();
  // The target and its yield are set up again after retire(), so that the last check does not
  // depend on what retire() leaves in the table.
  ops_serve::lock_ops(*a.slot->ops)->ensure("*", 0);
  ops_serve::lock_ops(*a.slot->ops)->yield_relay("*");
  ASSERT_TRUE(carrier.deck(0).ops_tick());
  EXPECT_FALSE(ops_serve::lock_ops(*a.slot->ops)->targets.at("*").relay_yield);
}

}  // namespace
}  // namespace quorvel::sync::transport::deck
