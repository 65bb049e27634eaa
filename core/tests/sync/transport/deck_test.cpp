// The router on real engines and space files, each device with its own
// Deck over the test carrier: routing of engine outputs, notices, inbound
// frames, the relay data window and the server's answers, and the ticks.
#include "sync/transport/deck/deck.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "notes/ideas.h"
#include "sync/ops_serve/log_reads.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/transport/deck_fixture.h"
#include "sync/transport/slot/engine_slot.h"

namespace quorvel::sync::transport::deck {
namespace {

using engine::Msg;
using engine::Output;
using engine::Outputs;
using engine::Route;
using testing::DeckDevices;
using testing::blob_job;
using testing::capture;
using testing::must;

// An empty route leaves the choice of relay or LAN to the deck; a given one pins the message to
// that leg.
Output send_output(std::string to, Msg msg, bool same_leg, std::optional<Route> route) {
  return engine::output::Send{std::move(to), std::move(msg), same_leg, route};
}
// Fixed bodies are enough for the routing tests, which look at the kind of a message and its
// address. The ids need not exist on either device.
Msg hello() { return Msg{Msg::Hello{}}; }
Msg want() { return Msg{Msg::Want{"01HORIGIN00000000000000000", 1}}; }
Msg blob_have() { return Msg{Msg::BlobHave{"01HIMAGE000000000000000000"}}; }

// ================================================== routing of engine outputs

TEST(DeckRoutingTest, EnvelopesAreNumberedFromOnePerSessionAndTrackedBeforeTheyAreWritten) {
  DeckDevices devices(2);
  auto& carrier = devices.carrier;
  carrier.relay_up(0);
  auto& a = carrier.node(0);
  // A debt other than zero lets the test tell a Hello that recorded the slot's debt from one that
  // recorded none.
  a.slot->debt = 7;
  // Bringing the relay up may already have sent envelopes. Clearing the list, the table and the
  // counter makes the five messages below start at 1.
  a.written.clear();
  a.session->sent.clear();
  a.session->envelope_seq = 0;
  const std::string peer = devices.id(1);
  ASSERT_TRUE(carrier.deck(0).dispatch(
      {send_output("*", hello(), false, std::nullopt), send_output(peer, hello(), false, std::nullopt),
       send_output("*", want(), false, std::nullopt), send_output(peer, blob_have(), true, std::nullopt),
       send_output(peer, blob_have(), false, std::nullopt)}));
  // The kind of entry decides how an answer is handled later. Only the Hello to all carries the
  // debt, since only its Ack may pay it; a Want is tracked like a Hello but with no debt. Entries
  // for broadcasts name no peer.
  struct Expected {
    const char* what;
    std::string to;
    Sent sent;
    std::optional<std::string> tracked_to;
  } expected[] = {
      {"a Hello to all records the slot's debt", "*", sent::Hello{7}, std::nullopt},
      {"a Hello to one peer records none", peer, sent::Hello{}, peer},
      {"a Want records none", "*", sent::Hello{}, std::nullopt},
      {"a same-leg message is Direct", peer, sent::Direct{peer}, peer},
      {"any other message is Mail", peer, sent::Mail{}, peer},
  };
  ASSERT_EQ(a.written.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].what);
    // Message i gets number i + 1, so 1 to 5 here, with no gaps and in the order of dispatch.
    EXPECT_EQ(a.written[i].n, i + 1);
    EXPECT_EQ(a.written[i].to, expected[i].to);
    EXPECT_EQ(a.session->sent.at(i + 1), (Tracked{expected[i].sent, expected[i].tracked_to}));
  }
  carrier.relay_down(0);
  carrier.relay_up(0);
  ASSERT_TRUE(carrier.deck(0).dispatch({send_output(peer, blob_have(), false, std::nullopt)}));
  EXPECT_EQ(a.written.back().n, a.session->envelope_seq);
  // At most two numbers are used: one for a Hello that the new session may send by itself and one
  // for the message above.
  EXPECT_LE(a.session->envelope_seq, 2u) << "a new session numbers from 1 again";
}

