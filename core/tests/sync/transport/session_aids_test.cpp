// The free-standing helpers of a server session: the device public key, the
// reconnect jitter and the free-space query.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "support/temp_dir.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync/transport/common/free_space.h"
#include "sync/transport/session/reconnect_backoff.h"
#include "sync/transport/session/reconnect_jitter.h"

namespace quorvel::sync::transport {
namespace {

TEST(DevicePubkeyTest, IsTheEd25519KeyOfTheSeed) {
  // RFC 8032, section 7.1, test 1.
  const auto seed =
      *parse_hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(hex_lower(pubkey_of(seed)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// The value is first byte + 256 * second byte, modulo 500. {0xF3, 0x01} is 243 + 256 = 499, the
// largest result, and {0xF4, 0x01} is 500, which wraps to 0.
TEST(ReconnectJitterTest, ReadsTwoBytesLowFirstModulo500) {
  struct Case {
    std::array<uint8_t, 2> bytes;
    uint32_t ms;
  } cases[] = {
      {{0x00, 0x00}, 0},  {{0x01, 0x00}, 1},     {{0x00, 0x01}, 256},
      {{0xF3, 0x01}, 499}, {{0xF4, 0x01}, 0},    {{0xFF, 0xFF}, 65535 % 500},
      {{0x2C, 0x01}, 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jitter_of_bytes(c.bytes), c.ms) << int(c.bytes[0]) << " " << int(c.bytes[1]);
  }
  // These draws are not repeatable, so only the bound can be checked here; the exact mapping is
  // covered by the table above.
  for (int i = 0; i < 2000; ++i) ASSERT_LT(jitter_ms(), 500u);
}

TEST(ReconnectBackoffTest, DoublesToTheCapResetsAfterASessionThatLastedItAndComesBackSoonAfterAShorterOne) {
  using namespace std::chrono_literals;
  // The default durations are used, not shortened ones, because the waits expected below are whole
  // seconds from 1 to 60.
  const Timing timing;
  Backoff backoff = fresh_backoff(timing);
  std::vector<long> waits;
  // Each call returns the current wait in milliseconds and raises the next one. After 32 s the
  // doubled 64 s is cut to 60 s, where it stays.
  for (int i = 0; i < 8; ++i) waits.push_back(take_wait(backoff, timing).count() / 1000);
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));

  // The time points are made up around an arbitrary start, so an hour-long session costs no real
  // time.
  const SteadyTime t0(10h);
  const struct {
    const char* what;
    std::optional<SteadyTime> authed;
    SteadyTime ended;
    long next_wait_s;
  } cases[] = {
      {"never authenticated (an Err answering Auth)", std::nullopt, t0 + 5min, 60},
      {"authenticated, then dropped at once", t0, t0 + 1s, 8},
      {"up for just under the cap (then removed from the account, say)", t0, t0 + 59'999ms, 8},
      {"up for the cap", t0, t0 + 60s, 1},
      {"up for an hour", t0, t0 + 1h, 1},
  };
  for (const auto& c : cases) {
    // Every row starts from the 60 s cap, so the next wait shows what the ended session did to it:
    // untouched without authentication, lowered to 8 s after a short session, back to 1 s once the
    // session lasted the full 60 s.
    Backoff at_cap{timing.backoff_max};
    session_ended(at_cap, timing, c.authed, c.ended);
    EXPECT_EQ(take_wait(at_cap, timing).count() / 1000, c.next_wait_s) << c.what;
  }
}

TEST(FreeSpaceTest, AnswersForAnExistingPathOnly) {
  testing::TempDir dir;
  auto bytes = free_space(dir.path().string());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(*bytes, 0u);
  EXPECT_EQ(free_space((dir.path() / "missing").string()), std::nullopt);
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL. A plain literal would end there and add nothing,
  // and the query would be asked about the existing directory.
  EXPECT_EQ(free_space(dir.path().string() + "\0/missing"s), std::nullopt)
      << "the query must not run on the path cut short at the NUL";
}

}  // namespace
}  // namespace quorvel::sync::transport
