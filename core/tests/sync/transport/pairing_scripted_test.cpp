// Both sides of a pairing against scripted servers, for what the real relay
// never does: no slot, a slot no code can show, errors and peer events at
// chosen moments, notices of another device's registration, messages of
// another slot, a server out of reach right after the Done, frames that keep a join
// alive past the code's life. The scripts play the other device with the
// real opener or joiner. Deadlines run on virtual time, which the test
// advances; everything else waits for events.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <variant>

#include <sodium.h>

#include "pairing_fixture.h"
#include "session_fixture.h"
#include "support/relay_process.h"
#include "support/scripted_server.h"
#include "sync/pair/joiner.h"
#include "sync/pair/opener.h"
#include "sync/pair/pair_code.h"
#include "sync/pair/pair_error.h"
#include "sync/pair/session_crypto.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/pairing/account/create_account.h"
#include "sync/transport/pairing/account/pair_join.h"
#include "sync/transport/common/config.h"
#include "sync/transport/session/control_within.h"
#include "sync/transport/pairing/pair_flow.h"
#include "sync/transport/session/run.h"
#include "sync/transport/session/server_connect.h"
#include "sync/transport/common/server_texts.h"

namespace quorvel::sync::transport {
namespace {

using namespace std::chrono_literals;
using namespace transport::testing;
using quorvel::testing::ScriptConn;
using quorvel::testing::ScriptedServer;
using supervisor::testing::SupervisorFixture;
using Msg = sync_proto::ServerMsg;
using sync_proto::ClientMsg;

// Durations whose ticks and silence never come within the advanced time.
Timing still_timing() {
  Timing t;
  // Only these two fields differ from the defaults. A case moves the clock by at most 600 s and
  // then 15 s more, so 10 h lies far beyond anything the tests reach.
  t.tick = 10h;
  t.server_silence = 100h;
  return t;
}

// What a script saw of the pairing: the kinds of the client's pairing
// messages in order, PairClose with its slot.
struct Seen {
  // The script adds on the server's side while the test reads from its own thread, so add, copy
  // and count each take this lock.
  std::mutex mutex;
  std::vector<std::string> kinds;  // guarded by mutex

  // A message holds one kind, so at most one of these tests matches. The slot becomes part of the
  // text, which lets a test check the slot together with the kind.
  void add(const ClientMsg& msg) {
    std::string kind;
    if (std::holds_alternative<ClientMsg::PairOpen>(msg.kind)) kind = "PairOpen";
    if (auto* m = std::get_if<ClientMsg::PairMsg>(&msg.kind)) kind = "PairMsg " + std::to_string(m->slot);
    if (auto* m = std::get_if<ClientMsg::PairClose>(&msg.kind)) kind = "PairClose " + std::to_string(m->slot);
    if (auto* m = std::get_if<ClientMsg::PairJoin>(&msg.kind)) kind = "PairJoin " + std::to_string(m->slot);
    if (std::holds_alternative<ClientMsg::RegisterDevice>(msg.kind)) kind = "RegisterDevice";
    // Auth and other messages outside pairing end here unrecorded, although next_pair_msg does
    // return an Auth to the script.
    if (kind.empty()) return;
    std::lock_guard lock(mutex);
    kinds.push_back(kind);
  }
  // Returns a copy so that the caller can compare or print the list without holding the lock.
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return kinds;
  }
  // Compares whole strings: "PairClose 7" does not count a "PairClose 70".
  size_t count(const std::string& kind) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
  }
};

// The client's next pairing message within `limit`, every message recorded.
std::optional<ClientMsg> next_pair_msg(ScriptConn& c, Seen& seen, std::chrono::milliseconds limit = 20s) {
  // This limit runs on the real clock, not on the virtual time the test advances, so a script does
  // not time out because a test jumps 600 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 200 ms. An empty answer means either silence or a client that left; the
    // latter ends the wait at once instead of using up the limit.
    std::optional<ClientMsg> msg = c.recv(200ms);
    if (!msg) {
      if (c.gone()) return std::nullopt;
      continue;
    }
    seen.add(*msg);
    const auto& k = msg->kind;
    // Auth belongs to this list because JoinScript tells a sign-in from a join by it. Other kinds
    // are read and passed over.
    if (std::holds_alternative<ClientMsg::PairOpen>(k) || std::holds_alternative<ClientMsg::PairMsg>(k) ||
        std::holds_alternative<ClientMsg::PairClose>(k) || std::holds_alternative<ClientMsg::PairJoin>(k) ||
        std::holds_alternative<ClientMsg::RegisterDevice>(k) || std::holds_alternative<ClientMsg::Auth>(k)) {
      return msg;
    }
  }
  return std::nullopt;
}

