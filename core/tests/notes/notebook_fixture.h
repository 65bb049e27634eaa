// Seeding rows for the idea and topic tests: items and topics with chosen
// ids and times (written under the replay flag, so any state can be set up
// directly), links, and the refusal check that compares the whole database
// (rows and ops) before and after.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/result.h"
#include "support/test_space.h"

namespace quorvel::testing {

struct ItemSeed {
  std::string id;
  std::string content = "idea";
  std::string stage = "inbox";
  std::string created_at = "2026-09-01T08:00:00Z";
  std::optional<std::string> archived_at = std::nullopt;
  std::optional<std::string> sealed_at = std::nullopt;
  // Task columns need a key; idea columns must have none.
  std::optional<std::string> position = std::nullopt;
};

struct TopicSeed {
  std::string id;
  std::string title;
  std::optional<std::string> position = std::nullopt;
  std::string updated_at = "2026-09-01T00:00:00Z";
  std::optional<std::string> color = std::nullopt;
};

void seed_item(TestSpace& space, const ItemSeed& item);
void seed_topic(TestSpace& space, const TopicSeed& topic);
void seed_link(TestSpace& space, const std::string& item_id, const std::string& topic_id);

// One text of a query that must return exactly one row.
std::string scalar(db::Connection& conn, const std::string& sql);
int64_t count_rows(db::Connection& conn, const std::string& sql);

// The failed result's message, or a marker when it succeeded.
template <class T>
std::string error_of(const Result<T>& result) {
  return result.ok() ? std::string("<succeeded>") : result.error().message;
}

}  // namespace quorvel::testing

// Runs `call`, expects it to fail with `message`, and expects the database
// (every row, the op log and the clock's watermark) to be as it was.
#define EXPECT_REFUSED_UNCHANGED(space, call, message)                              \
  do {                                                                              \
    const auto qv_before_ = ::quorvel::testing::snapshot((space).conn);             \
    const auto qv_result_ = (call);                                                 \
    EXPECT_EQ(::quorvel::testing::error_of(qv_result_), std::string(message));     \
    EXPECT_EQ(::quorvel::testing::snapshot((space).conn), qv_before_);              \
    EXPECT_FALSE((space).conn.in_transaction());                                    \
  } while (false)
