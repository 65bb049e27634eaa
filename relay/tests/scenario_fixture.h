// The fixture of the relay's scenario tests: the real program on
// 127.0.0.1 with a fresh database, started by each test with the settings
// it needs (the session rate is raised, since tests reconnect devices far
// more often than a device would).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "scenario_steps.h"
#include "support/relay_process.h"

namespace quorvel::relay::testing {

class RelayScenario : public ::testing::Test {
 protected:
  void start(nlohmann::json settings = nlohmann::json::object()) {
    if (!settings.contains("sessions_per_window")) settings["sessions_per_window"] = 1000;
    relay_ = RelayProcess::start(RelayOptions{settings, std::nullopt});
    ASSERT_TRUE(relay_) << "the relay did not start";
  }
  const std::string& url() const { return relay_->url(); }

  std::unique_ptr<RelayProcess> relay_;
};

}  // namespace quorvel::relay::testing