// Plays the server's half of a sign-in: Challenge, one message from the client, Authed. The
// client's answer is taken as it comes, without a check. False means no answer within 10 s or a
// failed send, and the scripts then give up the connection.
bool sign_in_script(ScriptConn& c) {
  c.send(Msg{Msg::Challenge{quorvel::testing::script_nonce()}});
  if (!c.recv(10s)) return false;
  return c.send(Msg{Msg::Authed{}});
}

// The opening device: one space that founded an account, its runtime on
// virtual time, its pairing events kept.
struct OpeningSpace {
  explicit OpeningSpace(const std::string& url)
      : f(8, supervisor::RuntimeSetup{run_body, TimeSource(f_time), still_timing()}) {
    // The account is written to the space before the runtime is activated, and the background
    // thread starts last, so the runtime does not run on a half-prepared space.
    auto& space = f.new_space();
    std::array<unsigned char, 32> k_acc{};
    std::array<unsigned char, 32> seed{};
    randombytes_buf(k_acc.data(), k_acc.size());
    randombytes_buf(seed.data(), seed.size());
    quorvel::testing::must_ok(save_config(space.conn, relay::testing::new_ulid(), k_acc, seed, url, true));
    // The sender goes into the runtime's spec; events_until reads the other end of the same queue.
    runtime = quorvel::testing::must(f.activate(space, f.spec("main", std::nullopt, events.sender)));
    f.run_in_background();
  }

  // Asks for a code on another thread; the answer's text, or the code.
  std::future<std::string> start(std::chrono::milliseconds limit = 30s) {
    // The request blocks, so it runs on its own thread while the test moves the clock. The future
    // of std::async waits for its thread when destroyed, so a test must let each request end. The
    // limit counts virtual time.
    return std::async(std::launch::async, [this, limit] {
      Result<std::string> code = finish(f.io, ask_pair_code(runtime->control, TimeSource(f_time), limit));
      return code ? *code : "error: " + code.error().message;
    });
  }

  // Collects events until `last` has come and returns all seen so far, those of earlier calls
  // included. If it does not come, the list is returned without it and the caller's comparison
  // fails.
  std::vector<std::string> events_until(const std::string& last) {
    eventually([&] {
      take_pair_events(events.receiver, seen_events);
      return std::find(seen_events.begin(), seen_events.end(), last) != seen_events.end();
    });
    return seen_events;
  }

  // Declared before the fixture because members are initialised in this order and the fixture's
  // setup takes a TimeSource made from it.
  std::shared_ptr<VirtualTime> f_time = std::make_shared<VirtualTime>();
  SupervisorFixture f;
  EventQueue events = make_event_queue();
  std::vector<std::string> seen_events;
  SpaceRuntime runtime;
};

// The length check asks for the full written form: nine digits of slot, a hyphen and nine more
// characters, 19 in all.
bool is_code(const std::string& text) { return pair::parse_pair_code(text).ok() && text.size() == 19; }

