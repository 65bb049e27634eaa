// The LAN admission table on virtual time, without sockets: the limits
// (tokens, in flight, per address) and when a token comes back, seats and
// their epochs, revocation, abort handles and the roster's cuts, Intro
// resolution across seats. The listener's bind is a fake that counts.
#include "sync/lan_net/lan_admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sync/lan/handshake.h"
#include "sync/lan_net/inbound_path.h"
#include "sync/transport/common/device_pubkey.h"
#include "support/test_keys.h"

namespace quorvel::sync::lan_net {
namespace {

using namespace std::chrono_literals;
using testing::key_of;

constexpr std::string_view kAccount = "01HACC0000000000000000000A";
constexpr std::string_view kListener = "01HLIST000000000000000000L";
constexpr std::string_view kDialer = "01HDIAL000000000000000000D";

// Copies between two 32-byte array types, since the key helpers and the LAN code each use their
// own.
lan::Bytes32 key_bytes(const std::array<unsigned char, 32>& key) {
  lan::Bytes32 out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

lan::Ipv4 ip(uint8_t last) { return lan::Ipv4{10, 0, 0, last}; }

// An admission on a clock the test moves, with a listener start that
// counts its calls and can be told to fail.
struct AdmissionFixture {
  Instant now = Instant(1h);
  int starts = 0;
  bool bind_fails = false;
  // Both callbacks capture the fixture by address, so a fixture must not be copied or moved. The
  // members they read are declared before the admission and so outlive it on destruction.
  std::shared_ptr<LanAdmission> admission = LanAdmission::create(
      [this](std::weak_ptr<LanAdmission>) -> Result<ListenerStarted> {
        // Counted before the failure check, so starts includes the failed binds.
        ++starts;
        if (bind_fails) return fail("局域网监听绑不上(0.0.0.0:24618:in use;临时端口:in use)");
        return ListenerStarted{24618, TaskHandle{}};
      },
      [this] { return now; });

  // The defaults fit SeatIntro: account key 0xA0, and device key 0x30, whose public half the
  // dialer is given. Each call makes a new adopt queue, so two otherwise equal requests can be
  // told apart by it.
  SeatRequest seat(std::string space, uint64_t generation = 1, unsigned char device_key = 0x30) const {
    SeatRequest r;
    r.space_id = std::move(space);
    r.account_id = std::string(kAccount);
    r.device_id = std::string(kListener);
    r.generation = generation;
    r.k_acc = key_bytes(key_of(0xA0));
    r.device_key = key_bytes(key_of(device_key));
    r.adopt_tx = std::make_shared<transport::AdoptQueue>();
    return r;
  }
};

// An Intro for the seat of kAccount with the account key of `k_acc`.
struct SeatIntro {
  // The dialer signs with device key 0x10, which is why the tests pass the public half of 0x10 as
  // the peer's known key. Another k_acc gives an Intro whose MAC does not fit the default seat.
  explicit SeatIntro(unsigned char k_acc = 0xA0)
      : started(lan::LanDialer::start(kAccount, key_of(k_acc), key_of(0x10), kDialer, kListener,
                                      transport::pubkey_of(key_of(0x30)))) {}
  lan::LanDialer::Started started;
  IntroRef ref() const {
    const auto& i = std::get<lan::LanWire::Intro>(started.intro.body);
    return IntroRef{i.from, i.nonce_d, i.mac};
  }
};

// A handle whose abort the test counts.
struct CountedTask {
  // Shared with the cancel callback, so the count stays valid wherever copies of the handle end
  // up.
  std::shared_ptr<int> aborted = std::make_shared<int>(0);
  TaskHandle handle;
  CountedTask() {
    handle.set_cancel([count = aborted] { ++*count; });
  }
};

TEST(LanAdmissionLimits, TokensInFlightAndPerAddress) {
  {
    SCOPED_TRACE("eleven addresses at one instant: eight in flight, then tokens come back");
    AdmissionFixture f;
    std::vector<uint64_t> ids;
    // The ninth to eleventh attempts fail on the limit of eight in flight although tokens are
    // left. Refused attempts cost nothing: 10 - 8 leaves 2.0, not less.
    for (uint8_t i = 1; i <= 11; ++i) {
      if (auto id = f.admission->admit_conn(ip(i))) ids.push_back(*id);
    }
    ASSERT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_DOUBLE_EQ(f.admission->counts_for_tests().tokens, 2.0);
    // Ids are handed out from 1 and the first eight addresses got them in order, so the id is also
    // the last byte of the address. Passing false gives the token back.
    for (uint64_t id : ids) f.admission->release(id, ip(static_cast<uint8_t>(id)), false);
    const auto counts = f.admission->counts_for_tests();
    // The clock has not moved, so the full ten come from the releases and not from refilling over
    // time.
    EXPECT_DOUBLE_EQ(counts.tokens, 10.0);
    EXPECT_EQ(counts.inflight, 0u);
    EXPECT_EQ(counts.addresses, 0u);
  }
  {
    SCOPED_TRACE("three from one address: the third refused until one ends");
    AdmissionFixture f;
    auto a = f.admission->admit_conn(ip(1));
    auto b = f.admission->admit_conn(ip(1));
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(f.admission->admit_conn(ip(1)));
    EXPECT_TRUE(f.admission->admit_conn(ip(2)));
    // Released with a penalty, which keeps the token spent but still frees the address's place.
    // Seven of the ten tokens were left at the refusal, so the limit of two per address was the
    // cause.
    f.admission->release(*a, ip(1), true);
    EXPECT_TRUE(f.admission->admit_conn(ip(1)));
  }
  struct Case {
    const char* what;
    std::chrono::milliseconds after_tenth;
    bool admitted;
  } cases[] = {
      {"ten penalized, the eleventh 50 ms later holds half a token", 50ms, false},
      {"99 ms later still short of one", 99ms, false},
      {"100 ms later one token has come", 100ms, true},
      {"one second later ten again", 1000ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdmissionFixture f;
    // Ten addresses, each released at once with a penalty, use up the tokens without touching the
    // other two limits.
    for (uint8_t i = 1; i <= 10; ++i) {
      auto id = f.admission->admit_conn(ip(i));
      ASSERT_TRUE(id);
      f.admission->release(*id, ip(i), true);
    }
    // One token returns every 100 ms. After 50 ms there is 0.5 and after 99 ms 0.99, and a
    // connection needs a whole one.
    f.now += c.after_tenth;
    EXPECT_EQ(f.admission->admit_conn(ip(20)).has_value(), c.admitted);
  }
}

TEST(LanAdmissionSeats, RegisterRefreshEpochsAndRevocation) {
  {
    SCOPED_TRACE("the listener is bound once; every seat gets its port");
    AdmissionFixture f;
    EXPECT_EQ(f.admission->register_seat(f.seat("main")).value(), 24618);
    EXPECT_EQ(f.admission->register_seat(f.seat("01HSPACE00000000000000000S")).value(), 24618);
    EXPECT_EQ(f.starts, 1);
  }
  {
    SCOPED_TRACE("a failed bind records no seat, and the next register binds again");
    AdmissionFixture f;
    f.bind_fails = true;
    auto failed = f.admission->register_seat(f.seat("main"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "局域网监听绑不上(0.0.0.0:24618:in use;临时端口:in use)");
    // The bind comes before the seat is recorded, so a failed start leaves nothing to undo.
    EXPECT_EQ(f.admission->counts_for_tests().seats, 0u);
    f.bind_fails = false;
    EXPECT_TRUE(f.admission->register_seat(f.seat("main")));
    EXPECT_EQ(f.starts, 2);
  }
  {
    SCOPED_TRACE("the same request twice: same epoch, nothing aborted, the new handles kept");
    AdmissionFixture f;
    ASSERT_TRUE(f.admission->register_seat(f.seat("main")));
    CountedTask task;
    SeatIntro intro;
    auto id = *f.admission->admit_conn(ip(1));
    f.admission->set_abort(id, task.handle);
    auto bound = f.admission->bind_task(id, intro.ref());
    ASSERT_TRUE(bound);
    SeatRequest again = f.seat("main");
    // Keeps a second reference to the new queue before the request is moved away, to recognise it
    // after the refresh.
    auto queue = again.adopt_tx;
    ASSERT_TRUE(f.admission->register_seat(std::move(again)));
    EXPECT_EQ(f.admission->epoch_for_tests("main"), 1u);
    EXPECT_EQ(*task.aborted, 0);
    EXPECT_TRUE(f.admission->epoch_current(*bound));
    // Binding the connection again returns the queue of the second request. The refresh swapped
    // the handles in place while the epoch, and with it the earlier binding, stayed valid.
    EXPECT_EQ(f.admission->bind_task(id, intro.ref())->adopt_tx, queue);
  }
  {
    SCOPED_TRACE("same generation, another device key: new epoch, bound connections aborted, cache fresh");
    AdmissionFixture f;
    ASSERT_TRUE(f.admission->register_seat(f.seat("main")));
    SeatIntro intro;
    auto id = *f.admission->admit_conn(ip(1));
    CountedTask task;
    f.admission->set_abort(id, task.handle);
    auto bound = f.admission->bind_task(id, intro.ref());
    // accept answers in two layers: the outer value is missing when the binding's epoch is no
    // longer current, and the inner result tells how the handshake step went.
    ASSERT_TRUE(f.admission->accept(*bound, intro.ref(), PeerFacts{key_bytes(transport::pubkey_of(key_of(0x10))), false})
                    .value()
                    .ok());
    // A changed key under the same generation counts as a new seat: the epoch goes from 1 to 2 and
    // connections bound under the old key are cut.
    ASSERT_TRUE(f.admission->register_seat(f.seat("main", 1, 0x31)));
    EXPECT_EQ(f.admission->epoch_for_tests("main"), 2u);
    EXPECT_EQ(*task.aborted, 1);
    EXPECT_FALSE(f.admission->epoch_current(*bound));
    EXPECT_FALSE(f.admission->accept(*bound, intro.ref(), PeerFacts{}).has_value()) << "stale";
    // The SeatIntro seen under epoch 1 is not a replay under epoch 2.
    auto rebound = f.admission->bind_task(id, intro.ref());
    // The old Intro still resolves, because its MAC covers the account, the two ids and the nonce
    // but not the device key. It passes here only if the new epoch starts with an empty replay
    // cache.
    auto step = f.admission->accept(*rebound, intro.ref(), PeerFacts{key_bytes(transport::pubkey_of(key_of(0x10))), false});
    ASSERT_TRUE(step.has_value());
    EXPECT_TRUE(step->ok());
  }
  {
    SCOPED_TRACE("deregister by an older generation leaves the seat; revoke raises the floor");
    AdmissionFixture f;
    ASSERT_TRUE(f.admission->register_seat(f.seat("main", 5)));
    // A late shutdown of generation 4 must not remove the seat that generation 5 has registered
    // since.
    f.admission->deregister("main", 4);
    EXPECT_EQ(f.admission->counts_for_tests().seats, 1u);
    f.admission->revoke("main", 5);
    EXPECT_EQ(f.admission->counts_for_tests().seats, 0u);
    // After revoke("main", 5) each generation up to and including 5 is refused, so a runtime that
    // is stopping cannot bring its seat back. Generation 6 is the first to pass.
    for (uint64_t generation : {4u, 5u}) {
      auto refused = f.admission->register_seat(f.seat("main", generation));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, "本 runtime 的局域网席位已撤销(空间正在停机或重置)");
    }
    EXPECT_TRUE(f.admission->register_seat(f.seat("main", 6)));
  }
}

TEST(LanAdmissionAborts, WhichConnectionsAreCutAndWhoKeepsTheToken) {
  {
    SCOPED_TRACE("deregister aborts bound tasks, not one still waiting for its SeatIntro; tokens come back");
    AdmissionFixture f;
    ASSERT_TRUE(f.admission->register_seat(f.seat("main", 3)));
    SeatIntro intro;
    CountedTask bound_task, waiting_task;
    auto bound_id = *f.admission->admit_conn(ip(1));
    auto waiting_id = *f.admission->admit_conn(ip(2));
    f.admission->set_abort(bound_id, bound_task.handle);
    f.admission->set_abort(waiting_id, waiting_task.handle);
    ASSERT_TRUE(f.admission->bind_task(bound_id, intro.ref()));
    f.admission->deregister("main", 3);
    EXPECT_EQ(*bound_task.aborted, 1);
    // A connection without a bound Intro belongs to no seat yet, so the end of one seat is no
    // reason to cut it.
    EXPECT_EQ(*waiting_task.aborted, 0);
    f.admission->release(bound_id, ip(1), false);  // an aborted task never penalizes
    // Two admissions took the tokens from 10 to 8, and the release of the aborted one brings them
    // to 9. The waiting connection still holds its own.
    EXPECT_DOUBLE_EQ(f.admission->counts_for_tests().tokens, 9.0);
  }
  {
    SCOPED_TRACE("drop_entry with another generation changes nothing");
    AdmissionFixture f;
    ASSERT_TRUE(f.admission->register_seat(f.seat("main", 3)));
    // Built by hand to call drop_entry directly and see what it returns and marks, without the
    // admission object around it.
    Table table;
    SpaceEntry entry;
    entry.generation = 3;
    table.spaces.emplace("main", entry);
    Inflight record;
    record.bound_to = std::make_pair("main", std::string(kDialer));
    record.abort = TaskHandle{};
    table.inflight.emplace(1, record);
    EXPECT_TRUE(drop_entry(table, "main", 2).empty());
    EXPECT_EQ(table.spaces.size(), 1u);
    EXPECT_FALSE(table.inflight.at(1).doomed);
    // The matching generation returns the abort handles for the caller to fire. The in-flight
    // record stays in the table, marked doomed, until its own release.
    EXPECT_EQ(drop_entry(table, "main", 3).size(), 1u);
    EXPECT_TRUE(table.inflight.at(1).doomed);
  }
  {
    SCOPED_TRACE("set_abort after the task ended drops the handle; after the seat went, aborts at once");
    AdmissionFixture f;
    ASSERT_TRUE(f.admission->register_seat(f.seat("main")));
    CountedTask ended, doomed;
    auto ended_id = *f.admission->admit_conn(ip(1));
    f.admission->release(ended_id, ip(1), false);
    // The record went with the release, so there is nothing to attach the handle to, and firing it
    // would abort a task that has already ended.
    f.admission->set_abort(ended_id, ended.handle);
    EXPECT_EQ(*ended.aborted, 0);
    SeatIntro intro;
    auto doomed_id = *f.admission->admit_conn(ip(2));
    // Bound before its abort handle is known. The deregistration can then only mark the record,
    // and set_abort has to honour the mark when the handle arrives.
    ASSERT_TRUE(f.admission->bind_task(doomed_id, intro.ref()));
    f.admission->deregister("main", 1);
    EXPECT_EQ(*doomed.aborted, 0);
    f.admission->set_abort(doomed_id, doomed.handle);
    EXPECT_EQ(*doomed.aborted, 1);
  }
  {
    SCOPED_TRACE("apply_denied cuts only this space's bound connection of the peer, and keeps its token");
    AdmissionFixture f;
    SeatRequest other = f.seat("01HOTHER00000000000000000O");
    // Another account key, so that each Intro validates against one seat only; with equal keys
    // both would match and neither connection would be bound.
    other.k_acc = key_bytes(key_of(0xB0));
    ASSERT_TRUE(f.admission->register_seat(f.seat("main")));
    ASSERT_TRUE(f.admission->register_seat(std::move(other)));
    SeatIntro here, there(0xB0);
    CountedTask cut, other_space, unbound;
    auto cut_id = *f.admission->admit_conn(ip(1));
    auto other_id = *f.admission->admit_conn(ip(2));
    auto unbound_id = *f.admission->admit_conn(ip(3));
    f.admission->set_abort(cut_id, cut.handle);
    f.admission->set_abort(other_id, other_space.handle);
    f.admission->set_abort(unbound_id, unbound.handle);
    ASSERT_EQ(f.admission->bind_task(cut_id, here.ref())->space_id, "main");
    ASSERT_EQ(f.admission->bind_task(other_id, there.ref())->space_id, "01HOTHER00000000000000000O");
    // From everyone allowed (nullopt) to nobody allowed (the empty set), so every device counts as
    // newly denied. What is spared below is spared because of its space or because it is not
    // bound.
    lan::NewlyDenied denied{std::nullopt, lan::DeviceSet{}};
    f.admission->apply_denied("main", denied);
    EXPECT_EQ(*cut.aborted, 1);
    EXPECT_EQ(*other_space.aborted, 0);
    EXPECT_EQ(*unbound.aborted, 0);
    const double before = f.admission->counts_for_tests().tokens;
    f.admission->release(cut_id, ip(1), false);
    // Unlike the release after a deregistration, this one returns no token although it passes
    // false: a connection cut by the roster keeps its token spent.
    EXPECT_DOUBLE_EQ(f.admission->counts_for_tests().tokens, before);
  }
}

TEST(LanAdmissionIntros, ResolutionAcrossSeats) {
  {
    SCOPED_TRACE("two seats whose keys both validate one Intro: nothing bound");
    AdmissionFixture f;
    ASSERT_TRUE(f.admission->register_seat(f.seat("main")));
    ASSERT_TRUE(f.admission->register_seat(f.seat("01HSPACE00000000000000000S")));
    SeatIntro intro;
    auto id = *f.admission->admit_conn(ip(1));
    // Both seats share the account key, account and device id, so the MAC fits both. Neither is
    // preferred; an ambiguous Intro is refused.
    EXPECT_FALSE(f.admission->bind_task(id, intro.ref()));
  }
  {
    SCOPED_TRACE("a bad MAC binds nothing");
    AdmissionFixture f;
    ASSERT_TRUE(f.admission->register_seat(f.seat("main")));
    SeatIntro intro(0xEE);
    EXPECT_FALSE(f.admission->bind_task(*f.admission->admit_conn(ip(1)), intro.ref()));
  }
  {
    SCOPED_TRACE("a ULID space is listed before main, whatever the order of registration");
    std::map<std::string, SpaceEntry, std::less<>> spaces;
    spaces.emplace("main", SpaceEntry{});
    spaces.emplace("01HSPACE00000000000000000S", SpaceEntry{});
    const auto admits = admit_entries(spaces);
    // The order comes from the map's sorted keys, where '0' stands before 'm', and not from the
    // order of insertion.
    ASSERT_EQ(admits.size(), 2u);
    EXPECT_EQ(admits[0].space_id, "01HSPACE00000000000000000S");
    EXPECT_EQ(admits[1].space_id, "main");
  }
}

TEST(LanInboundPath, OnlyAPrivateLocalSubnetFromInsideIt) {
  const std::vector<lan::LocalSubnet> subnets = {
      {lan::Ipv4{10, 7, 0, 1}, 24}, {lan::Ipv4{100, 64, 3, 9}, 10}, {lan::Ipv4{203, 0, 113, 5}, 24}};
  struct Case {
    const char* what;
    lan::Ipv4 local, source;
    bool loopback_setting;
    bool served;
  } cases[] = {
      {"the LAN address from a neighbour", {10, 7, 0, 1}, {10, 7, 0, 20}, false, true},
      {"the LAN address from another private subnet", {10, 7, 0, 1}, {10, 7, 1, 20}, false, false},
      {"the LAN address from a public address", {10, 7, 0, 1}, {8, 8, 8, 8}, false, false},
      {"a VPN (CGNAT) address", {100, 64, 3, 9}, {100, 64, 3, 10}, false, false},
      {"a public address of this machine", {203, 0, 113, 5}, {203, 0, 113, 6}, false, false},
      {"a private address no interface holds now", {192, 168, 1, 2}, {192, 168, 1, 3}, false, false},
      {"loopback without the setting", {127, 0, 0, 2}, {127, 0, 0, 3}, false, false},
      {"loopback with the setting", {127, 0, 0, 2}, {127, 0, 0, 3}, true, true},
      {"loopback source to a LAN address, with the setting", {10, 7, 0, 1}, {127, 0, 0, 1}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(inbound_path_allowed(c.local, c.source, subnets, c.loopback_setting), c.served);
  }
}

}  // namespace
}  // namespace quorvel::sync::lan_net
