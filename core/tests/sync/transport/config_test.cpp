/*
 * Exercises reading a space's sync settings from the key/value table sync_meta. Tests write rows
 * with meta_put, then read them back through load_config, account_id, recovery_code or the
 * pending-identity check, each on a fresh TestSpace. Loading has three results the tests keep
 * apart: no account, a complete record, and an error for partial rows or malformed keys.
 * Compile-time checks and a printing test also pin down that key bytes stay out of text output.
 */
#include "sync/transport/common/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <ostream>

#include "base/hex.h"
#include "support/test_space.h"
#include "sync/crypto/key_text.h"

namespace quorvel::sync::transport {
namespace {

using testing::must;
using testing::must_ok;
using testing::TestSpace;

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };

// A key must never reach a status text, an event, a log line or standard
// error: neither the record nor its key fields can be streamed or
// formatted, even with fmt's range support included, which prints any
// std::array.
static_assert(!Streamable<crypto::SecretKey32> && !Streamable<SyncConfig>);
static_assert(!fmt::is_formattable<crypto::SecretKey32>::value);
static_assert(!fmt::is_formattable<SyncConfig>::value);
// A positive control: Key32 is formattable only through fmt/ranges.h. If that include were
// dropped, this line would fail, instead of the negative checks above passing for the wrong
// reason.
static_assert(fmt::is_formattable<Key32>::value, "the check above would catch an array");

// 64 digits decode to 32 bytes of 0xAA.
const std::string kHexLower(64, 'a');
// Upper and lower case in one key: bytes 0 to 15 are 0xAA, bytes 16 to 31 are 0xFF.
const std::string kHexMixed = std::string(32, 'A') + std::string(32, 'f');

TEST(SyncConfigTest, MetaPutOverwritesAndMetaGetReadsBack) {
  TestSpace space;
  // The arrow unwraps the result and has_value asks the optional inside it: a missing key is a
  // successful read of nothing, not an error.
  EXPECT_FALSE(meta_get(space.conn, "server_url")->has_value());
  ASSERT_TRUE(meta_put(space.conn, "server_url", "ws://a").ok());
  ASSERT_TRUE(meta_put(space.conn, "server_url", "ws://b").ok());
  EXPECT_EQ(*meta_get(space.conn, "server_url"), "ws://b");
}

// Missing rows and malformed keys give different messages. The 63- and 65-digit values show that
// the length must be exact, with neither padding nor truncation.
TEST(SyncConfigTest, LoadTellsAbsentCompleteAndDamagedApart) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> rows;
    const char* error;  // nullptr: loads (absent when no rows)
  } cases[] = {
      {"no account", {}, nullptr},
      {"only account_id", {{"account_id", "01HACC0000000000000000000A"}},
       "同步配置残缺(sync_meta 只有部分键):库损坏或写入中断"},
      {"three of four",
       {{"account_id", "A"}, {"k_acc", kHexLower}, {"device_key", kHexLower}},
       "同步配置残缺(sync_meta 只有部分键):库损坏或写入中断"},
      {"complete, keys in either case",
       {{"account_id", "01HACC0000000000000000000A"}, {"k_acc", kHexMixed},
        {"device_key", kHexLower}, {"server_url", "wss://relay.example/ws"}},
       nullptr},
      {"63 hex digits",
       {{"account_id", "A"}, {"k_acc", std::string(63, 'a')}, {"device_key", kHexLower}, {"server_url", "ws://x"}},
       "sync_meta 里的密钥不是 64 位 hex(库损坏?)"},
      {"65 hex digits in the device key",
       {{"account_id", "A"}, {"k_acc", kHexLower}, {"device_key", std::string(65, 'a')}, {"server_url", "ws://x"}},
       "sync_meta 里的密钥不是 64 位 hex(库损坏?)"},
      {"one non-hex character",
       {{"account_id", "A"}, {"k_acc", std::string(63, 'a') + "g"}, {"device_key", kHexLower}, {"server_url", "ws://x"}},
       "sync_meta 里的密钥不是 64 位 hex(库损坏?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    for (const auto& [key, value] : c.rows) ASSERT_TRUE(meta_put(space.conn, key, value).ok());
    auto loaded = load_config(space.conn);
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    if (c.rows.empty()) {
      EXPECT_FALSE(loaded->has_value());
      continue;
    }
    // Only the complete case gets here. The first star unwraps the result, the second the
    // optional.
    const SyncConfig& config = **loaded;
    EXPECT_EQ(config.account_id, "01HACC0000000000000000000A");
    EXPECT_EQ(config.k_acc.view()[0], 0xAA);
    EXPECT_EQ(config.k_acc.view()[31], 0xFF);
    // Byte 5 comes from digits 10 and 11 of the text.
    EXPECT_EQ(config.device_key.view()[5], 0xAA);
    EXPECT_EQ(config.server_url, "wss://relay.example/ws");
    // None of the rows above sets the device id; it has to come from what the space already holds.
    EXPECT_EQ(config.device_id, space.clock.device_id);
  }
}

