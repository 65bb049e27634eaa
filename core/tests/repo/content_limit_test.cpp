/*
 * Holds the content limit to 204,800 bytes of text: that length and empty text pass, and one byte
 * more fails with its full message.
 */
#include "repo/content_limit.h"

#include <gtest/gtest.h>

namespace quorvel::repo {
namespace {

TEST(ContentLimitTest, CountsBytesNotCharacters) {
  EXPECT_TRUE(ensure_content_fits("").ok());
  EXPECT_TRUE(ensure_content_fits(std::string(204'800, 'x')).ok());

  auto over = ensure_content_fits(std::string(204'801, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message,
            "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件");

  // 68,267 three-byte characters: far fewer than 204,800 characters, one byte too many.
  std::string wide;
  for (int i = 0; i < 68'267; ++i) wide += "字";
  // Guards the fixture, which must sit exactly one byte past the limit.
  ASSERT_EQ(wide.size(), 204'801u);
  EXPECT_FALSE(ensure_content_fits(wide).ok());
}

}  // namespace
}  // namespace quorvel::repo
