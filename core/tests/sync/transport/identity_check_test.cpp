// The identity checks of a running runtime on real space files: the block
// reasons of an identity switch, and when the identity a runtime started
// with stops being the space's own.
#include "sync/transport/common/identity_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_space.h"
#include "sync/transport/common/config.h"

namespace quorvel::sync::transport {
namespace {

using testing::must;
using testing::must_ok;
using testing::TestSpace;

constexpr const char* kRuntimeAccount = "01HACC0000000000000000000A";
// The two keys have different bytes, so a check that mixed them up could not report a match.
const Key32 kRuntimeAccountKey = [] { Key32 k{}; k.fill(0xA5); return k; }();
const Key32 kRuntimeSeed = [] { Key32 k{}; k.fill(0x5A); return k; }();

// The state key decides first: "prepared" and "registered" have their own reasons, and any other
// value is reported as damage, even "Prepared", which differs only in its capital. Without a state
// key, leftover material blocks as well. The reason then names the first key in a fixed reading
// order: pending_device_key is named although pending_pubkey was written before it.
TEST(PendingIdentityBlockTest, NamesWhyOrdinarySyncStaysClosed) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> rows;
    const char* reason;  // nullptr: no block
  } cases[] = {
      {"no identity switch", {}, nullptr},
      {"prepared", {{"pending_state", "prepared"}, {"pending_device_id", "X"}},
       "纪元切换进行中(新身份已备、注册未确认):普通同步已封闸,请完成新身份注册与离线压实"},
      {"registered", {{"pending_state", "registered"}},
       "纪元切换进行中(新身份已注册):普通同步已封闸,完成离线压实后自动恢复"},
      {"an unknown state", {{"pending_state", "Prepared"}},
       "pending 身份状态异常:「Prepared」(库损坏?),拒绝同步"},
      {"material without state, first in reading order",
       {{"pending_pubkey", "p"}, {"pending_device_key", "k"}},
       "pending 身份材料残留(pending_device_key 无状态键):库状态异常,拒绝同步"},
      {"only the public key", {{"pending_pubkey", "p"}},
       "pending 身份材料残留(pending_pubkey 无状态键):库状态异常,拒绝同步"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    for (const auto& [key, value] : c.rows) must_ok(meta_put(space.conn, key, value));
    // must() unwraps the read itself, so a failed read ends up as a test failure and is not taken
    // for "no block", which is an empty optional.
    const auto block = must(pending_identity_block(space.conn));
    if (c.reason) {
      EXPECT_EQ(block, c.reason);
    } else {
      EXPECT_EQ(block, std::nullopt);
    }
  }
}

TEST(IdentityStillCurrentTest, FollowsTheStoredIdentityNotTheServer) {
  struct Case {
    const char* what;
    // Alters only what the space stores; the values passed to the check stay those saved at the
    // start.
    std::function<void(TestSpace&)> change;
    bool current;
  } cases[] = {
      {"unchanged", [](TestSpace&) {}, true},
      {"after a server change",
       [](TestSpace& s) { must_ok(set_server(s.conn, "wss://other.example")); }, true},
      {"once an identity switch is prepared",
       [](TestSpace& s) { must_ok(meta_put(s.conn, "pending_state", "prepared")); }, false},
      {"with leftover switch material",
       [](TestSpace& s) { must_ok(meta_put(s.conn, "pending_device_id", "X")); }, false},
      {"after clear_config", [](TestSpace& s) { must_ok(clear_config(s.conn)); }, false},
      {"with another account key", [](TestSpace& s) {
         must_ok(meta_put(s.conn, "k_acc", std::string(64, 'f')));
       }, false},
      {"with a damaged device key", [](TestSpace& s) {
         // One digit short of the 64 that a 32-byte key takes. A stored key that cannot be read
         // counts as no longer current.
         must_ok(meta_put(s.conn, "device_key", std::string(63, 'f')));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    must_ok(save_config(space.conn, kRuntimeAccount, kRuntimeAccountKey, kRuntimeSeed, "wss://relay.example", false));
    // Read before the change, as a runtime would hold the id it started with.
    const std::string device = space.clock.device_id;
    c.change(space);
    EXPECT_EQ(identity_still_current_conn(space.conn, kRuntimeAccount, device, kRuntimeAccountKey, kRuntimeSeed),
              c.current);
  }
}

TEST(IdentityStillCurrentTest, ComparesEveryPartAndLocksTheSharedConnection) {
  TestSpace space;
  must_ok(save_config(space.conn, kRuntimeAccount, kRuntimeAccountKey, kRuntimeSeed, "wss://relay.example", false));
  const std::string device = space.clock.device_id;
  Key32 other = kRuntimeSeed;
  // Flips a single bit in the last byte, 0x5A to 0x5B, so a comparison that stopped early would
  // miss it when this stands in for the seed.
  other[31] ^= 1;
  EXPECT_FALSE(identity_still_current_conn(space.conn, "01HACC0000000000000000000B", device,
                                           kRuntimeAccountKey, kRuntimeSeed));
  // The stored id is a prefix of this one, so comparing only the common length would wrongly
  // match.
  EXPECT_FALSE(identity_still_current_conn(space.conn, kRuntimeAccount, device + "X", kRuntimeAccountKey, kRuntimeSeed));
  EXPECT_FALSE(identity_still_current_conn(space.conn, kRuntimeAccount, device, other, kRuntimeSeed));
  EXPECT_FALSE(identity_still_current_conn(space.conn, kRuntimeAccount, device, kRuntimeAccountKey, other));

  // The connection moves into the shared holder, so space.conn must not be used from here on.
  auto shared = std::make_shared<spaces::Locked<db::Connection>>(std::move(space.conn));
  EXPECT_TRUE(identity_still_current(shared, kRuntimeAccount, device, kRuntimeAccountKey, kRuntimeSeed));
  EXPECT_TRUE(shared->mutex.try_lock()) << "the lock is given back";
  shared->mutex.unlock();
}

}  // namespace
}  // namespace quorvel::sync::transport
