// Spaces in the states the board column gate tells apart: purely local, or
// joined to a sync account, with the runtime facts that go with them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "board/gate/runtime_facts.h"
#include "support/test_space.h"
#include "sync/transport/common/config.h"

namespace quorvel::board_testing {

inline constexpr char kAccount[] = "01HACC0000000000000000000A";
inline constexpr char kOtherAccount[] = "01HACC0000000000000000000B";

// Writes the four rows of a complete sync configuration.
inline void join_account(testing::TestSpace& space, const std::string& account = kAccount) {
  const std::string key(64, 'a');
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"account_id", account}, {"k_acc", key},
        {"device_key", key}, {"server_url", "wss://relay.example/ws"}}) {
    const Status put = sync::transport::meta_put(space.conn, name, value);
    if (!put.ok()) ADD_FAILURE() << put.error().message;
  }
}

// A space with no running engine and no configuration change under way.
inline board::gate::RuntimeFacts idle_facts() { return {}; }

// A joined space whose engine runs and whose peers all support columns.
inline board::gate::RuntimeFacts ready_facts() {
  return board::gate::RuntimeFacts{.config_transition = false, .engine_live = true,
                                   .peers_ready = true};
}

// A joined space whose roster isn't known yet.
inline board::gate::RuntimeFacts unready_facts() {
  return board::gate::RuntimeFacts{.config_transition = false, .engine_live = true,
                                   .peers_ready = false};
}

}  // namespace quorvel::board_testing
