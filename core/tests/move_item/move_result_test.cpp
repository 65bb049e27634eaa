/*
 * Pins the exact JSON text of each move result, then the step that turns a finalizing outcome into
 * such a result. The second part compares through the same JSON function, so a fault in the text
 * shows up in the first part.
 */
#include "move_item/move_result.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::move_item {
namespace {

TEST(MoveResultJsonTest, EachOutcomeIsOneCompactObjectInItsMemberOrder) {
  struct Case {
    MoveResult result;
    std::string json;
  };
  // The cases cover the escaping rules: quotes, newline, backslash and the control byte 0x01 are
  // escaped, Chinese text stays as it is. The largest int64 must keep all its digits, and an empty
  // list must print as [].
  const Case cases[] = {
      {Moved{"01JNEW", false},
       R"({"outcome":"moved","new_id":"01JNEW","source_already_gone":false})"},
      {Moved{"01JNEW", true},
       R"({"outcome":"moved","new_id":"01JNEW","source_already_gone":true})"},
      {CopiedButSourceKept{"01JNEW", "源条目在移动期间被改动(内容/标签/配图/状态有变),已保留"},
       R"({"outcome":"copied_but_source_kept","new_id":"01JNEW","reason":"源条目在移动期间被改动(内容/标签/配图/状态有变),已保留"})"},
      {CopiedButSourceUnconfirmed{"01JNEW", "say \"no\"\n\\ \x01"},
       R"({"outcome":"copied_but_source_unconfirmed","new_id":"01JNEW","error":"say \"no\"\n\\ \u0001"})"},
      {ImagesPending{3}, R"({"outcome":"images_pending","count":3})"},
      {DanglingRefs{{0, 2, std::numeric_limits<int64_t>::max()}},
       R"({"outcome":"dangling_refs","seqs":[0,2,9223372036854775807]})"},
      {DanglingRefs{{}}, R"({"outcome":"dangling_refs","seqs":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(move_result_json(c.result), c.json);
  }
}

TEST(MoveResultJsonTest, TextThatIsNotUtf8IsReplacedRatherThanThrown) {
  // 0xff cannot occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. The space after each hex
  // escape matters: "\xffbyte" would take the b as another hex digit.
  EXPECT_EQ(move_result_json(CopiedButSourceUnconfirmed{"X", "bad \xff byte"}),
            "{\"outcome\":\"copied_but_source_unconfirmed\",\"new_id\":\"X\",\"error\":\"bad "
            "\xEF\xBF\xBD byte\"}");
}

TEST(ResultAfterFinalizeTest, FollowsTheFinalizingStep) {
  struct Case {
    Result<FinalizeOutcome> finalized;
    MoveResult expected;
  };
  // A failed step still yields a result carrying the new id, with the error text inside, since the
  // copy already exists by then.
  const Case cases[] = {
      {FinalizeOutcome{Deleted{}}, Moved{"N", false}},
      {FinalizeOutcome{AlreadyGone{}}, Moved{"N", true}},
      {FinalizeOutcome{Kept{"为什么"}}, CopiedButSourceKept{"N", "为什么"}},
      {fail("删除源条目失败(影响 0 行)"),
       CopiedButSourceUnconfirmed{"N", "删除源条目失败(影响 0 行)"}},
  };
  for (const Case& c : cases) {
    // The JSON comparison gives a readable failure message; the equality below also compares the
    // values themselves.
    EXPECT_EQ(move_result_json(result_after_finalize("N", c.finalized)),
              move_result_json(c.expected));
    EXPECT_TRUE(result_after_finalize("N", c.finalized) == c.expected);
  }
}

}  // namespace
}  // namespace quorvel::move_item
