// A helper of the page tests, never shipped: joins the space files of
// several applications in test mode to one new account of a running relay,
// so that they sync. The first file founds the account, each further one is
// registered through a pairing of the first; every file keeps its data and
// gets its sync configuration with its own device id and a new key.
//
//   join_test_account RELAY_URL SPACE_FILE SPACE_FILE...
//
// The applications must not run meanwhile: they read the configuration at
// start. Exits 0 when every file is joined; otherwise says why.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

#include "clock/clock.h"
#include "db/sqlite.h"
#include "scenario_steps.h"
#include "sync/transport/config.h"
#include "sync/transport/device_pubkey.h"

namespace {

std::string relay_url;
std::vector<std::string> space_files;

// The relay steps report through the test framework, so the joining runs
// as its one test.
TEST(JoinTestAccount, EveryFileJoinsOneAccount) {
  std::array<unsigned char, 32> k_acc{};
  randombytes_buf(k_acc.data(), k_acc.size());
  const std::string account = quorvel::relay::testing::new_ulid();
  std::optional<quorvel::relay::testing::Online> founder;
  for (const std::string& file : space_files) {
    SCOPED_TRACE(file);
    auto conn = quorvel::db::Connection::open(file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    auto device_id = quorvel::clock::meta_get(*conn, "device_id");
    ASSERT_TRUE(device_id.ok() && device_id->has_value()) << "the file has no device id";
    quorvel::relay::testing::TestDevice device;
    device.account = account;
    device.device = **device_id;
    randombytes_buf(device.seed.data(), device.seed.size());
    device.pubkey = quorvel::sync::transport::pubkey_of(device.seed);
    if (!founder) {
      founder = quorvel::relay::testing::create_account(relay_url, std::nullopt, device);
    } else {
      quorvel::relay::testing::add_device(relay_url, *founder, std::nullopt, device);
    }
    ASSERT_FALSE(testing::Test::HasFailure());
    const auto saved = quorvel::sync::transport::save_config(*conn, account, k_acc, device.seed, relay_url, true);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    std::cout << "joined " << device.device << " to account " << account << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc < 3 || sodium_init() < 0) {
    std::cerr << "usage: join_test_account RELAY_URL SPACE_FILE SPACE_FILE...\n";
    return 2;
  }
  relay_url = argv[1];
  space_files.assign(argv + 2, argv + argc);
  return RUN_ALL_TESTS();
}
