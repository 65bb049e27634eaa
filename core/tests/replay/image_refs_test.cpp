#include "replay/image_refs.h"

#include <gtest/gtest.h>

namespace quorvel::replay {
namespace {

TEST(ImageRefsTest, FindsEveryMarkerFollowedByDigits) {
  struct Case {
    const char* content;
    std::set<int64_t> expected;
  } cases[] = {
      {"", {}},
      {"没有图", {}},
      {"见图1和图2,再看图1", {1, 2}},
      {"图007", {7}},
      {"图0", {0}},
      {"插图12图3", {12, 3}},            // inside longer words and back to back
      {"图 5", {}},                       // digits must follow directly
      {"图١٢", {}},                       // only ASCII digits count
      {"图9223372036854775807", {9223372036854775807}},
      {"图9223372036854775808 图4", {4}},  // too long for 64 bits names nothing
      {"图00000000000000000000000000001", {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(referenced_image_seqs(c.content), c.expected) << c.content;
  }
}

}  // namespace
}  // namespace quorvel::replay
