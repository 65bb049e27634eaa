// The session's roster scheduling, its device administration request and
// the checks of the control requests, as pure state in virtual time: each
// instant is a number of seconds after a fixed start.
#include "sync/transport/common/roster_sched.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/transport/session/control_gates.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync_proto/signed_payloads.h"

namespace quorvel::sync::transport::roster {

// GoogleTest finds this by argument-dependent lookup, hence its place outside the unnamed
// namespace; a failed comparison then prints both fields in readable form.
void PrintTo(const Started& started, std::ostream* os) {
  *os << "{send " << started.send << ", id " << started.id << "}";
}

namespace {

using namespace std::chrono_literals;
using sync_proto::DeviceAction;
using sync_proto::RosterEntry;
using Roster = sync_proto::ServerMsg::Roster;

// Well above zero, so that at(-10), which a case below uses, is still a later instant than a
// default-constructed one.
const SteadyTime kStart(10h);
SteadyTime at(int seconds) { return kStart + std::chrono::seconds(seconds); }

// What reached the commands, in order: "tag: ok", "tag: <text>" or "tag:
// dropped" for a reply destroyed unanswered.
struct Log {
  std::vector<std::string> lines;

  // The callback may be copied; its copies share one Held. "dropped" is therefore logged when the
  // last copy goes without any of them having been called. The Log must outlive them, as Held
  // keeps a plain pointer to it.
  Answer answer(std::string tag) {
    struct Held {
      Log* log = nullptr;
      std::string tag;
      bool answered = false;
      ~Held() {
        if (!answered) log->lines.push_back(tag + ": dropped");
      }
    };
    auto held = std::make_shared<Held>();
    held->log = this;
    held->tag = std::move(tag);
    // Logs each call and doesn't guard against a second one, so a reply answered twice shows up as
    // an extra line.
    return [held](Status result) {
      held->answered = true;
      held->log->lines.push_back(held->tag + ": " + (result.ok() ? "ok" : result.error().message));
    };
  }
};

// D0 is the one admin; a count of 0 gives an empty roster.
std::vector<RosterEntry> devices(int count) {
  std::vector<RosterEntry> out;
  for (int i = 0; i < count; ++i) out.push_back({"D" + std::to_string(i), i == 0});
  return out;
}

// A session's scheduler with the product's durations (300 s, 8 s), the
// rosters it applied (by length) and the answers its pages got.
struct Session {
  Log log;  // outlives the replies the scheduler holds
  RosterSched sched{300s, 8s};
  std::vector<size_t> applied;

