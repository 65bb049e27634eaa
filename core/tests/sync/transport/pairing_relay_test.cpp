// Creating an account and pairing a second device through the real relay:
// the first space founds the account on a connection of its own, its
// runtime shows a pairing code, and the second space joins with the code.
// Real sockets and real time; every wait is for an event.
#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pairing_fixture.h"
#include "session_fixture.h"
#include "db/open.h"
#include "notes/ideas.h"
#include "sync/boot/battery.h"
#include "support/loopback_proxy.h"
#include "support/scripted_server.h"
#include "support/relay_process.h"
#include "sync/crypto/key_text.h"
#include "sync/pair/pair_code.h"
#include "sync/pair/pair_error.h"
#include "sync/pair/pair_wire.h"
#include "sync_proto/decode_client.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/pairing/account/create_account.h"
#include "sync/transport/pairing/account/pair_join.h"
#include "sync/transport/common/config.h"
#include "sync/transport/session/control_within.h"
#include "sync/transport/pairing/pair_flow.h"
#include "sync/transport/session/run.h"
#include "sync/transport/common/server_texts.h"

namespace quorvel::sync::transport {
namespace {

using namespace std::chrono_literals;
using namespace transport::testing;
using supervisor::testing::SupervisorFixture;

// The client messages in the bytes a device sent on one connection: the
// HTTP upgrade first, then masked WebSocket frames; binary messages only.
std::vector<sync_proto::ClientMsg> client_messages(const std::string& sent) {
  std::vector<sync_proto::ClientMsg> out;
  size_t at = sent.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  std::vector<uint8_t> message;
  bool binary = false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(sent[i]); };
  while (at + 2 <= sent.size()) {
    const bool fin = (byte(at) & 0x80) != 0;
    const uint8_t opcode = byte(at) & 0x0f;
    uint64_t length = byte(at + 1) & 0x7f;
    size_t head = 2;
    if (length == 126 || length == 127) {
      const size_t bytes = length == 126 ? 2 : 8;
      if (at + 2 + bytes > sent.size()) break;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | byte(at + 2 + i);
      head += bytes;
    }
    const size_t mask_at = at + head;
    head += 4;  // a client always masks
    if (at + head + length > sent.size()) break;
    if (opcode != 0) binary = opcode == 2;
    for (uint64_t i = 0; i < length; ++i) {
      message.push_back(static_cast<uint8_t>(byte(at + head + i) ^ byte(mask_at + i % 4)));
    }
    at += head + length;
    if (!fin) continue;
    if (binary) {
      auto decoded = sync_proto::decode_client(message);
      if (auto* msg = std::get_if<sync_proto::ClientMsg>(&decoded)) out.push_back(std::move(*msg));
    }
    message.clear();
  }
  return out;
}

// The pairing messages among them, PairMsg named by the pairing message it
// carries.
std::vector<std::string> pairing_kinds(const std::vector<sync_proto::ClientMsg>& msgs) {
  std::vector<std::string> kinds;
  for (const auto& msg : msgs) {
    if (std::holds_alternative<sync_proto::ClientMsg::PairOpen>(msg.kind)) kinds.push_back("PairOpen");
    if (std::holds_alternative<sync_proto::ClientMsg::RegisterDevice>(msg.kind)) kinds.push_back("RegisterDevice");
    if (std::holds_alternative<sync_proto::ClientMsg::PairClose>(msg.kind)) kinds.push_back("PairClose");
    if (auto* m = std::get_if<sync_proto::ClientMsg::PairMsg>(&msg.kind)) {
      auto wire = pair::decode_wire(m->blob);
      static const char* kNames[] = {"Pake", "Confirm", "Grant", "Enroll", "Done"};
      kinds.push_back(wire ? std::string("PairMsg ") + kNames[wire.value().body.index()] : "PairMsg ?");
    }
  }
  return kinds;
}

// A founding space A (its runtime's events kept) and a fresh space B, both
// running, and a relay behind a loopback proxy.
struct TwoSpaces {
  explicit TwoSpaces(relay::testing::RelayOptions options = {}) : relay(relay::testing::RelayProcess::start(std::move(options))) {
    a = quorvel::testing::must(f.activate(f.new_space(), f.spec("main", std::nullopt, a_events.sender)));
    b = quorvel::testing::must(f.activate(f.new_space(), f.spec(relay::testing::new_ulid())));
    f.run_in_background();
  }

