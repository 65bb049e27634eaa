#include "sync/engine/peer_caps.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvel::sync::engine {
namespace {

TEST(PeerCapsTest, TheLastHelloDecides) {
  PeerCaps caps;
  EXPECT_FALSE(caps.supports("P1"));  // never heard from
  caps.record_hello("P1", {"other", "board_columns_v1"});
  caps.record_hello("P2", {"other"});
  EXPECT_TRUE(caps.supports("P1"));
  EXPECT_FALSE(caps.supports("P2"));
  EXPECT_FALSE(caps.supports("p1"));  // ids are compared byte for byte

  // A downgraded peer announces less; its old announcement no longer counts.
  caps.record_hello("P1", {"other"});
  EXPECT_FALSE(caps.supports("P1"));
  caps.record_hello("P2", {"board_columns_v1"});
  EXPECT_TRUE(caps.supports("P2"));

  caps.clear();
  EXPECT_FALSE(caps.supports("P2"));
}

TEST(PeerCapsTest, AFullTableTakesInNoNewPeerButKeepsTheKnownOnesCurrent) {
  PeerCaps caps;
  for (size_t i = 0; i < PeerCaps::kMaxPeers; ++i) {
    caps.record_hello("P" + std::to_string(i), {"board_columns_v1"});
  }
  caps.record_hello("NEW", {"board_columns_v1"});
  EXPECT_FALSE(caps.supports("NEW"));
  // A known peer's Hello without a list says it supports nothing.
  caps.record_hello("P7", std::nullopt);
  EXPECT_FALSE(caps.supports("P7"));
  EXPECT_TRUE(caps.supports("P8"));
  // Only the first 16 entries of an announced list are looked at.
  std::vector<std::string> long_list(16, "other");
  long_list.push_back("board_columns_v1");
  caps.record_hello("P8", long_list);
  EXPECT_FALSE(caps.supports("P8"));
}

TEST(PeerCapsTest, HellosAndQuestionsFromSeveralThreads) {
  PeerCaps caps;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&caps, t] {
      const std::string device = "P" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        caps.record_hello(device, {"board_columns_v1"});
        EXPECT_TRUE(caps.supports(device));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const char* device : {"P0", "P1", "P2", "P3"}) EXPECT_TRUE(caps.supports(device));
}

}  // namespace
}  // namespace quorvel::sync::engine