TEST(SyncConfigTest, PendingIdentityMaterialIsAnyOfFourKeys) {
  for (const char* key : {"pending_state", "pending_device_id", "pending_device_key", "pending_pubkey"}) {
    // A new space for each key, so that this one row alone must flip the answer. The value "x"
    // shows that presence is enough.
    TestSpace space;
    EXPECT_FALSE(*has_pending_identity_material(space.conn));
    ASSERT_TRUE(meta_put(space.conn, key, "x").ok());
    EXPECT_TRUE(*has_pending_identity_material(space.conn)) << key;
  }
}

TEST(SyncConfigTest, Unhex32DecodesHighDigitFirst) {
  // 2 + 60 + 2 = 64 digits. The first digit of a pair is the high half, so "0f" gives 0x0F rather
  // than 0xF0.
  auto key = unhex32("0f" + std::string(60, '0') + "A1");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ((*key)[0], 0x0F);
  EXPECT_EQ((*key)[31], 0xA1);
  EXPECT_FALSE(unhex32("").ok());
  // The right length, but spaces aren't hex digits.
  EXPECT_FALSE(unhex32(std::string(64, ' ')).ok());
}

// GoogleTest prints the operands of a failed comparison, so a printer that showed keys would put
// them in test logs. Comparing the whole string also catches a newly printed field.
TEST(SyncConfigTest, TestOutputShowsNoKeyBytes) {
  TestSpace space;
  const std::string k_acc = std::string(62, '0') + "ab";
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, std::string>>{
           {"account_id", "01HACC0000000000000000000A"}, {"k_acc", k_acc},
           {"device_key", std::string(64, 'c')}, {"server_url", "wss://relay.example"}}) {
    must_ok(meta_put(space.conn, key, value));
  }
  const SyncConfig config = *must(load_config(space.conn));
  const std::string shown = ::testing::PrintToString(config);
  EXPECT_EQ(shown, "{account_id: 01HACC0000000000000000000A, device_id: " + space.clock.device_id +
                       ", server_url: wss://relay.example, k_acc: <密钥已隐去>, device_key: <密钥已隐去>}");
  EXPECT_EQ(::testing::PrintToString(config.k_acc), "<密钥已隐去>");
}

TEST(SyncConfigTest, AccountIdAndRecoveryCode) {
  TestSpace space;
  // Without an account, account_id succeeds with nothing, whereas recovery_code reports an error.
  EXPECT_EQ(must(account_id(space.conn)), std::nullopt);
  auto refused = recovery_code(space.conn);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "尚未加入账户");

  must_ok(meta_put(space.conn, "account_id", "01HACC0000000000000000000A"));
  // account_id works on a partial configuration that recovery_code rejects as damaged.
  EXPECT_EQ(must(account_id(space.conn)), "01HACC0000000000000000000A");
  auto damaged = recovery_code(space.conn);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message, "同步配置残缺(sync_meta 只有部分键):库损坏或写入中断");

  Key32 key{};
  // Gives 1, 8, 15 up to 7 * 31 + 1 = 218, which fits in a byte. The values are all different, so
  // a swapped or repeated byte shows up after the round trip.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(7 * i + 1);
  must_ok(meta_put(space.conn, "k_acc", hex_lower(key)));
  // Differs from k_acc, so the comparison below proves that the code carries the account key and
  // not the device key.
  must_ok(meta_put(space.conn, "device_key", std::string(64, 'e')));
  must_ok(meta_put(space.conn, "server_url", "wss://relay.example"));
  const std::string code = must(recovery_code(space.conn));
  auto read_back = crypto::parse_recovery_code(code);
  ASSERT_TRUE(read_back.ok());
  EXPECT_EQ(*read_back, key) << code;
}

}  // namespace
}  // namespace quorvel::sync::transport