  std::unique_ptr<relay::testing::RelayProcess> relay;
  quorvel::testing::LoopbackProxy proxy{relay ? quorvel::testing::port_of(relay->url()) : uint16_t{0}};
  SupervisorFixture f{8, supervisor::RuntimeSetup{run_body, TimeSource(), quick_timing()}};
  EventQueue a_events = make_event_queue();
  SpaceRuntime a;
  SpaceRuntime b;
  ShutdownWatch never;

  ServerDial dial() { return ServerDial{f.io.get_executor(), TimeSource(), Timing{}, {}}; }

  // The address as a user might type it: no "/ws", a trailing "/".
  std::string typed_address() { return proxy.url().substr(0, proxy.url().size() - 3) + "/"; }

  Result<std::string> create_a() {
    Result<std::string> code = finish(f.io, account::create_account_as(dial(), a->db, typed_address(), never));
    if (code) {
      Status told = finish(f.io, tell_config_changed(a->control, TimeSource(), 30s));
      EXPECT_TRUE(told.ok());
    }
    return code;
  }

  Result<std::string> pair_code() { return finish(f.io, ask_pair_code(a->control, TimeSource(), 30s)); }

  Status join_b(const std::string& code, account::AccountCheck check = [](const std::string&) {
    return std::optional<std::string>();
  }) {
    return finish(f.io, account::pair_join(dial(), b->db, proxy.url(), code, std::move(check), never));
  }

  // Waits for A's pairing events to include `last`; all of them so far.
  std::vector<std::string> a_events_until(const std::string& last) {
    std::vector<std::string> seen;
    eventually([&] {
      take_pair_events(a_events.receiver, seen);
      return !seen.empty() && seen.back() == last;
    });
    return seen;
  }
};

TEST(PairingRelayTest, ACreatedAccountIsPairedToASecondDeviceThatThenSignsIn) {
  TwoSpaces two;
  ASSERT_TRUE(two.relay);
  const std::string b_device = sync_rows(two.b).at("device_id");
  const std::string b_key_before = sync_rows(two.b).count("device_key") ? "some" : "none";

  Result<std::string> recovery = two.create_a();
  ASSERT_TRUE(recovery) << recovery.error().message;
  auto a_rows = sync_rows(two.a);
  EXPECT_EQ(a_rows.at("server_url"), two.typed_address());
  EXPECT_EQ(a_rows.count("bootstrapped_at"), 1u);
  EXPECT_EQ(a_rows.at("epoch"), "2");
  auto k_acc = crypto::parse_recovery_code(*recovery);
  ASSERT_TRUE(k_acc);
  {
    std::lock_guard lock(two.a->db->mutex);
    auto cfg = load_config(two.a->db->value);
    ASSERT_TRUE(cfg && *cfg);
    EXPECT_TRUE(same_key((*cfg)->k_acc, k_acc.value()));
  }
  ASSERT_TRUE(eventually([&] { return state_of(two.a) == "online"; })) << error_of(two.a);

  Result<std::string> code = two.pair_code();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_TRUE(std::regex_match(*code, std::regex("[0-9]{9}-[0-9A-Z]{4}-[0-9A-Z]{4}"))) << *code;

  Status joined = two.join_b(*code);
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  EXPECT_EQ(two.a_events_until(std::string("done: ") + std::string(kPairDoneDetail)),
            (std::vector<std::string>{"joined: " + std::string(kJoinedDetail), "registering: 设备 " + b_device + " 已注册",
                                      "done: " + std::string(kPairDoneDetail)}));

  // What the relay received from A's session, in order.
  std::vector<std::string> a_session;
  for (const std::string& sent : two.proxy.sent_by_devices()) {
    std::vector<std::string> kinds = pairing_kinds(client_messages(sent));
    if (!kinds.empty() && kinds.front() == "PairOpen") a_session = kinds;
  }
  EXPECT_EQ(a_session, (std::vector<std::string>{"PairOpen", "PairMsg Pake", "PairMsg Confirm", "PairMsg Grant",
                                                 "RegisterDevice", "PairMsg Done"}));

  const auto b_rows = sync_rows(two.b);
  EXPECT_EQ(b_rows.at("account_id"), a_rows.at("account_id"));
  EXPECT_EQ(b_rows.at("k_acc"), a_rows.at("k_acc"));
  EXPECT_EQ(b_rows.at("server_url"), two.typed_address());  // A's, not the one B typed
  EXPECT_EQ(b_rows.at("device_id"), b_device);
  EXPECT_NE(b_rows.at("device_key"), a_rows.at("device_key"));
  EXPECT_EQ(b_rows.count("bootstrapped_at"), 0u);
  EXPECT_EQ(b_key_before, "none");

  // B's runtime signs in with its new key; the initial sync is next.
  EXPECT_TRUE(finish(two.f.io, tell_config_changed(two.b->control, TimeSource(), 30s)).ok());
  EXPECT_TRUE(eventually([&] { return state_of(two.b) == "booting"; })) << state_of(two.b) << " " << error_of(two.b);
  EXPECT_EQ(error_of(two.b), "");
  // A second founding on the same space is refused before any connection.
  const size_t dialled = two.proxy.accepted();
  Result<std::string> again = finish(two.f.io, account::create_account_as(two.dial(), two.a->db, two.typed_address(), two.never));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "本机已加入账户");
  EXPECT_EQ(two.proxy.accepted(), dialled);
}