TEST(DeckRoutingTest, WhatCannotBeCarriedIsDroppedWithItsTextAndTheRestIsRouted) {
  DeckDevices devices(2);
  const std::string peer = devices.id(1);
  struct Case {
    const char* what;
    Output output;
    bool relay;
    std::optional<std::string> error;
    std::optional<std::string> warning;
  } cases[] = {
      {"a message pinned to the relay with no session", send_output(peer, hello(), false, Route::Relay),
       false, std::nullopt, fmt::format("发往 {} 的帧钉了中转,但会话不在(已丢弃)", peer)},
      {"a Direct message without route or session", send_output(peer, blob_have(), true, std::nullopt),
       false, fmt::format("内部错:发往 {} 的 direct 帧没钉路由,而中转不在(已丢弃)", peer), std::nullopt},
      {"a broadcast pinned to LAN", send_output("*", hello(), false, Route::Lan), true,
       "内部错:广播帧要求走局域网直连(已丢弃)", std::nullopt},
      {"a LAN-bound message finding no link", send_output(peer, blob_have(), true, Route::Lan), true,
       std::nullopt, fmt::format("发往 {} 的帧要求局域网直连,但本机没有该链路", peer)},
      {"a relay image job without a session", engine::output::ServeBlob{blob_job(peer, 10)}, false,
       std::nullopt, fmt::format("发往 {} 的图字节供流钉了中转,但会话不在(已丢弃)", peer)},
  };
  // The cases share one pair of devices, so each sets the relay to the state it needs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& carrier = devices.carrier;
    if (c.relay) carrier.relay_up(0);
    else carrier.relay_down(0);
    auto& a = carrier.node(0);
    // The baseline is taken after the relay was switched, so envelopes sent by that step are not
    // counted.
    const size_t written = a.written.size();
    // A Mail message after the failing one is still carried (by the relay
    // when there is one).
    ASSERT_TRUE(carrier.deck(0).dispatch({c.output, send_output(peer, blob_have(), false, std::nullopt)}));
    // With a relay exactly one envelope is added, the Mail message. The LAN-bound case shows in
    // this way that a message pinned to LAN does not fall back to the relay when there is no link.
    EXPECT_EQ(a.written.size(), written + (c.relay ? 1 : 0));
    // Status fields may still hold the text of an earlier case, so a field is compared only where
    // the case expects one.
    if (c.error) {
      EXPECT_EQ(devices.status(0).error, c.error);
    }
    if (c.warning) {
      EXPECT_EQ(devices.status(0).lan_warning, c.warning);
    }
  }
}

// A message that cannot be routed is dropped and the dispatch goes on, but a failed write means
// the connection is gone, so the dispatch stops and returns the error.
TEST(DeckRoutingTest, TheFirstOfThreeSendsFailingStopsTheDispatchAndKeepsItsEntry) {
  DeckDevices devices(2);
  devices.carrier.relay_up(0);
  auto& a = devices.carrier.node(0);
  const uint64_t before = a.session->envelope_seq;
  a.write_failure = "发送失败:连接已断";
  const std::string peer = devices.id(1);
  Status sent = devices.carrier.deck(0).dispatch({send_output(peer, blob_have(), false, std::nullopt),
                                                  send_output(peer, hello(), false, std::nullopt),
                                                  send_output("*", want(), false, std::nullopt)});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "发送失败:连接已断");
  // The counter moves by one only: the failed message used its number, and the two after it were
  // never given one.
  EXPECT_EQ(a.session->envelope_seq, before + 1);
  // The entry is recorded before the write and stays there when the write fails.
  EXPECT_TRUE(a.session->sent.contains(before + 1));
}

TEST(DeckRoutingTest, AnEngineHelloCarryingAnAdvertisementGoesWithoutIt) {
  DeckDevices devices(2);
  devices.carrier.relay_up(0);
  Msg with_ad = hello();
  // The values of the advertisement do not matter here, only that one is present.
  std::get<Msg::Hello>(with_ad.body).lan = lan::LanAd{{1, 2, 3}, 4, std::nullopt};
  ASSERT_TRUE(devices.carrier.deck(0).dispatch({send_output(devices.id(1), with_ad, false, std::nullopt)}));
  EXPECT_EQ(devices.status(0).error, "内部错:引擎产出的 Hello 带了局域网通告(已摘除)");
  auto& a = devices.carrier.node(0);
  // The blob is sealed, so it is opened as B would open it. The Hello must still arrive, just
  // without the advertisement.
  auto opened = open_deliver(devices.carrier.node(1).cfg, devices.id(0), devices.id(1), a.written.back().blob);
  ASSERT_TRUE(std::holds_alternative<opened::Peer>(opened));
  EXPECT_EQ(std::get<Msg::Hello>(std::get<opened::Peer>(opened).msg.body).lan, std::nullopt);
}