// Each case gets a server and a space of its own. The script sends the case's messages after the
// first PairOpen, and the test checks the answer, the event and the messages sent. A second
// request then shows that the failed pairing blocks nothing, and its PairOpen marks the end of the
// list: a PairClose for the first slot must stand before it or be absent.
TEST(PairingScriptedTest, EachWayAPairingEndsAnswersTheRequestReportsFailedAndClosesTheSlotOrNot) {
  // Whether a PairClose is expected depends on the ending. After busy, or when the code expires,
  // slot 7 is closed; after bad_slot or a joiner that left, it is not. Slot 1000000000 has ten
  // digits where a code has room for nine, so no code is shown, yet the slot is closed.
  const struct Case {
    const char* what;
    std::optional<Msg> before;             // sent before the slot
    std::optional<uint64_t> slot;          // the PairSlot sent, if any
    std::optional<Msg> then;               // sent after the slot
    std::chrono::seconds advance;          // virtual time moved on after the answer
    bool answered_with_code;
    // The bare text. The test puts "error: " before it for the request's answer and "failed: " for
    // the event.
    std::string failure;
    std::vector<std::string> pair_msgs;    // up to the next pairing's PairOpen
  } cases[] = {
      {"no slot within 15 s", std::nullopt, std::nullopt, std::nullopt, 15s, false, std::string(kPairSlotTimeoutText),
       {"PairOpen", "PairOpen"}},
      {"a slot no code can show", std::nullopt, 1'000'000'000, std::nullopt, 0s, false, std::string(kSlotOutOfRangeText),
       {"PairOpen", "PairClose 1000000000", "PairOpen"}},
      {"the code's 600 s run out", std::nullopt, 7, std::nullopt, 600s, true, std::string(kPairTimeoutText),
       {"PairOpen", "PairClose 7", "PairOpen"}},
      {"bad_slot", std::nullopt, 7, Msg{Msg::Err{"bad_slot", "x"}}, 0s, true, human_err("bad_slot", "x"), {"PairOpen", "PairOpen"}},
      {"busy", std::nullopt, 7, Msg{Msg::Err{"busy", "x"}}, 0s, true, human_err("busy", "x"), {"PairOpen", "PairClose 7", "PairOpen"}},
      {"our relay's server_error", std::nullopt, 7, Msg{Msg::Err{"server_error", "x"}}, 0s, true, human_err("server_error", "x"),
       {"PairOpen", "PairClose 7", "PairOpen"}},
      {"an earlier slot's joiner leaving before our slot", Msg{Msg::PairPeer{sync_proto::PairEvent::Left}}, 7,
       Msg{Msg::Err{"busy", "x"}}, 0s, true, human_err("busy", "x"), {"PairOpen", "PairClose 7", "PairOpen"}},
      {"the joiner left", std::nullopt, 7, Msg{Msg::PairPeer{sync_proto::PairEvent::Left}}, 0s, true, std::string(kPairPeerLeftText),
       {"PairOpen", "PairOpen"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Seen seen;
    ScriptedServer server([&](ScriptConn& c) {
      if (!sign_in_script(c)) return;
      // Nothing is sent before the client's PairOpen, so even `before` arrives while a pairing
      // waits for its slot.
      if (!next_pair_msg(c, seen)) return;
      if (test.before) c.send(*test.before);
      if (test.slot) c.send(Msg{Msg::PairSlot{*test.slot}});
      if (test.then) c.send(*test.then);
      // Keeps reading so that a PairClose and the second PairOpen are recorded. No second slot is
      // sent, so the next pairing stays without a code.
      while (next_pair_msg(c, seen)) {
      }
    });
    OpeningSpace a(server.url());
    ASSERT_TRUE(eventually([&] { return state_of(a.runtime) == "online"; })) << error_of(a.runtime);
    std::future<std::string> answer = a.start();
    if (test.answered_with_code) {
      ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(is_code(answer.get()));
      // Time moves after the code was given, so the 600 s case uses up the code's life and not the
      // wait for the slot.
      a.f_time->advance(test.advance);
    } else {
      // The PairOpen shows that the pairing has begun. Moving the clock earlier could put the 15 s
      // behind the start of the wait, which would then not end.
      ASSERT_TRUE(eventually([&] { return seen.count("PairOpen") == 1; }));
      a.f_time->advance(test.advance);
      ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(answer.get(), "error: " + test.failure);
    }
    const std::string failed = "failed: " + test.failure;
    // The whole list is compared: one failure is reported, and no other event comes before it.
    EXPECT_EQ(a.events_until(failed), std::vector<std::string>{failed});
    // A next pairing may start, and shows what was sent before it.
    std::future<std::string> next = a.start();
    // Messages arrive in order, so once the second PairOpen is recorded, everything sent before it
    // is recorded too and the list can be compared exactly.
    EXPECT_TRUE(eventually([&] { return seen.count("PairOpen") == 2; }));
    EXPECT_EQ(seen.copy(), test.pair_msgs);
    // The second request gets no slot. These 15 s end it by the slot timeout; without them its
    // future would block on destruction, since virtual time does not pass by itself.
    a.f_time->advance(15s);
    next.wait_for(20s);
  }
}

TEST(PairingScriptedTest, ASlotThatArrivesAfterTheCommandGaveUpIsClosedAtOnce) {
  Seen seen;
  std::promise<void> gave_up;
  std::shared_future<void> late = gave_up.get_future().share();
  ScriptedServer server([&](ScriptConn& c) {
    if (!sign_in_script(c) || !next_pair_msg(c, seen)) return;
    // Holds the slot back until the test has seen the command give up. The 20 s of real time only
    // keep a failed test from hanging.
    if (late.wait_for(20s) != std::future_status::ready) return;
    c.send(Msg{Msg::PairSlot{7}});
    while (next_pair_msg(c, seen)) {
    }
  });
  OpeningSpace a(server.url());
  ASSERT_TRUE(eventually([&] { return state_of(a.runtime) == "online"; })) << error_of(a.runtime);
  // A command that waits 10 s only, less than the slot's 15 s.
  std::future<std::string> answer = a.start(10s);
  ASSERT_TRUE(eventually([&] { return seen.count("PairOpen") == 1; }));
  // At 10 s the command's own limit is reached while the pairing still has 5 s left to wait for
  // its slot. That gap is what lets a late slot arrive.
  a.f_time->advance(10s);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "error: " + std::string(kPairStartTimeoutText));
  gave_up.set_value();
  // The pairing outlives the request, so its end is reported by an event with a text of its own,
  // different from the one the request returned.
  const std::string failed = "failed: " + std::string(kPairUnclaimedText);
  EXPECT_EQ(a.events_until(failed), std::vector<std::string>{failed});
  EXPECT_TRUE(eventually([&] { return seen.count("PairClose 7") == 1; }));
}

TEST(PairingScriptedTest, AFullPairingWithAScriptedJoinerIgnoresOtherSlotsAndOtherDevicesRegistrations) {
  Seen seen;
  std::promise<std::string> code_promise;
  std::shared_future<std::string> code = code_promise.get_future().share();
  const std::string joiner_device = relay::testing::new_ulid();
  const std::string other_device = relay::testing::new_ulid();
  std::string failure;
  ScriptedServer server([&](ScriptConn& c) {
    if (!sign_in_script(c)) return;
    // The late answer of an earlier pairing's closed slot.
    c.send(Msg{Msg::Err{"bad_slot", ""}});
    if (!next_pair_msg(c, seen)) return;
    c.send(Msg{Msg::PairSlot{42}});
    // The script needs the secret inside the code, and the code exists only after the slot was
    // sent. So the slot goes out first, the test takes the answer and hands it back through the
    // promise.
    if (code.wait_for(20s) != std::future_status::ready) return;
    auto parsed = pair::parse_pair_code(code.get());
    pair::DeviceKey key = pair::gen_device_key();
    pair::Joiner joiner(42, parsed.value().secret,
                        pair::DeviceEnroll{joiner_device, std::vector<uint8_t>(key.pubkey.begin(), key.pubkey.end())});
    // Carries the joiner's output to the opener. Each Send becomes a PairMsg of slot 42, and a
    // pending grant is approved at once, in place of a user. A failed step leaves its text in
    // `failure` for the test to check at the end.
    auto forward = [&](pair::Steps steps) {
      if (!steps) {
        failure = pair::text_of(steps.error());
        return;
      }
      for (auto& out : steps.value()) {
        if (auto* send = std::get_if<pair::PairOutput::Send>(&out.body)) c.send(Msg{Msg::PairMsg{42, send->bytes}});
        if (std::holds_alternative<pair::PairOutput::GrantPending>(out.body)) {
          auto approved = joiner.approve();
          // Expects approve to yield nothing but Send outputs; std::get throws on another kind.
          for (auto& o : approved.value()) c.send(Msg{Msg::PairMsg{42, std::get<pair::PairOutput::Send>(o.body).bytes}});
        }
      }
    };
    // Another slot's message first: a session that took it would fail.
    c.send(Msg{Msg::PairMsg{43, {0xff, 0x00}}});
    c.send(Msg{Msg::PairPeer{sync_proto::PairEvent::Joined}});
    while (auto msg = next_pair_msg(c, seen)) {
      if (auto* m = std::get_if<ClientMsg::PairMsg>(&msg->kind)) forward(joiner.on_msg(m->blob));
      if (auto* reg = std::get_if<ClientMsg::RegisterDevice>(&msg->kind)) {
        if (reg->new_device != joiner_device) failure = "registered " + reg->new_device;
        // The other device's notice comes first. The opener reports it as an event but must go on
        // waiting: an opener that took it for its own joiner would finish before the second
        // notice, and the event order below would differ.
        c.send(Msg{Msg::Registered{other_device}});
        c.send(Msg{Msg::Registered{joiner_device}});
      }
      if (joiner.state() == pair::JoinerState::Closed) break;
    }
    // Records what the client still sends after the joiner has closed, until 1 s passes without a
    // pairing message.
    while (next_pair_msg(c, seen, 1s)) {
    }
  });
  OpeningSpace a(server.url());
  ASSERT_TRUE(eventually([&] { return state_of(a.runtime) == "online"; })) << error_of(a.runtime);
  // The old error must be in the status before the pairing starts. Otherwise it could be taken for
  // an answer to the new slot, and the check that the pairing clears it would prove nothing.
  ASSERT_TRUE(eventually([&] { return error_of(a.runtime) == human_err("bad_slot", ""); })) << error_of(a.runtime);
  std::future<std::string> answer = a.start();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  const std::string shown = answer.get();
  ASSERT_TRUE(is_code(shown)) << shown;
  // The slot is padded with zeros to nine digits: 42 gives "000000042" and then the hyphen.
  EXPECT_EQ(shown.substr(0, 10), "000000042-");
  code_promise.set_value(shown);

  const std::string done = "done: " + std::string(kPairDoneDetail);
  EXPECT_EQ(a.events_until(done),
            (std::vector<std::string>{"joined: " + std::string(kJoinedDetail), "registering: 设备 " + other_device + " 已注册",
                                      "registering: 设备 " + joiner_device + " 已注册", done}));
  // The event can reach the test before the script has read the last message, so the test waits
  // for the fourth PairMsg before it compares the list. Three come before RegisterDevice and one
  // after it.
  EXPECT_TRUE(eventually([&] { return seen.count("PairMsg 42") == 4; }));
  EXPECT_EQ(seen.copy(), (std::vector<std::string>{"PairOpen", "PairMsg 42", "PairMsg 42", "PairMsg 42",
                                                    "RegisterDevice", "PairMsg 42"}));
  // Empty means that no step of the joiner failed and that the opener asked to register the
  // joiner's id and no other.
  EXPECT_EQ(failure, "");
  // The pairing that worked takes the earlier one's error out of the status.
  EXPECT_EQ(a.runtime->status_copy().error, std::nullopt) << error_of(a.runtime);
  EXPECT_EQ(state_of(a.runtime), "online");
}

// The joining device against a scripted relay whose opener is real.
struct JoinScript {
  uint64_t slot = 0;
  std::string secret = pair::gen_secret();
  // The test replaces the server_url once the server is running and its address is known. The
  // opener below is built from the grant on connection, so this must happen before the join
  // starts.
  pair::AccountGrant grant{relay::testing::new_ulid(), std::vector<uint8_t>(32, 7), "wss://opener.example"};
  // What the relay does: pass another slot's message, or not. It drops any
  // connection that signs in, as a server out of reach right after the
  // Done would.
  bool other_slot_first = false;
  Seen seen;

  std::string code() { return pair::pair_code(slot, secret); }

  void operator()(ScriptConn& c) {
    c.send(Msg{Msg::Challenge{quorvel::testing::script_nonce()}});
    // The first message decides the connection's role. An Auth returns at once, which ends the
    // script for that connection; anything else is taken as the join of our slot.
    std::optional<ClientMsg> first = next_pair_msg(c, seen);
    if (!first) return;
    if (std::holds_alternative<ClientMsg::Auth>(first->kind)) return;
    pair::Opener opener(slot, secret, grant);
    // Carries the opener's output to the joiner. A Register request is answered on the spot with
    // on_registered, whose Send outputs follow directly. Failed steps are dropped without a word,
    // so the joiner would show the failure by not finishing.
    auto forward = [&](pair::Steps steps) {
      if (!steps) return;
      for (auto& out : steps.value()) {
        if (auto* send = std::get_if<pair::PairOutput::Send>(&out.body)) c.send(Msg{Msg::PairMsg{slot, send->bytes}});
        // The relay registers nobody, yet the opener says Done.
        if (std::holds_alternative<pair::PairOutput::Register>(out.body)) {
          auto after = opener.on_registered();
          for (auto& o : after.value()) {
            if (auto* s = std::get_if<pair::PairOutput::Send>(&o.body)) c.send(Msg{Msg::PairMsg{slot, s->bytes}});
          }
        }
      }
    };
    c.send(Msg{Msg::PairPeer{sync_proto::PairEvent::Joined}});
    // With slot 5 this is a message of slot 6 whose bytes do not decode. The case of an
    // undecodable message shows that the same bytes on slot 5 end the join.
    if (other_slot_first) c.send(Msg{Msg::PairMsg{slot + 1, {0xff, 0x00}}});
    forward(opener.on_joined());
    while (auto msg = next_pair_msg(c, seen)) {
      if (auto* m = std::get_if<ClientMsg::PairMsg>(&msg->kind)) forward(opener.on_msg(m->blob));
    }
  }
};

// A fresh space to join, on its own executor thread.
struct JoiningSpace {
  SupervisorFixture f;
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  // A shutdown watch that the tests leave alone, so no join or account creation here ends by a
  // shutdown.
  ShutdownWatch never;
  SpaceRuntime runtime;

  JoiningSpace() {
    // The space is activated without a saved account, unlike OpeningSpace, so what the join or the
    // creation writes can be told from what was there before.
    runtime = quorvel::testing::must(f.activate(f.new_space(), f.spec("main")));
    f.run_in_background();
  }

  std::future<Status> join(const std::string& url, const std::string& code, Timing timing = Timing{}) {
    ServerDial dial{f.io.get_executor(), TimeSource(time), timing, {}};
    // The address and code are copied into the thread, but the space is used through `this` and
    // must outlive the returned future.
    return std::async(std::launch::async, [this, dial, url, code] {
      return finish(f.io, account::pair_join(dial, runtime->db, url, code,
                                             [](const std::string&) { return std::optional<std::string>(); }, never));
    });
  }
};

// A device the opener's server registered can never join again with its
// id: the Done alone stores the account, whatever a sign-in would say.
TEST(PairingScriptedTest, TheJoinerStoresTheAccountOnTheOpenersDoneEvenWhenTheServerIsThenOutOfReach) {
  const struct {
    const char* what;
    bool other_slot_first;
  } cases[] = {
      {"a relay that passes another slot's message first", true},
      {"a relay that only relays our slot", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JoinScript script;
    script.slot = 5;
    script.other_slot_first = c.other_slot_first;
    // Passed by reference for two reasons: Seen holds a mutex, so the script cannot be copied, and
    // the grant's address set on the next line must be visible to the running script.
    ScriptedServer server(std::ref(script));
    script.grant.server_url = server.url();
    JoiningSpace b;
    std::future<Status> joined = b.join(server.url(), script.code());
    ASSERT_EQ(joined.wait_for(20s), std::future_status::ready);
    Status result = joined.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    const auto after = sync_rows(b.runtime);
    EXPECT_EQ(after.at("account_id"), script.grant.account_id);
    EXPECT_EQ(after.at("server_url"), server.url());
    // A sign-in after the Done would need a second connection and raise this count to 2.
    EXPECT_EQ(server.accepted(), 1u) << "the join's own connection only";
  }
}

TEST(PairingScriptedTest, EachWayAJoinEndsEarlyWritesNothing) {
  // Scripts after the PairJoin; the test then moves virtual time on.
  const struct {
    const char* what;
    std::function<void(ScriptConn&)> after_join;
    Timing timing;
    std::chrono::seconds advance;
    std::string failure;
    // True demands a PairClose for slot 5. False makes no check at all; it does not assert that
    // none was sent.
    bool pair_close;
  } cases[] = {
      {"the opener gave up", [](ScriptConn& c) { c.send(Msg{Msg::PairPeer{sync_proto::PairEvent::Closed}}); }, Timing{},
       0s, std::string(account::kJoinPeerEndedText), false},
      {"a server error", [](ScriptConn& c) { c.send(Msg{Msg::Err{"bad_slot", "gone"}}); }, Timing{}, 0s,
       human_err("bad_slot", "gone"), false},
      {"an undecodable pairing message of our slot",
       [](ScriptConn& c) { c.send(Msg{Msg::PairMsg{5, {0xff, 0x00}}}); }, Timing{}, 0s,
       pair::text_of(pair::PairError::decode()), true},
      {"no frame for the frame limit",
       [](ScriptConn&) {},
       [] {
         // With steps of 60 s the frame limit is met at once, while 100 h would take 6000 steps.
         // The failure therefore has to come from the frame limit.
         Timing t;
         t.join_frame = 60s;
         t.join_overall = 100h;  // never reached by the steps
         return t;
       }(),
       60s, std::string(kRecvTimeoutText), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    std::promise<void> joined_slot;
    ScriptedServer server([&](ScriptConn& conn) {
      conn.send(Msg{Msg::Challenge{quorvel::testing::script_nonce()}});
      if (!next_pair_msg(conn, seen)) return;
      c.after_join(conn);
      // Set after the case's message was sent, so the clock does not move before the server has
      // acted. A promise can be set once, so the script serves one joining connection per case.
      joined_slot.set_value();
      while (next_pair_msg(conn, seen)) {
      }
    });
    JoiningSpace b;
    const auto before = sync_rows(b.runtime);
    std::future<Status> joined = b.join(server.url(), pair::pair_code(5, pair::gen_secret()), c.timing);
    joined_slot.get_future().wait_for(20s);
    // Moved on until the join ends: a wait that began after one step ends
    // at the next.
    ASSERT_TRUE(eventually([&] {
      // In the cases with 0 s this moves nothing, and the loop just polls until the message has
      // ended the join.
      b.time->advance(c.advance);
      return joined.wait_for(0s) == std::future_status::ready;
    }));
    Status result = joined.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.failure);
    EXPECT_EQ(sync_rows(b.runtime), before);
    if (c.pair_close) {
      EXPECT_TRUE(eventually([&] { return seen.count("PairClose 5") == 1; }));
    }
  }
}

TEST(PairingScriptedTest, FramesThatKeepComingDoNotOutliveTheCodesTenMinutes) {
  std::promise<void> joined_slot;
  std::promise<void> pinged;
  std::shared_future<void> ping_now;
  std::promise<void> ping_go;
  ping_now = ping_go.get_future().share();
  Seen seen;
  ScriptedServer server([&](ScriptConn& conn) {
    conn.send(Msg{Msg::Challenge{quorvel::testing::script_nonce()}});
    if (!next_pair_msg(conn, seen)) return;
    joined_slot.set_value();
    if (ping_now.wait_for(20s) != std::future_status::ready) return;
    conn.send(Msg{Msg::PairPeer{sync_proto::PairEvent::Joined}});
    pinged.set_value();
    while (next_pair_msg(conn, seen)) {
    }
  });
  JoiningSpace b;
  std::future<Status> joined = b.join(server.url(), pair::pair_code(5, pair::gen_secret()));
  ASSERT_EQ(joined_slot.get_future().wait_for(20s), std::future_status::ready);
  // The dial's timer and the first frame wait: the join waits for a frame.
  ASSERT_TRUE(eventually([&] { return b.time->waiting() >= 2; }));
  // One second short of the code's life, so the join is still waiting when the frame is let go.
  b.time->advance(599s);
  ping_go.set_value();
  pinged.get_future().wait_for(20s);
  // The first wait, its frame come, and the wait after the frame.
  ASSERT_TRUE(eventually([&] { return b.time->waiting() >= 2; }));
  // A frame at 599 s would start a new 600 s wait; the code's life ends
  // at 600 s all the same.
  b.time->advance(1s);
  ASSERT_EQ(joined.wait_for(20s), std::future_status::ready);
  Status result = joined.get();
  ASSERT_FALSE(result.ok());
  // The text tells the limits apart: a missed frame gives kRecvTimeoutText, as in the test above.
  EXPECT_EQ(result.error().message, account::kJoinTimeoutText);
}

TEST(PairingScriptedTest, AccountCreationTranslatesTheServersRefusalsAndWritesOnlyOnSuccess) {
  const struct {
    const char* what;
    bool frames_before_challenge;
    std::optional<Msg> answer;  // none: silence until the frame limit
    std::string failure;        // empty: created; "{device}" stands for the device id
  } cases[] = {
      {"a Challenge after other frames, then Authed", true, Msg{Msg::Authed{}}, ""},
      {"not_first", false, Msg{Msg::Err{"not_first", ""}},
       "账户标识冲突(生成的账户号撞上了已有账户,概率极低):重试一次即换新号"},
      {"auth_failed", false, Msg{Msg::Err{"auth_failed", ""}}, "服务器拒绝创建账户(账户可能被封禁,或服务端版本不符)"},
      {"device_id_taken", false, Msg{Msg::Err{"device_id_taken", ""}},
       "设备身份仍被之前的注册占用(多半是上次创号中断留下的孤儿):不要清库——把本机设备号 {device} "
       "报给运营者吊销后,在本空间原样重试"},
      {"another code", false, Msg{Msg::Err{"busy", "later"}}, human_err("busy", "later")},
      {"silence for 10 s", false, std::nullopt, std::string(kRecvTimeoutText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> asked;
    ScriptedServer server([&](ScriptConn& conn) {
      if (c.frames_before_challenge) {
        // Neither a Peer notice nor plain text is a Challenge; the client must pass over both and
        // still take the Challenge after them.
        conn.send(Msg{Msg::Peer{relay::testing::new_ulid(), true}});
        conn.send_text("hello");
      }
      conn.send(Msg{Msg::Challenge{quorvel::testing::script_nonce()}});
      // Reads directly because next_pair_msg would pass over RegisterFirst. Without a
      // RegisterFirst no answer is sent, and the case fails on its result.
      std::optional<ClientMsg> first = conn.recv(20s);
      if (first && std::holds_alternative<ClientMsg::RegisterFirst>(first->kind) && c.answer) conn.send(*c.answer);
      asked.set_value();
      // Keeps the connection open until the client leaves, so the case without an answer meets
      // silence and not a closed connection.
      conn.client_gone(20s);
    });
    JoiningSpace space;
    const auto before = sync_rows(space.runtime);
    auto created = std::async(std::launch::async, [&] {
      return finish(space.f.io, account::create_account_as(ServerDial{space.f.io.get_executor(), TimeSource(space.time),
                                                                      Timing{}, {}},
                                                           space.runtime->db, server.url(), space.never));
    });
    asked.get_future().wait_for(20s);
    if (!c.answer) {
      // The dial's timer, the Challenge's wait and the answer's.
      ASSERT_TRUE(eventually([&] { return space.time->waiting() >= 3; }));
      space.time->advance(10s);
    }
    ASSERT_EQ(created.wait_for(20s), std::future_status::ready);
    Result<std::string> result = created.get();
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(sync_rows(space.runtime).at("server_url"), server.url());
    } else {
      ASSERT_FALSE(result);
      std::string expected = c.failure;
      if (auto at = expected.find("{device}"); at != std::string::npos) {
        // 8 is the length of "{device}". The id is read from the rows before the attempt, so the
        // text must name the id the space already had.
        expected.replace(at, 8, before.at("device_id"));
      }
      EXPECT_EQ(result.error().message, expected);
      EXPECT_EQ(sync_rows(space.runtime), before);
    }
  }
}

TEST(PairingScriptedTest, AccountCreationEndsAtItsOverallLimitWhileFramesKeepComing) {
  std::promise<void> send_one;
  std::shared_future<void> go = send_one.get_future().share();
  ScriptedServer server([&](ScriptConn& conn) {
    // Frames, but never the Challenge.
    if (go.wait_for(20s) != std::future_status::ready) return;
    conn.send(Msg{Msg::Peer{relay::testing::new_ulid(), true}});
    conn.client_gone(20s);
  });
  JoiningSpace space;
  const auto before = sync_rows(space.runtime);
  Timing timing;
  // The two limits are set so that a frame at 9 s separates them: its new wait would last until 19
  // s, past the overall limit of 15 s.
  timing.auth_frame = 10s;
  timing.connect_overall = 15s;
  auto created = std::async(std::launch::async, [&] {
    return finish(space.f.io, account::create_account_as(ServerDial{space.f.io.get_executor(), TimeSource(space.time),
                                                                    timing, {}},
                                                         space.runtime->db, server.url(), space.never));
  });
  // The dial's timer and the first frame wait.
  ASSERT_TRUE(eventually([&] { return space.time->waiting() >= 2; }));
  space.time->advance(9s);
  send_one.set_value();
  // The frame came and the next wait began.
  ASSERT_TRUE(eventually([&] { return space.time->waiting() >= 3; }));
  // 9 s and 6 s reach the overall limit with 4 s of the frame wait left. Both limits give the same
  // text, so the moment of the end is what proves which one acted.
  space.time->advance(6s);
  ASSERT_EQ(created.wait_for(20s), std::future_status::ready);
  Result<std::string> result = created.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kRecvTimeoutText);
  EXPECT_EQ(sync_rows(space.runtime), before);
}

}  // namespace
}  // namespace quorvel::sync::transport
