// Joining, leaving and moving a space's account on real space files: what
// each write leaves in sync_meta, and that a refused or failed write leaves
// the table exactly as it was.
#include <gtest/gtest.h>

#include <functional>

#include "base/hex.h"
#include "support/test_keys.h"
#include "support/test_space.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/ws_endpoint.h"

namespace quorvel::sync::transport {
namespace {

using testing::must;
using testing::must_exec;
using testing::must_ok;
using testing::TestSpace;

constexpr const char* kAccount = "01HACC0000000000000000000A";
// Raised by the trigger and expected back word for word as the error message. It is pasted into an
// SQL string literal, so it must not contain a single quote.
constexpr const char* kWriteRefused = "写入被拒(测试)";

using testing::key_of;
const Key32 kAccountKey = key_of(0xA0);
const Key32 kSeed = key_of(0x10);

// The default address ends in a slash on purpose of comparison: it is stored unchanged here, while
// set_server strips trailing slashes.
Status save(TestSpace& space, bool founding, std::string_view url = "wss://relay.example/") {
  return save_config(space.conn, kAccount, kAccountKey, kSeed, url, founding);
}

// A trigger that fails the write of one key, the way a full disk or a
// locked file fails a statement half-way through.
void refuse_writes_of(TestSpace& space, const char* event, const char* row, const char* key) {
  // The row name must suit the event: SQLite offers NEW to an insert trigger and OLD to a delete
  // trigger. RAISE(ABORT) undoes only the failing statement and keeps earlier ones in the
  // transaction, so an unchanged table afterwards shows that the writer itself rolled back.
  must_exec(space.conn, std::string("CREATE TRIGGER test_refuse BEFORE ") + event +
                            " ON sync_meta WHEN " + row + ".key = '" + key +
                            "' BEGIN SELECT RAISE(ABORT, '" + kWriteRefused + "'); END");
}

// Joining leaves the epoch row alone, whether present or absent. Founding writes "2" both over
// nothing and over "1", so the value isn't an increment, and it also adds bootstrapped_at.
TEST(SaveConfigTest, WritesTheAccountRowsAndOnlyFoundingStampsTheEpoch) {
  struct Case {
    const char* what;
    bool founding;
    const char* epoch_before;  // nullptr: no epoch row
    bool stamps;
  } cases[] = {
      {"joining by pairing", false, nullptr, false},
      {"joining keeps an existing epoch", false, "1", false},
      {"founding", true, nullptr, true},
      {"founding over an existing epoch", true, "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    if (c.epoch_before) must_ok(meta_put(space.conn, "epoch", c.epoch_before));
    must_ok(save(space, c.founding, "  wss://relay.example/ "));

    const auto rows = must(meta_all(space.conn));
    EXPECT_EQ(rows.at("account_id"), kAccount);
    EXPECT_EQ(rows.at("k_acc"), hex_lower(kAccountKey));
    EXPECT_EQ(rows.at("device_key"), hex_lower(kSeed));
    EXPECT_EQ(rows.at("server_url"), "  wss://relay.example/ ") << "stored as given";
    EXPECT_EQ(rows.contains("bootstrapped_at"), c.stamps);
    if (c.stamps) {
      EXPECT_EQ(rows.at("epoch"), "2");
    } else if (c.epoch_before) {
      EXPECT_EQ(rows.at("epoch"), c.epoch_before);
    } else {
      EXPECT_FALSE(rows.contains("epoch"));
    }

    // Reads the rows back through the loader, which shows that the stored hex decodes to the same
    // two keys.
    const SyncConfig config = *must(load_config(space.conn));
    EXPECT_EQ(config.k_acc, crypto::SecretKey32(kAccountKey));
    EXPECT_EQ(config.device_key, crypto::SecretKey32(kSeed));
    EXPECT_EQ(config.device_id, space.clock.device_id);
  }
}

// The cases fail at successive depths: at the account check, at an insert that collides with a
// leftover row, part-way through the rows, and at the final one. The stale k_acc case passes the
// account check because account_id is missing, and the insert then refuses to overwrite the old
// key.
TEST(SaveConfigTest, ARefusedOrFailedSaveLeavesTheTableAsItWas) {
  struct Case {
    const char* what;
    std::function<void(TestSpace&)> arrange;
    bool founding;
    std::string error;
  } cases[] = {
      {"already joined",
       [](TestSpace& s) { must_ok(save(s, false)); }, true, "本机已加入账户"},
      {"a stale k_acc row without account_id",
       [](TestSpace& s) { must_ok(meta_put(s.conn, "k_acc", std::string(64, '0'))); }, false,
       "UNIQUE constraint failed: sync_meta.key"},
      {"the server address fails to write",
       [](TestSpace& s) { refuse_writes_of(s, "INSERT", "NEW", "server_url"); }, false,
       kWriteRefused},
      {"the epoch fails to write, last of all",
       [](TestSpace& s) { refuse_writes_of(s, "INSERT", "NEW", "epoch"); }, true,
       kWriteRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    c.arrange(space);
    // Taken after arrange, so rows the case itself put there belong to the expected state.
    const auto before = must(meta_all(space.conn));
    auto saved = save(space, c.founding);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, c.error);
    EXPECT_EQ(must(meta_all(space.conn)), before);
    // The table comparison alone would miss a transaction left open with no changes in it, which
    // would get in the way of the next write.
    EXPECT_FALSE(space.conn.in_transaction());
  }
}

TEST(SaveConfigTest, AReadOnlyConnectionWritesNothing) {
  TestSpace space;
  // A second connection to the same file. Reads work on it, so the save fails only when it comes
  // to write.
  auto reader = must(db::Connection::open(space.path, SQLITE_OPEN_READONLY));
  auto saved = save_config(reader, kAccount, kAccountKey, kSeed, "wss://relay.example", true);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "attempt to write a readonly database");
  // Checked through the writable connection, which sees what is really in the file.
  EXPECT_EQ(must(account_id(space.conn)), std::nullopt);
}

// The expected table is the real one minus the identity rows, so a row that is wrongly dropped or
// altered fails the comparison as well. lan_ad_seq is written but not erased from the expectation:
// it must survive.
TEST(ClearConfigTest, StripsTheIdentityAndKeepsTheDeviceAndEpoch) {
  TestSpace space;
  // Founding rather than joining, so that bootstrapped_at and epoch exist: the first must go and
  // the second must stay.
  must_ok(save(space, true));
  for (const char* key : {"last_pushed", "pending_device_id", "pending_device_key",
                          "pending_pubkey", "pending_state", "lan_ad_seq"}) {
    must_ok(meta_put(space.conn, key, "1"));
  }
  auto expected = must(meta_all(space.conn));
  for (const char* key : {"account_id", "k_acc", "device_key", "server_url", "last_pushed",
                          "bootstrapped_at", "pending_device_id", "pending_device_key",
                          "pending_pubkey", "pending_state"}) {
    // An erase count of 1 proves the row existed before the clear; otherwise its absence
    // afterwards would show nothing.
    EXPECT_EQ(expected.erase(key), 1u) << key;
  }
  EXPECT_TRUE(expected.contains("device_id") && expected.contains("epoch"));
  must_ok(clear_config(space.conn));
  EXPECT_EQ(must(meta_all(space.conn)), expected);
  EXPECT_EQ(must(load_config(space.conn)), std::nullopt);

  must_ok(clear_config(space.conn));  // nothing left to remove is no error
  must_ok(save(space, false));        // and the space can join again
}

TEST(ClearConfigTest, AFailedClearLeavesTheTableAsItWas) {
  struct Case {
    const char* what;
    std::function<void(TestSpace&)> arrange;
    std::string error;
  } cases[] = {
      {"the last row fails to delete",
       [](TestSpace& s) { refuse_writes_of(s, "DELETE", "OLD", "pending_state"); }, kWriteRefused},
      {"the server address fails to delete",
       [](TestSpace& s) { refuse_writes_of(s, "DELETE", "OLD", "server_url"); }, kWriteRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    must_ok(save(space, true));
    // A delete trigger fires per deleted row, so without this row the pending_state case would
    // never hit its refusal.
    must_ok(meta_put(space.conn, "pending_state", "prepared"));
    c.arrange(space);
    const auto before = must(meta_all(space.conn));
    auto cleared = clear_config(space.conn);
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().message, c.error);
    EXPECT_EQ(must(meta_all(space.conn)), before);
  }
}

TEST(SetServerTest, StoresTheTrimmedAddressOrNothing) {
  struct Case {
    const char* what;
    bool joined;
    const char* typed;
    std::string error;    // empty: accepted
    const char* stored;   // server_url afterwards
  } cases[] = {
      {"trimmed, trailing slashes removed", true, "  wss://new.example/ws//  ", "",
       "wss://new.example/ws"},
      {"loopback plain ws", true, "ws://127.0.0.1:8787/", "", "ws://127.0.0.1:8787"},
      {"plain ws to another host", true, "ws://relay.example", std::string(kPlainWsRemoteText),
       "wss://relay.example/"},
      {"another scheme", true, "https://relay.example", "服务器地址应以 ws:// 或 wss:// 开头",
       "wss://relay.example/"},
      {"no account", false, "wss://new.example", "尚未加入账户(先创建账户或用配对码加入)",
       nullptr},
      {"a bad address before no account", false, "http://x",
       "服务器地址应以 ws:// 或 wss:// 开头", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    if (c.joined) must_ok(save(space, false));
    const auto before = must(meta_all(space.conn));
    auto set = set_server(space.conn, c.typed);
    if (c.error.empty()) {
      EXPECT_TRUE(set.ok()) << set.error().message;
    } else {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error().message, c.error);
      EXPECT_EQ(must(meta_all(space.conn)), before);
    }
    const auto stored = must(meta_get(space.conn, "server_url"));
    if (c.stored) {
      EXPECT_EQ(stored, c.stored);
    } else {
      // Without an account, the refused call must not leave a server_url row behind.
      EXPECT_EQ(stored, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace quorvel::sync::transport