TEST(PairingRelayTest, AWrongCodeFailsBothSidesClosesTheSlotAndCostsTheCode) {
  TwoSpaces two;
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(two.create_a());
  ASSERT_TRUE(eventually([&] { return state_of(two.a) == "online"; })) << error_of(two.a);
  Result<std::string> code = two.pair_code();
  ASSERT_TRUE(code) << code.error().message;
  std::string wrong = *code;
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  Status refused = two.join_b(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, account::kJoinPeerEndedText);
  const std::string failed = "failed: " + pair::text_of(pair::PairError::bad_code());
  const std::vector<std::string> seen = two.a_events_until(failed);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), failed);
  EXPECT_EQ(sync_rows(two.b).count("account_id"), 0u);

  // One guess per code: the right code now finds its slot closed.
  Status late = two.join_b(*code);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message.rfind(human_err("bad_slot", ""), 0), 0u) << late.error().message;
  EXPECT_EQ(sync_rows(two.b).count("account_id"), 0u);
  // And A may show a new code at once, which pairs B.
  Result<std::string> next = two.pair_code();
  ASSERT_TRUE(next) << next.error().message;
  Status joined = two.join_b(*next);
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  two.a_events_until(std::string("done: ") + std::string(kPairDoneDetail));
  EXPECT_EQ(state_of(two.a), "online");
  EXPECT_EQ(two.a->status_copy().error, std::nullopt) << *two.a->status_copy().error;
}

TEST(PairingRelayTest, ACodeWhoseSlotTheRelayLetsExpireFailsWithTheTimeOutAndNotAsALeavingPeer) {
  relay::testing::RelayOptions options;
  options.settings = {{"pair_slot_life_ms", 500}, {"sweep_interval_ms", 100}};
  TwoSpaces two(std::move(options));
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(two.create_a());
  ASSERT_TRUE(eventually([&] { return state_of(two.a) == "online"; })) << error_of(two.a);
  ASSERT_TRUE(two.pair_code());
  const std::string expired = "failed: " + std::string(kPairTimeoutText);
  const std::vector<std::string> seen = two.a_events_until(expired);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), expired);
  // A new code may be shown at once.
  EXPECT_TRUE(two.pair_code());
}

