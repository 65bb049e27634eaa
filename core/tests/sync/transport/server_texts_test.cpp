// The user's texts for server error codes and byte counts.
#include "sync/transport/common/server_texts.h"

#include <gtest/gtest.h>

namespace quorvel::sync::transport {
namespace {

// A known code gives its own sentence and drops the detail, as the two "busy" rows show. A code is
// matched whole and with its case, so "BUSY" and "busy " fall to the general prefix followed by
// the detail. The last row keeps its outer spaces and its braces: the detail is neither trimmed
// nor read as a format string.
TEST(HumanErrTest, KnownCodesHaveTheirSentenceOthersCarryTheDetail) {
  struct Case {
    const char* code;
    const char* detail;
    const char* text;
  } cases[] = {
      {"busy", "", "服务器繁忙,稍后再试"},
      {"busy", "queue full, retry in 5s", "服务器繁忙,稍后再试"},
      {"bad_slot", "x", "配对码无效或已过期(每个配对码只能用一次)"},
      {"not_first", "", "该账户已有设备:在老设备上「添加设备」出配对码加入"},
      {"seat_limit", "", "同步席位已满:请先移除一台不用的设备,再添加新设备"},
      {"not_online", "", "对方设备不在线"},
      {"auth_failed", "", "服务器拒绝(账户被封禁,或本设备未注册/已吊销)"},
      {"account_full", "", "账户设备数已达服务器上限:先在服务端吊销一台不用的设备,再加新设备"},
      {"device_id_taken", "",
       "设备身份已被服务器占用(上次配对中途失败,或这份数据是整库拷贝):请清除本空间数据后重新配对"},
      {"BUSY", "", "服务器拒绝:"},
      {"busy ", "", "服务器拒绝:"},
      {"", "", "服务器拒绝:"},
      {"rate_limited", "slow down: 3 req/s", "服务器拒绝:slow down: 3 req/s"},
      {"x", "  {} 中文 ", "服务器拒绝:  {} 中文 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(human_err(c.code, c.detail), c.text) << "code «" << c.code << "»";
  }
}

// The unit changes at 1'073'741'824 bytes; one byte less is still counted in megabytes and rounds
// up to 1024.0 MB. UINT64_MAX is almost 2^64, and 2^64 / 2^30 gives the 17179869184.0 of the last
// row.
TEST(HumanBytesTest, OneDigitInMegabytesThenGigabytes) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 MB"},
      {1'048'576, "1.0 MB"},
      {1'572'864, "1.5 MB"},
      {1'310'720, "1.2 MB"},  // exactly 1.25: the tie goes to the even digit
      {3'407'872, "3.2 MB"},  // exactly 3.25
      {3'670'016, "3.5 MB"},
      {1'415'578, "1.4 MB"},  // 1.35000038…: just above a tie, rounds up
      {1'073'741'823, "1024.0 MB"},
      {1'073'741'824, "1.0 GB"},
      {5'368'709'120, "5.0 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace quorvel::sync::transport