  // Returns what on_roster returns: the text of a refusal, or nothing, also for a roster that was
  // too old to apply. Whether it was applied shows in `applied`, which grows only when the
  // scheduler calls back.
  std::optional<std::string> roster(std::optional<uint64_t> request, uint64_t revision, int count) {
    return sched.on_roster(
        Roster{request, revision, devices(count)},
        [&](const std::vector<RosterEntry>& list) { applied.push_back(list.size()); });
  }
  // Ticks at `from`, `from` + 30 s, ...: the tick that sent a request, or
  // 0 for none.
  int ticks_until_request(int from, int most) {
    for (int i = 1; i <= most; ++i) {
      // Stops at the tick that sends, so the caller knows the instant of the request: with `from`
      // 1200 and a result of 10 it is 1200 + 9 * 30 = 1470 s.
      if (sched.on_tick(at(from + 30 * (i - 1))).send) return i;
    }
    return 0;
  }
};

TEST(RosterSchedTest, TicksAskOnlyOnceTheServerReadsRosters) {
  Session s;
  // Forty ticks are four times the ten after which a capable session asks, and still none of them
  // sends.
  EXPECT_EQ(s.ticks_until_request(0, 40), 0);
  EXPECT_EQ(roster_cap_gate(s.sched).error().message, kNotCapableText);

  // The first Roster, pushed without a request.
  EXPECT_EQ(s.roster(std::nullopt, 1, 2), std::nullopt);
  EXPECT_TRUE(roster_cap_gate(s.sched).ok());
  EXPECT_EQ(s.applied, (std::vector<size_t>{2}));

  // Every 10th tick without a pending request...
  EXPECT_EQ(s.ticks_until_request(1200, 40), 10);
  // Request ids start at 0, so 0 is a real id and can't stand for "no request".
  EXPECT_EQ(s.sched.fetch_id, 0u);
  s.roster(0, 1, 2);
  EXPECT_EQ(s.ticks_until_request(1500, 40), 10);
  // The tenth tick from 1500 s falls at 1770 s, which makes 2070 s the deadline of request 1.
  EXPECT_EQ(s.sched.fetch_id, 1u);
  // ... and, with one unanswered, the first tick at or after its 300 s.
  EXPECT_FALSE(s.sched.on_tick(at(1770 + 299)).send);
  // This is only the second tick since request 1, so it is the deadline that triggers it and not
  // the count of ten. The unanswered request gets a successor with a new id.
  EXPECT_EQ(s.sched.on_tick(at(1770 + 300)), (Started{true, 2}));
}

TEST(RosterSchedTest, APageRefreshJoinsARequestWithMoreThanEightSecondsLeft) {
  struct Case {
    const char* what;
    std::optional<int> tick_request_at;  // a tick-driven request (id 0) sent then
    int refresh_at;
    // `send` false with id 0 means that the page waits for the request already under way.
    Started started;
  } cases[] = {
      {"no request pending", std::nullopt, 100, {true, 0}},
      {"3 s after a tick request: joined", 0, 3, {false, 0}},
      {"291 s after: 9 s left, joined", 0, 291, {false, 0}},
      {"292 s after: exactly 8 s left, a new request", 0, 292, {true, 1}},
      {"295 s after: a new request", 0, 295, {true, 1}},
      {"after its deadline: a new request", 0, 400, {true, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.roster(std::nullopt, 1, 1);
    if (c.tick_request_at) {
      // Nine ticks at one and the same instant: the tenth, below, sends because ticks are counted,
      // not because time has passed.
      for (int i = 0; i < 9; ++i) s.sched.on_tick(at(*c.tick_request_at - 10));
      ASSERT_EQ(s.sched.on_tick(at(*c.tick_request_at)), (Started{true, 0}));
    }
    EXPECT_EQ(s.sched.on_ui_request(at(c.refresh_at), s.log.answer("page")), c.started);
    // The page's own 8 s run from the refresh, also when it joins. Joining at 291 s gives 299 s,
    // before the request's 300 s; at 292 s both would end together, so a new request is sent.
    EXPECT_EQ(s.sched.waiter_deadline, at(c.refresh_at + 8));
    // The answer to the other request, when there is one, is not the
    // page's.
    if (c.started.id != 0) s.roster(0, 2, 2);
    EXPECT_TRUE(s.log.lines.empty());
    s.roster(c.started.id, 3, 3);
    EXPECT_EQ(s.log.lines, (std::vector<std::string>{"page: ok"}));
    // The answer ends the request as well as the wait, whether the page had joined it or started
    // it.
    EXPECT_FALSE(s.sched.fetch_deadline.has_value());
  }
}

TEST(RosterSchedTest, AnswersOfARefresh) {
  const std::vector<RosterEntry> nine = devices(3);
  struct Case {
    const char* what;
    // Runs on a session that has applied revision 9 with three devices and has one page waiting,
    // so a kept length of 3 means that nothing was applied since.
    void (*after_refresh)(Session&);  // the refresh was request 0, at 0 s
    std::vector<std::string> answers;
    size_t roster_kept;  // the length of the roster applied last
  } cases[] = {
      {"a roster older than the last one answers but is not applied",
       [](Session& s) { EXPECT_EQ(s.roster(0, 7, 5), std::nullopt); },
       {"page: ok"},
       3},
      {"a roster of the same revision is applied",
       [](Session& s) { s.roster(0, 9, 5); },
       {"page: ok"},
       5},
      {"an unasked roster is applied and answers nobody",
       [](Session& s) { s.roster(std::nullopt, 10, 5); },
       {},
       5},
      {"a RosterNack of the request",
       [](Session& s) {
         s.sched.on_nack(0, "服务器繁忙,稍后再试");
         // The refusal also frees the request, so the next one needn't wait for its 300 s to pass.
         EXPECT_FALSE(s.sched.fetch_deadline.has_value());
       },
       {"page: 服务器繁忙,稍后再试"},
       3},
      {"a RosterNack of another request", [](Session& s) { s.sched.on_nack(5, "x"); }, {}, 3},
      {"no roster within 8 s",
       [](Session& s) {
         s.sched.on_ui_deadline();
         // The page stops waiting, but the request stays open: the roster below is still applied
         // and adds no second answer.
         EXPECT_FALSE(s.sched.waiter_deadline.has_value());
         s.roster(0, 10, 4);  // too late for the page
       },
       {"page: 获取设备名单超时,请重试"},
       4},
      {"a second refresh replaces the waiter",
       [](Session& s) { s.sched.on_ui_request(at(1), s.log.answer("second")); },
       {"page: dropped"},
       3},
      {"the session ends",
       [](Session& s) {
         s.sched.end_session();
         // Back to the state before the first Roster: the next session must be sent one before it
         // asks, and its ids start at 0 again. The configured duration stays.
         EXPECT_FALSE(s.sched.capable);
         EXPECT_EQ(s.sched.next_id, 0u);
         EXPECT_EQ(s.sched.revision, std::nullopt);
         EXPECT_EQ(s.sched.snapshot(), std::nullopt);
         EXPECT_EQ(s.sched.fetch_ttl, 300s);
       },
       {"page: 连接断开,未能取得设备名单"},
       3},
      {"a roster over 1,024 devices is refused, and its waiter learns why",
       [](Session& s) {
         EXPECT_EQ(s.roster(0, 12, 1025), "服务器发来的设备名单过长(1025 台),未采用");
         // A refused roster must not raise the revision: at 12, a valid roster of revision 10 or
         // 11 would afterwards count as old.
         EXPECT_EQ(s.sched.revision, 9u);
       },
       {"page: 服务器发来的设备名单过长(1025 台),未采用"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.roster(std::nullopt, 9, 3);
    ASSERT_EQ(s.sched.on_ui_request(at(0), s.log.answer("page")), (Started{true, 0}));
    c.after_refresh(s);
    // Compared while the session still lives, so a reply it holds has logged nothing yet. That is
    // why the second refresh doesn't appear in its case, and why an unanswered page gives an empty
    // list.
    EXPECT_EQ(s.log.lines, c.answers);
    // The ended session has no snapshot to dereference, so its case skips both length checks.
    if (s.sched.capable) {
      EXPECT_EQ(s.applied.back(), c.roster_kept);
      EXPECT_EQ(s.sched.snapshot()->size(), c.roster_kept);
    }
  }
  // A roster of 1,024 devices is applied.
  Session s;
  // The limit is inclusive: 1,024 is applied here, while 1,025 was refused above.
  s.roster(std::nullopt, 1, 1024);
  EXPECT_EQ(s.applied, (std::vector<size_t>{1024}));
}

TEST(AdminFlowTest, ASettledRequestIsAnsweredOnce) {
  const std::string target = "01HDEV00000000000000000001";
  struct Case {
    const char* what;
    void (*settle)(std::optional<AdminFlow>&, const std::string&);
    std::vector<std::string> answers;
  } cases[] = {
      {"its DeviceAdminOk",
       [](std::optional<AdminFlow>& a, const std::string& t) {
         on_admin_ok(a, {t, DeviceAction::GrantAdmin});
       },
       {"admin: ok"}},
      {"an Ok for another action or device",
       [](std::optional<AdminFlow>& a, const std::string& t) {
         // The first Ok has the right device and the wrong action, the second the reverse; both
         // must match before the request is settled.
         on_admin_ok(a, {t, DeviceAction::Remove});
         on_admin_ok(a, {"01HDEV00000000000000000002", DeviceAction::GrantAdmin});
       },
       {}},
      {"the deadline",
       [](std::optional<AdminFlow>& a, const std::string&) {
         // The test settles the request itself, as no timer runs here; the flow's deadline of 15 s
         // plays no part.
         settle_admin(a, fail(std::string(kAdminTimeoutText)));
       },
       {"admin: 服务器未在预期时间内回执,请稍后重试"}},
      {"the session's end",
       [](std::optional<AdminFlow>& a, const std::string&) {
         settle_admin(a, fail(std::string(kAdminDisconnectText)));
       },
       {"admin: 连接断开,未能确认是否已生效"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the flow, so that it is still there when the flow's reply is destroyed.
    Log log;
    std::optional<AdminFlow> admin =
        AdminFlow{target, DeviceAction::GrantAdmin, log.answer("admin"), at(15)};
    c.settle(admin, target);
    EXPECT_EQ(log.lines, c.answers);
    // A settled flow is emptied, which is what makes a second answer impossible.
    EXPECT_EQ(admin.has_value(), c.answers.empty());
    // Nothing is answered twice.
    settle_admin(admin, fail("later"));
    // Destroys a reply that might still be held, so that an unanswered one would log "dropped"
    // before the count below.
    admin.reset();
    // One line in each case: the settled flows ignored "later", and the one still open was
    // answered by it.
    EXPECT_EQ(log.lines.size(), 1u);
  }
}

TEST(AdminFlowTest, TheServerErrsThatRefuseARequest) {
  // Codes are matched exactly, case included: "busy" settles the request and "Busy" doesn't.
  const struct Case {
    const char* code;
    bool settles;
  } cases[] = {
      {"bad_request", true}, {"unknown_device", true}, {"internal", true},  {"auth_failed", true},
      {"busy", true},        {"not_admin", false},     {"bad_slot", false}, {"Busy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Log log;
    std::optional<AdminFlow> admin =
        AdminFlow{"01HDEV00000000000000000001", DeviceAction::Remove, log.answer("a"), {}};
    // The result says whether the error was taken as the answer to this request; when it is false
    // the request goes on waiting.
    EXPECT_EQ(settle_admin_by_err(admin, c.code, "text"), c.settles);
    EXPECT_EQ(admin.has_value(), !c.settles);
    EXPECT_EQ(log.lines,
              c.settles ? std::vector<std::string>{"a: text"} : std::vector<std::string>{});
    std::optional<AdminFlow> none;
    // With no request open even a code that would settle one returns false.
    EXPECT_FALSE(settle_admin_by_err(none, c.code, "text"));
  }
}

TEST(ControlGatesTest, RefusalsInTheirOrder) {
  const std::string canonical = "01HDEV00000000000000000001";
  // The same id in lower case, so it fails by its spelling alone.
  const std::string lower = "01hdev00000000000000000001";
  struct Case {
    const char* what;
    // `engine` false stands for an initial sync that is still pending. It blocks pairing, but
    // neither device administration nor a refresh.
    bool engine, pairing, capable, admin_waits, page_waits;
    // The expected refusals, where no value means allowed. The lower-case id shows the order: its
    // own text appears only when the session is capable and nothing is open, since the other
    // checks come first. A running pairing is named before a waiting admin request, and pairing
    // doesn't need the first Roster.
    std::optional<std::string_view> pair, admin_canonical, admin_lower, refresh;
  } cases[] = {
      {"nothing open", true, false, true, false, false, std::nullopt, std::nullopt,
       kBadDeviceIdText, std::nullopt},
      {"before the first Roster", true, false, false, false, false, std::nullopt, kNotCapableText,
       kNotCapableText, kNotCapableText},
      {"initial sync pending", false, false, true, false, false, kInitialSyncPairText, std::nullopt,
       kBadDeviceIdText, std::nullopt},
      {"a pairing runs", true, true, true, false, false, kPairRunsText, kBusyText, kBusyText,
       kBusyText},
      {"a pairing runs and an admin request waits", true, true, true, true, false, kPairRunsText,
       kBusyText, kBusyText, kBusyText},
      {"an admin request waits", true, false, true, true, false, kBusyText, kBusyText, kBusyText,
       kBusyText},
      {"a page waits for the roster", true, false, true, false, true, kBusyText, kBusyText,
       kBusyText, kBusyText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must outlive the scheduler and the flow, whose unanswered replies write "dropped" to it when
    // the loop body ends.
    Log log;
    RosterSched sched{300s, 8s};
    // Set directly, so the gates are tested without a Roster having been taken in.
    sched.capable = c.capable;
    if (c.page_waits) sched.on_ui_request(at(0), log.answer("page"));
    std::optional<AdminFlow> admin;
    if (c.admin_waits) admin = AdminFlow{canonical, DeviceAction::Remove, log.answer("admin"), {}};
    const SessionFlows flows{c.engine, c.pairing, sched, admin};
    EXPECT_EQ(pair_start_refusal(flows), c.pair);
    EXPECT_EQ(device_admin_refusal(flows, canonical), c.admin_canonical);
    EXPECT_EQ(device_admin_refusal(flows, lower), c.admin_lower);
    EXPECT_EQ(roster_refresh_refusal(flows), c.refresh);
  }
}

TEST(ControlGatesTest, TheDeviceAdminIsSignedOverTheSessionNonce) {
  std::array<unsigned char, 32> seed{};
  // A fixed seed gives the same key pair in each run, and pubkey_of derives the matching public
  // key from it below.
  seed.fill(7);
  const std::vector<uint8_t> nonce = {1, 2, 3, 4};
  const auto msg = device_admin_msg(nonce, "ACC", "DEV", seed, "TARGET", DeviceAction::RevokeAdmin);
  const auto* admin = std::get_if<sync_proto::ClientMsg::DeviceAdmin>(&msg.kind);
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->account, "ACC");
  EXPECT_EQ(admin->target, "TARGET");
  EXPECT_EQ(admin->action, DeviceAction::RevokeAdmin);
  // Checked with ASSERT because the verification below reads 64 bytes, the length of an Ed25519
  // signature, through a bare pointer.
  ASSERT_EQ(admin->sig.size(), 64u);
  const auto key = pubkey_of(seed);
  // The second nonce differs in its last byte only. The signature must fail for it, so a signature
  // made in one session doesn't hold in another with a different nonce.
  for (const auto& signed_nonce : {nonce, std::vector<uint8_t>{1, 2, 3, 5}}) {
    const auto payload = sync_proto::device_admin_sig_payload(signed_nonce, "ACC", "DEV", "TARGET",
                                                              DeviceAction::RevokeAdmin);
    // libsodium returns 0 for a valid signature, so the comparison expects success with the
    // session's nonce and failure with the other.
    EXPECT_EQ(crypto_sign_verify_detached(admin->sig.data(), payload.data(), payload.size(),
                                          key.data()) == 0,
              signed_nonce == nonce);
  }
}

}  // namespace
}  // namespace quorvel::sync::transport::roster