// The limit counts peers with work, not only queued jobs, so the job in the window takes one of
// the sixteen places. A refused peer is told at once instead of being left to wait for data that
// will not come.
TEST(DeckRoutingTest, TheSeventeenthPeerIsRefusedWithOneBlobDeny) {
  DeckDevices devices(2);
  devices.carrier.relay_up(0);
  auto& a = devices.carrier.node(0);
  // Sixteen peers hold relay image work: fifteen queued and one in flight.
  ASSERT_TRUE(a.slot->relay_data.occupy_blob(blob_job("01HPEER0000000000000000000", 10)));
  // The ids must all differ, since a second job for the same peer would replace the first and
  // leave a place free.
  for (int p = 1; p < 16; ++p) {
    ASSERT_TRUE(a.slot->relay_data.enqueue(blob_job(fmt::format("01HPEER00000000000000000{:02}", p), 10)));
  }
  const size_t written = a.written.size();
  const std::string peer = devices.id(1);
  ASSERT_TRUE(devices.carrier.deck(0).dispatch({engine::output::ServeBlob{blob_job(peer, 10)}}));
  EXPECT_EQ(devices.status(0).lan_warning, fmt::format("中转待发供流已满(16 笔),拒了 {} 的取图", peer));
  ASSERT_EQ(a.written.size(), written + 1);
  EXPECT_EQ(a.written.back().to, peer);
  // The denial goes out as a Direct envelope, outside the data window, which is still occupied by
  // the first peer's job.
  EXPECT_EQ(a.written.back().lane, sync_proto::Lane::Direct);
  auto opened = open_deliver(devices.carrier.node(1).cfg, devices.id(0), peer, a.written.back().blob);
  ASSERT_TRUE(std::holds_alternative<opened::Peer>(opened));
  EXPECT_TRUE(std::holds_alternative<Msg::BlobDeny>(std::get<opened::Peer>(opened).msg.body));
  // The queue is unchanged: the refused job was not added and pushed nobody else out.
  EXPECT_EQ(a.slot->relay_data.blob_queue.size(), 15u);
}

// ========================================================== engine notices

