// Rows for the task tests: cards in any state (written under the replay flag,
// so sealed cards and done_at can be set up directly), topics, links and
// custom columns; small readers of one field; and the check that a refusal
// left every row, the op log and the clock's watermark as they were.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "support/test_space.h"

namespace quorvel::task_testing {

using testing::TestSpace;

inline constexpr char kSeededAt[] = "2026-09-01T08:00:00Z";

struct CardSeed {
  std::string id;
  std::string stage = "todo";
  // Task columns need a key; idea columns must have none.
  std::optional<std::string> position = "a0";
  std::string content = "任务";
  std::string created_at = kSeededAt;
  std::optional<std::string> archived_at = std::nullopt;
  std::optional<std::string> sealed_at = std::nullopt;
  std::optional<std::string> done_at = std::nullopt;
  std::optional<std::string> due_on = std::nullopt;
  std::optional<int64_t> priority = std::nullopt;
};

// An idea of `stage` (no key).
CardSeed idea(std::string id, std::string stage = "inbox");

void seed_card(TestSpace& space, const CardSeed& card);
void seed_topic(TestSpace& space, const std::string& id, const std::string& title,
                const std::optional<std::string>& position);
void seed_link(TestSpace& space, const std::string& item_id, const std::string& topic_id);
// A custom task column, optionally already deleted (tombstoned).
void seed_column(TestSpace& space, const std::string& id, const std::string& position,
                 bool tombstoned);

// One column of one item as text, "NULL" for NULL; `column` is a fixed name
// of the test.
std::string field(TestSpace& space, const std::string& item_id, const std::string& column);
int64_t count_rows(TestSpace& space, const std::string& sql);

template <class T>
std::string error_of(const Result<T>& result) {
  return result.ok() ? std::string("<succeeded>") : result.error().message;
}

using testing::must;
using testing::must_ok;

}  // namespace quorvel::task_testing

// Runs `call`, expects it to fail with `message`, and expects the database
// (every row, the op log and the clock's watermark) to be as it was and no
// transaction to be left open.
#define EXPECT_REFUSED_UNCHANGED(space, call, message)                            \
  do {                                                                            \
    const auto qv_before_ = ::quorvel::testing::snapshot((space).conn);           \
    const auto qv_result_ = (call);                                               \
    EXPECT_EQ(::quorvel::task_testing::error_of(qv_result_), std::string(message)); \
    EXPECT_EQ(::quorvel::testing::snapshot((space).conn), qv_before_);            \
    EXPECT_FALSE((space).conn.in_transaction());                                  \
  } while (false)
