/*
 * Checks that a failure passes through QV_ASSIGN and QV_TRY unchanged, that a Result can hand over
 * a move-only value, and that raise_bug throws its message.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/bug.h"

namespace quorvel {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail("奇数不能对半分");
  return n / 2;
}

Result<int> quarter(int n) {
  QV_ASSIGN(int h, half(n));
  QV_ASSIGN(int q, half(h));
  return q;
}

// QV_TRY drops the halved number and passes on a failure only.
Status check_even(int n) {
  QV_TRY(half(n));
  return {};
}

TEST(ResultTest, PropagatesTheFirstFailureUnchanged) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);  // 6 -> 3 fails on the second step
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "奇数不能对半分");
  EXPECT_FALSE(r.error().from_database());
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(5).error().message, "奇数不能对半分");
}

TEST(ResultTest, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  // The move is required, because a unique_ptr can't be copied out.
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 7);
}

TEST(BugTest, RaisesAnExceptionCarryingTheMessage) {
  try {
    raise_bug("坏了,必是 bug");
    FAIL();
  } catch (const Bug& bug) {
    EXPECT_STREQ(bug.what(), "坏了,必是 bug");
  }
}

}  // namespace
}  // namespace quorvel