TEST(DeckNoticeTest, NoticesToastAndSetTheirStatusFields) {
  namespace ev = engine::event;
  // Each case lists the exact toasts, with an empty list meaning that the user is not interrupted,
  // and a check on the status. The checks capture nothing, so they convert to plain function
  // pointers.
  struct Case {
    const char* what;
    engine::EngineEvent event;
    std::vector<std::string> toasts;
    void (*check)(const SyncStatus&);
  } cases[] = {
      {"renumbered images", ev::ImagesRenumbered{{{"01HIMG", 3, 4}, {"01HIMG2", 5, 6}}, true},
       {"两台设备同时贴图,本机配图编号顺延:图3→图4、图5→图6(正文引用已同步修正)"},
       [](const SyncStatus&) {}},
      {"a frozen origin", ev::OriginFrozen{"01HB", "分叉"}, {"同步已冻结一台设备的历史(需人工处理):分叉"},
       [](const SyncStatus& s) {
         EXPECT_EQ(s.frozen, std::vector<std::string>{"01HB"});
         EXPECT_EQ(s.error, "分叉");
       }},
      {"a stalled origin", ev::OriginStalled{"01HB", "缺依赖"}, {},
       [](const SyncStatus& s) { EXPECT_EQ(s.error, "部分同步暂挂(来源 01HB):缺依赖"); }},
      {"quarantined data", ev::OpQuarantined{"01HB", "01HC", "坏字段"},
       {"已隔离一台设备的非法数据(来源 01HB,经 01HC 投递):坏字段"},
       [](const SyncStatus& s) { EXPECT_EQ(s.quarantined, std::vector<std::string>{"01HB"}); }},
      {"a refused message", ev::MessageRefused{"01HB", "坏帧"}, {},
       [](const SyncStatus& s) { EXPECT_EQ(s.error, "拒收 01HB 的帧:坏帧"); }},
      {"a serving notice", ev::ServeNotice{"满了"}, {},
       [](const SyncStatus& s) { EXPECT_EQ(s.ops_notice, "满了"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a new device, because toasts are limited per origin and per minute and an
    // earlier case could use up what a later one expects.
    DeckDevices devices(1);
    devices.carrier.deck(0).on_engine_event(c.event);
    EXPECT_EQ(devices.toasts(0), c.toasts);
    c.check(devices.status(0));
  }
}

TEST(DeckNoticeTest, LanSendFailuresAreToldToTheEngineAndShown) {
  DeckDevices devices(2);
  const std::string peer = devices.id(1);
  struct Case {
    const char* what;
    // A failure without a text means there was no link at all. One with a text means that a link
    // existed and dropped, and the text becomes part of the warning.
    LanSendErr failure;
    std::string warning;
  } cases[] = {
      {"no link", LanSendErr{}, fmt::format("发往 {} 的帧要求局域网直连,但本机没有该链路", peer)},
      {"a dropped link", LanSendErr{"写端已关", 3}, fmt::format("与 {} 的局域网直连已断:写端已关", peer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    devices.carrier.deck(0).on_lan_send_failed(peer, c.failure);
    EXPECT_EQ(devices.status(0).lan_warning, c.warning);
    // Neither kind of failure may leave the peer counted as connected over LAN.
    EXPECT_EQ(devices.status(0).lan_peers, 0u);
  }
}

// There are two separate skews, one of the clock and one reported through report_skew(). Each is
// reported twice here and toasts once, which makes two toasts; both status flags stay set.
TEST(DeckNoticeTest, SkewsToastOncePerRelaySession) {
  DeckDevices devices(1);
  auto deck = [&] { return devices.carrier.deck(0); };
  deck().on_engine_event(engine::event::ClockSkew{5});
  deck().on_engine_event(engine::event::ClockSkew{6});
  deck().report_skew();
  deck().report_skew();
  EXPECT_EQ(devices.toasts(0).size(), 2u);
  EXPECT_TRUE(devices.status(0).clock_skew);
  EXPECT_TRUE(devices.status(0).skew);
  // A new relay session forgets what was already toasted. The earlier toasts were taken from the
  // queue above, so the next count sees only the new one.
  devices.carrier.node(0).slot->begin_relay_session();
  deck().on_engine_event(engine::event::ClockSkew{5});
  EXPECT_EQ(devices.toasts(0).size(), 1u);
}

// Two limits work together: one toast for each origin and kind of event in a relay session, and
// three toasts in a minute over all origins. The status is not limited, so nothing is lost to a
// user who looks there.
TEST(DeckNoticeTest, ManyBadOpsDoNotFloodTheUserWithToasts) {
  DeckDevices devices(1);
  auto& carrier = devices.carrier;
  // One origin quarantined forty times: one toast, the status every time.
  for (int i = 0; i < 40; ++i) {
    carrier.deck(0).on_engine_event(engine::event::OpQuarantined{"01HB", "01HB", fmt::format("坏 {}", i)});
  }
  EXPECT_EQ(devices.toasts(0).size(), 1u);
  // The status holds the newest text, that of i = 39, although the only toast was for i = 0.
  EXPECT_EQ(devices.status(0).error, "坏 39");
  // Ten origins frozen at once: three toasts this minute, every origin in
  // the status.
  for (int i = 0; i < 10; ++i) {
    carrier.deck(0).on_engine_event(engine::event::OriginFrozen{fmt::format("01HF{}", i), "分叉"});
  }
  // The quarantine toast used one of the three, so of the ten origins only the first two, 01HF0
  // and 01HF1, get a toast.
  EXPECT_EQ(devices.toasts(0).size(), 2u) << "one of the three went to the quarantine";
  EXPECT_EQ(devices.status(0).frozen.size(), 10u);
  // A minute later the allowance is full again. 01HF0 still stays silent because it had its toast
  // in this session, while the new origin 01HFX gets one.
  carrier.now += std::chrono::minutes(1);
  carrier.deck(0).on_engine_event(engine::event::OriginFrozen{"01HF0", "分叉"});
  EXPECT_TRUE(devices.toasts(0).empty()) << "once per origin and relay session";
  carrier.deck(0).on_engine_event(engine::event::OriginFrozen{"01HFX", "分叉"});
  EXPECT_EQ(devices.toasts(0).size(), 1u);
  // With a new session 01HF0 may toast again, and it fits into the same minute as the second of
  // three.
  carrier.node(0).slot->begin_relay_session();
  carrier.deck(0).on_engine_event(engine::event::OriginFrozen{"01HF0", "分叉"});
  EXPECT_EQ(devices.toasts(0).size(), 1u);
}

// =========================================================== inbound frames

TEST(DeckInboundTest, RefusedFramesLeaveTheirTextAndReachNothing) {
  DeckDevices devices(2);
  const auto& b_cfg = devices.carrier.node(1).cfg;
  const std::string a = devices.id(0);
  const std::string b = devices.id(1);
  // The sender, the recipient and the domain are bound into the seal. The helper always seals as
  // A, so a case can deliver the frame under another address than the one it was sealed for.
  auto seal = [&](const std::string& to, const Msg& msg, crypto::Domain domain) {
    return crypto::seal_msg(b_cfg.k_acc.view(), crypto::FrameCtx{b_cfg.account_id, a, to, domain}, msg);
  };
  std::string lower = a;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Msg ops{Msg::Ops{a, {}}};
  std::vector<uint8_t> garbage{0xFF, 0xFF};
  // The from and to fields are what the relay claims at delivery, separate from what the blob was
  // sealed with. For example, the frame sealed for "*" but delivered to B cannot be opened,
  // because the recipient no longer matches the seal.
  struct Case {
    const char* what;
    std::string from;
    std::string to;
    std::vector<uint8_t> blob;
    std::string error;
  } cases[] = {
      {"a lower-case sender id", lower, b, seal(b, hello(), crypto::Domain::Control),
       fmt::format("拒收一枚帧:发件设备 id 不合规范(\"{}\")", lower)},
      {"a 25-character sender id", a.substr(1), b, seal(b, hello(), crypto::Domain::Control),
       fmt::format("拒收一枚帧:发件设备 id 不合规范(\"{}\")", a.substr(1))},
      {"a frame to another device", a, a, seal(a, hello(), crypto::Domain::Control),
       fmt::format("拒收 {} 的帧:收件人既不是本机也不是广播(\"{}\")", a, a)},
      {"a frame of 39 bytes", a, b, std::vector<uint8_t>(39, 7),
       fmt::format("收到无法解密的帧(来自 {};密钥不一致?)", a)},
      {"a frame for all opened as for this device", a, b, seal("*", hello(), crypto::Domain::Control),
       fmt::format("收到无法解密的帧(来自 {};密钥不一致?)", a)},
      {"Ops sealed under the control domain", a, b, seal(b, ops, crypto::Domain::Control),
       fmt::format("拒收 {} 的帧:变体与加密域 {} 不符(对端实现漂移?)", a,
                   crypto::label_of(crypto::Domain::Control))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = devices.carrier.deck(1).on_wire(c.from, c.to, c.blob, Route::Relay);
    ASSERT_TRUE(result);
    // A refused frame is a success that carries false: it must not end the session, since one bad
    // frame from a peer says nothing about the connection.
    EXPECT_FALSE(*result);
    EXPECT_EQ(devices.status(1).error, c.error);
    // An empty slot table shows that the engine never saw the message.
    EXPECT_TRUE(devices.carrier.node(1).engine().slots.empty());
  }
  // Authentic under the ops domain, but no message: a newer peer.
  auto skew = devices.carrier.deck(1).on_wire(
      a, b, crypto::seal_bytes(b_cfg.k_acc.view(), crypto::FrameCtx{b_cfg.account_id, a, b, crypto::Domain::Ops}, garbage),
      Route::Relay);
  // The bytes open correctly and only fail to parse as a message. This is reported as a version
  // skew with a toast, not as an error of decryption.
  ASSERT_TRUE(skew);
  EXPECT_TRUE(devices.status(1).skew);
  EXPECT_EQ(devices.toasts(1), std::vector<std::string>{"对端版本较新,请升级青札后继续同步"});
}

// Splitting keeps the origin on every part and fills each part before starting the next: 250 ops
// become 100, 100 and 50, and exactly 100 stay one message with no empty part after it.
TEST(DeckInboundTest, LargeOpsMessagesAreFedInChunksOfAHundred) {
  struct Case {
    size_t ops;
    std::vector<size_t> chunks;
  } cases[] = {{100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops);
    Msg::Ops ops{"01HORIGIN00000000000000000", {}};
    for (size_t i = 0; i < c.ops; ++i) ops.ops.push_back(replay::RemoteOp{});
    std::vector<Msg> fed = split_for_feed(Msg{ops});
    std::vector<size_t> sizes;
    for (const Msg& m : fed) {
      EXPECT_EQ(std::get<Msg::Ops>(m.body).origin, ops.origin);
      sizes.push_back(std::get<Msg::Ops>(m.body).ops.size());
    }
    EXPECT_EQ(sizes, c.chunks);
  }
}

TEST(DeckInboundTest, AFrameOfOneHundredFiftyOpsReachesTheOtherDevice) {
  DeckDevices devices(2);
  // The relay is not up yet, so the ops stay on A and reach B only through the frame built below.
  capture(devices, 0, 150);
  // A's ops as one frame, sealed for B: fed as 100 and 50.
  const auto& a_cfg = devices.carrier.node(0).cfg;
  Msg::Ops frame{devices.id(0), {}};
  {
    // The lock covers only the read and ends with this block, before the frame is sealed and
    // handed to B.
    std::lock_guard lock(devices.spaces[0]->db->mutex);
    frame.ops = must(ops_serve::read_run(devices.spaces[0]->db->value, devices.id(0), 1, ops_serve::kNoBound)).ops;
  }
  ASSERT_EQ(frame.ops.size(), 150u);
  auto blob = crypto::seal_msg(a_cfg.k_acc.view(),
                               crypto::FrameCtx{a_cfg.account_id, devices.id(0), devices.id(1), crypto::Domain::Ops},
                               Msg{frame});
  // Events queued so far are thrown away, so that the count below covers this frame alone.
  devices.events(1);
  ASSERT_TRUE(devices.carrier.deck(1).on_wire(devices.id(0), devices.id(1), blob, Route::Relay));
  EXPECT_EQ(devices.carrier.op_count(1), 150);
  int changed = 0;
  for (auto& event : devices.events(1)) changed += std::holds_alternative<SyncEvent::Changed>(event.kind);
  // The frame is fed as two parts but announces one change, so the user interface refreshes once
  // per frame and not once per part.
  EXPECT_EQ(changed, 1);
}

TEST(DeckInboundTest, WithoutAnEngineAPeerMessageIsDroppedSilently) {
  DeckDevices devices(2);
  auto& b = devices.carrier.node(1);
  b.slot->retire();
  devices.events(1);
  const auto& cfg = b.cfg;
  // The frame is properly sealed and addressed to all, so the missing engine is the only reason
  // left for dropping it.
  auto blob = crypto::seal_msg(cfg.k_acc.view(),
                               crypto::FrameCtx{cfg.account_id, devices.id(0), "*", crypto::Domain::Control}, hello());
  auto result = devices.carrier.deck(1).on_wire(devices.id(0), "*", blob, Route::Relay);
  ASSERT_TRUE(result);
  // The result is the same as for a refused frame, but with no event at all: having no engine is a
  // normal state and not the peer's mistake.
  EXPECT_FALSE(*result);
  EXPECT_TRUE(devices.events(1).empty());
}

// ===================================================== relay data windows

TEST(RelayDataTest, TheWindowHoldsOneItemAndAnswersMustMatchIt) {
  // The window holds a single item, and an answer must match it in ticket number and in kind. A
  // mismatch is an error and leaves the item in place.
  RelayData data;
  EXPECT_EQ(must(data.occupy_blob(blob_job("01HP1", 10))).value, 0u) << "the first ticket is 0";
  auto again = data.occupy_blob(blob_job("01HP2", 10));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "内部错:中转数据窗口已占,不许再占一枚");
  ASSERT_TRUE(data.take_blob(RelayDataTicket{0}));
  auto empty = data.take_ops(RelayDataTicket{3});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "内部错:收到数据回执(Ops/RelayDataTicket(3)),但中转数据窗口是空的");
  // Setting the counter gives the next item ticket 6, so that an answer for 5 stands for a late
  // one.
  data.next_ticket = 6;
  ASSERT_TRUE(data.occupy_blob(blob_job("01HP1", 10)));
  auto mismatch = data.take_blob(RelayDataTicket{5});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message,
            "内部错:数据回执的窗口凭据对不上(Blob/RelayDataTicket(5) vs Blob/RelayDataTicket(6))");
  EXPECT_TRUE(data.inflight) << "ticket 6 stays in the window";
  // The number is right this time, but the window holds an image job, so an answer for ops is
  // still refused.
  auto kind = data.take_ops(RelayDataTicket{6});
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message,
            "内部错:数据回执的窗口凭据对不上(Ops/RelayDataTicket(6) vs Blob/RelayDataTicket(6))");
}

TEST(RelayDataTest, BlobJobsAreOnePerPeerAndSixteenPeersAtMost) {
  RelayData data;
  auto peer = [](int p) { return fmt::format("01HPEER{:02}", p); };
  // Peers 0 to 14 are queued and peer 15 goes into the window below, which makes sixteen.
  for (int p = 0; p < 15; ++p) ASSERT_TRUE(data.enqueue(blob_job(peer(p), 10)));
  engine::BlobServe replacement = blob_job(peer(3), 99);
  ASSERT_TRUE(data.enqueue(replacement));
  EXPECT_EQ(data.blob_queue[3], replacement) << "a second job takes the first one's place";
  ASSERT_TRUE(data.occupy_blob(blob_job(peer(15), 10)));
  EXPECT_FALSE(data.enqueue(blob_job(peer(16), 10))) << "the seventeenth peer";
  EXPECT_TRUE(data.enqueue(blob_job(peer(15), 20))) << "the peer in flight may queue its next";
  // The queued job of peer 15 came after the one being given back, so the older one gives way and
  // the queue stays at sixteen.
  data.requeue(blob_job(peer(15), 30));
  EXPECT_EQ(data.blob_queue.size(), 16u) << "a requeue of a queued peer is dropped";
  data.clear();
  EXPECT_TRUE(data.blob_queue.empty());
  EXPECT_FALSE(data.inflight);
}

// Reading accepts a sign but no blanks, no empty text and no number beyond 64 bits; the last case
// has 20 digits, one more than the largest int64_t. Such a value is an error that quotes the
// stored text, not a silent zero.
TEST(RelayDataTest, LastPushedReadsSignedDecimalsAndNeverGoesDown) {
  testing::TestSpace space;
  struct Case {
    const char* stored;
    std::optional<int64_t> read;
  } cases[] = {{"+12", 12}, {"-3", -3}, {"12 ", std::nullopt}, {"", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    testing::must_ok(meta_put(space.conn, "last_pushed", c.stored));
    auto read = read_last_pushed(space.conn);
    if (c.read) {
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, fmt::format("sync_meta.last_pushed 不是整数:{}", c.stored));
    }
  }
  testing::must_ok(meta_put(space.conn, "last_pushed", "+12"));
  // A lower value is not a failure. The call succeeds and 12 stays, so a late answer for an older
  // batch cannot move the mark back.
  ASSERT_TRUE(bump_last_pushed(space.conn, 5));
  EXPECT_EQ(*read_last_pushed(space.conn), 12);
  ASSERT_TRUE(bump_last_pushed(space.conn, 13));
  EXPECT_EQ(*read_last_pushed(space.conn), 13);
}

}  // namespace
}  // namespace quorvel::sync::transport::deck
