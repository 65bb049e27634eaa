// Keeping a connection alive: Ping is answered with Pong, and a connection
// that sends nothing for idle_close is closed as gone away.
#include <thread>

#include "scenario_fixture.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

class Liveness : public RelayScenario {};

TEST_F(Liveness, PingingKeepsAConnectionOpenAndSilenceClosesIt) {
  start({{"idle_close_ms", 1200}, {"sweep_interval_ms", 50}});
  Online pinging = sign_in(url(), create_account(url()).device);
  Dial silent = RelayClient::connect(url());
  ASSERT_TRUE(silent.client) << silent.error;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pinging->send(ClientMsg{ClientMsg::Ping{}});
    pinging->expect<ServerMsg::Pong>();
  }
  // 2.4 s have passed: the silent one was closed, the pinging one lives.
  EXPECT_EQ(silent.client->expect_closed(std::chrono::milliseconds(100)), 1001);
  pinging->send(ClientMsg{ClientMsg::Ping{}});
  pinging->expect<ServerMsg::Pong>();
}

}  // namespace
}  // namespace quorvel::relay::testing
