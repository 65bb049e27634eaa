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

TEST(ImageRefsTest, RewritesMappedReferencesInOnePass) {
  struct Case {
    const char* content;
    std::map<int64_t, int64_t> renames;
    std::optional<std::string> expected;  // nothing: no reference replaced
  } cases[] = {
      {"见图1和图2", {{1, 2}, {2, 3}}, "见图2和图3"},  // a chain is not applied twice
      {"图1图2", {{1, 2}, {2, 1}}, "图2图1"},
      {"图007", {{7, 8}}, "图8"},
      {"图007", {{8, 9}}, std::nullopt},  // other references keep their digits
      {"图007和图8", {{8, 9}}, "图007和图9"},
      {"插图3。", {{3, 4}}, "插图4。"},
      {"图12a", {{12, 13}}, "图13a"},
      {"图9", {{9, 10}}, "图10"},
      {"图1图1图2", {{1, 5}}, "图5图5图2"},
      {"图 3", {{3, 4}}, std::nullopt},
      {"图３", {{3, 4}}, std::nullopt},  // a full-width digit is no digit
      {"", {{1, 2}}, std::nullopt},
      {"图图1", {{1, 2}}, "图图2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_image_refs(c.content, c.renames), c.expected) << c.content;
  }
  // A 20-digit run is no reference, so it is neither collected nor replaced.
  EXPECT_TRUE(referenced_image_seqs("图12345678901234567890").empty());
  EXPECT_EQ(rewrite_image_refs("图12345678901234567890", {{1234567890123456789, 1}}),
            std::nullopt);
}

}  // namespace
}  // namespace quorvel::replay
