// The fixture of the relay's scenario tests: the real program on
// 127.0.0.1 with a fresh database, started by each test with the settings
// it needs (the session rate is raised, since tests reconnect devices far
// more often than a device would).
//
// With QUORVEL_RELAY_SCENARIOS_ON_PG set in the environment, the same table
// runs against the program on PostgreSQL: each test gets a new database in
// the binary's own throwaway cluster.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "scenario_steps.h"
#include "support/relay_process.h"
#include "support/pg_cluster.h"

namespace quorvel::relay::testing {

class RelayScenario : public ::testing::Test {
 protected:
  // With `tls`, the relay serves wss:// under that certificate.
  void start(nlohmann::json settings = nlohmann::json::object(),
             std::optional<TestCertificate> tls = std::nullopt) {
    if (!settings.contains("sessions_per_window")) settings["sessions_per_window"] = 1000;
    RelayOptions options;
    options.settings = settings;
    options.tls = std::move(tls);
    if (std::getenv("QUORVEL_RELAY_SCENARIOS_ON_PG") != nullptr)
      options.database_args = {"--pg", pg_cluster().create_database()};
    relay_ = RelayProcess::start(options);
    ASSERT_TRUE(relay_) << "the relay did not start";
  }
  const std::string& url() const { return relay_->url(); }

  // An account of two devices, both signed in, a its admin; b's greeting
  // and a's news of b are read.
  void two_online() {
    a = sign_in(url(), create_account(url()).device);
    b_device = add_device(url(), a);
    b = sign_in(url(), b_device);
    expect_peer(*a, b_device.device, true);
  }

  std::unique_ptr<RelayProcess> relay_;
  Online a, b;
  TestDevice b_device;
};

}  // namespace quorvel::relay::testing
