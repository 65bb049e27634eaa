// A helper of the page tests, never shipped: joins the space files of
// several applications in test mode to one new account of a running relay,
// so that they sync. The first file founds the account, each further one is
// registered through a pairing of the first; every file keeps its data and
// gets its sync configuration with its own device id and a new key.
//
//   join_test_account [--new-devices] RELAY_URL SPACE_FILE SPACE_FILE...
//
// Every file counts as founding (its data is the account's already) unless
// --new-devices is given: then the files after the first join as new
// devices, with no initial sync recorded, so that their runtimes fetch the
// first one's snapshot; each must be fresh enough for that.
//
// The applications must not run meanwhile: they read the configuration at
// start. Exits 0 when every file is joined; otherwise says why.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "clock/clock.h"
#include "db/sqlite.h"
#include "scenario_steps.h"
#include "sync/boot/import_snapshot.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/device_pubkey.h"

namespace {

std::string relay_url;
std::vector<std::string> space_files;
bool later_files_new = false;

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
    const bool founding = !founder || !later_files_new;
    if (!founding) {
      const auto fresh = quorvel::sync::boot::check_fresh_to_account(*conn);
      ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    }
    if (!founder) {
      founder = quorvel::relay::testing::create_account(relay_url, std::nullopt, device);
    } else {
      quorvel::relay::testing::add_device(relay_url, *founder, std::nullopt, device);
    }
    ASSERT_FALSE(testing::Test::HasFailure());
    const auto saved = quorvel::sync::transport::save_config(*conn, account, k_acc, device.seed, relay_url, founding);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    std::cout << "joined " << device.device << " to account " << account << (founding ? "\n" : " as a new device\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--new-devices") {
    later_files_new = true;
    ++first;
  }
  if (argc - first < 2 || sodium_init() < 0) {
    std::cerr << "usage: join_test_account [--new-devices] RELAY_URL SPACE_FILE SPACE_FILE...\n";
    return 2;
  }
  relay_url = argv[first];
  space_files.assign(argv + first + 1, argv + argc);
  return RUN_ALL_TESTS();
}