TEST(PairingRelayTest, AnAccountRefusedByTheCheckClosesTheSlotAndWritesNothing) {
  TwoSpaces two;
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(two.create_a());
  ASSERT_TRUE(eventually([&] { return state_of(two.a) == "online"; })) << error_of(two.a);
  Result<std::string> code = two.pair_code();
  ASSERT_TRUE(code);
  const auto before = sync_rows(two.b);
  std::string asked;
  Status refused = two.join_b(*code, [&](const std::string& account) {
    asked = account;
    return std::optional<std::string>("这个账户已被空间「别处」使用");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "这个账户已被空间「别处」使用");
  EXPECT_EQ(asked, sync_rows(two.a).at("account_id"));
  EXPECT_EQ(sync_rows(two.b), before);
  const std::string left = "failed: " + std::string(kPairPeerLeftText);
  EXPECT_EQ(two.a_events_until(left).back(), left);
}

// Refusals that come before any connection is made.
TEST(PairingRelayTest, AJoinThatCannotBeginMakesNoConnection) {
  TwoSpaces two;
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(two.create_a());
  // A's runtime has made its connection: the proxy counts B's alone.
  ASSERT_TRUE(eventually([&] { return state_of(two.a) == "online"; })) << error_of(two.a);
  const struct {
    const char* what;
    std::string code;
    bool joined_space;  // B already holds an account
    std::string text;
  } cases[] = {
      {"a malformed slot", "12345-ABCD-EFGH", false, "配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)"},
      {"a short secret", "123456789-ABCD-EFG", false, "配对码长度不对(槽号后应有 8 个字符,读到 7 个)"},
      {"a space that has an account", "123456789-ABCD-EFGH", true, "本机已加入账户"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpaceRuntime space = c.joined_space ? two.a : two.b;
    const size_t dialled = two.proxy.accepted();
    Status refused = finish(two.f.io, account::pair_join(two.dial(), space->db, two.proxy.url(), c.code,
                                                         [](const std::string&) { return std::optional<std::string>(); },
                                                         two.never));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, c.text);
    EXPECT_EQ(two.proxy.accepted(), dialled);
  }
}

TEST(PairingRelayTest, AccountCreationRefusesASpaceWhoseRowsItsOpsDoNotExplain) {
  TwoSpaces two;
  ASSERT_TRUE(two.relay);
  std::string audit;
  {
    std::lock_guard db(two.b->db->mutex);
    std::lock_guard clock(two.b->clock->mutex);
    auto& conn = two.b->db->value;
    const std::string item = quorvel::testing::must(notes::capture(conn, two.b->clock->value, "from the ops"));
    // A row changed past the op log, as only a damaged or pre-sync space has.
    quorvel::testing::must(conn.execute("INSERT INTO sync_replay_active (flag) VALUES (1)"));
    quorvel::testing::must(conn.execute("UPDATE items SET content = 'not from any op' WHERE id = ?1", item));
    quorvel::testing::must(conn.execute("DELETE FROM sync_replay_active"));
    Status audited = boot::strict_battery(conn);
    ASSERT_FALSE(audited.ok());
    audit = audited.error().message;
  }
  const auto before = sync_rows(two.b);
  const size_t dialled = two.proxy.accepted();
  Result<std::string> refused =
      finish(two.f.io, account::create_account_as(two.dial(), two.b->db, two.proxy.url(), two.never));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "本空间历史数据早于同步纪元,不能直接创建账户(严格审计:" + audit + ")——先执行压实/认证,或清空本空间");
  EXPECT_EQ(two.proxy.accepted(), dialled);
  EXPECT_EQ(sync_rows(two.b), before);
}

// The opener's server registered the new device, and is out of reach at
// once: the join keeps the account all the same (a later try could never
// register the same device id again), and B's runtime signs in with it
// once the server is back.
TEST(PairingRelayTest, AJoinWhoseServerIsOutOfReachRightAfterTheRegistrationKeepsTheAccount) {
  TwoSpaces two;
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(two.create_a());
  ASSERT_TRUE(eventually([&] { return state_of(two.a) == "online"; })) << error_of(two.a);
  Result<std::string> code = two.pair_code();
  ASSERT_TRUE(code) << code.error().message;
  // A's stored address now leads to a server that never answers; A's own
  // session and B's join reach the relay on connections of their own.
  quorvel::testing::ScriptedServer silent([](quorvel::testing::ScriptConn& c) { c.client_gone(60s); });
  two.proxy.retarget(quorvel::testing::port_of(silent.url()));
  Status joined = finish(two.f.io, account::pair_join(two.dial(), two.b->db, two.relay->url(), *code,
                                                      [](const std::string&) { return std::optional<std::string>(); },
                                                      two.never));
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  EXPECT_EQ(two.a_events_until("done: " + std::string(kPairDoneDetail)).back(), "done: " + std::string(kPairDoneDetail));
  const auto b_rows = sync_rows(two.b);
  EXPECT_EQ(b_rows.at("account_id"), sync_rows(two.a).at("account_id"));
  EXPECT_EQ(b_rows.at("server_url"), two.typed_address());

  two.proxy.retarget(quorvel::testing::port_of(two.relay->url()));
  EXPECT_TRUE(finish(two.f.io, tell_config_changed(two.b->control, TimeSource(), 30s)).ok());
  EXPECT_TRUE(eventually([&] { return state_of(two.b) == "booting"; })) << state_of(two.b) << " " << error_of(two.b);
}

}  // namespace
}  // namespace quorvel::sync::transport
