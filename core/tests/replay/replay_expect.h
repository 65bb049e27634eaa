// Shared pieces of the replay tests: a peer device that writes ops with
// rising HLCs and origin numbers, payloads of valid ops, and the two checks
// every case ends with: the op was accepted with a given outcome, or it was
// refused and the space is exactly as it was before the call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "replay/apply.h"
#include "replay/op_result.h"
#include "replay/remote_op.h"
#include "support/remote_ops.h"
#include "support/test_space.h"

namespace quorvel::testing {

using nlohmann::json;

// A 26-character id of the strict ULID form, for items, topics, comments and
// columns alike: "0" followed by 25 copies of `fill`. Only a Crockford
// base-32 `fill` (not I, L, O or U) gives an id that the shape check takes
// where it wants a ULID (comment, column and device ids, comment item ids).
inline std::string id_of(char fill) { return device_id(fill); }

inline constexpr std::string_view kCreatedAt = "2026-01-01T00:00:00.000Z";

// Another device of the space. Each op it writes takes the next origin
// number and, unless told a time, a wall clock one millisecond later.
struct Peer {
  explicit Peer(char fill) : device(device_id(fill)) {}

  std::string device;
  uint64_t wall_ms = 1'760'000'000'000;
  int64_t next_seq = 1;

  replay::RemoteOp op(std::string entity, std::string entity_id, std::string kind, json payload) {
    return op_at(++wall_ms, std::move(entity), std::move(entity_id), std::move(kind),
                 std::move(payload));
  }
  // At an explicit wall time (the peer's own later ops still count on).
  replay::RemoteOp op_at(uint64_t at_ms, std::string entity, std::string entity_id,
                         std::string kind, json payload) {
    return remote_op(std::move(entity), std::move(entity_id), std::move(kind), std::move(payload),
                     hlc_text(at_ms, 0, device), next_seq++);
  }
};

// Payloads of valid ops.
inline json item_create(std::string_view stage = "inbox", std::string_view content = "一条灵感") {
  return {{"content", content}, {"created_at", kCreatedAt}, {"stage", stage},
          {"born_stage", stage}, {"born_device", nullptr}};
}
inline json set_field(std::string_view field, json value) {
  return {{"field", field}, {"value", std::move(value)}};
}
inline json topic_create(std::string_view title = "话题") {
  return {{"title", title}, {"created_at", kCreatedAt}};
}
inline json comment_create(std::string_view item_id, std::string_view content = "评论") {
  return {{"item_id", item_id}, {"content", content}, {"created_at", kCreatedAt},
          {"born_device", nullptr}};
}
inline json column_create(std::string_view title = "自定义列", std::string_view position = "a6") {
  return {{"title", title}, {"kind", "task"}, {"system", false}, {"position", position},
          {"created_at", kCreatedAt}};
}
inline json link_payload(std::string_view item_id, std::string_view topic_id) {
  return {{"item_id", item_id}, {"topic_id", topic_id}};
}
inline json link_remove_payload(std::string_view item_id, std::string_view topic_id,
                                const std::vector<std::string>& observed) {
  json p = link_payload(item_id, topic_id);
  p["observed"] = observed;
  return p;
}
inline std::string link_id(std::string_view item_id, std::string_view topic_id) {
  return std::string(item_id) + ":" + std::string(topic_id);
}

inline int64_t marker_rows(db::Connection& conn) {
  return must(conn.query_int("SELECT COUNT(*) FROM sync_replay_active")).value_or(-1);
}

// Applies `op` and expects it accepted with `kind`, the marker table empty
// afterwards.
inline ::testing::AssertionResult applied_as(TestSpace& space, const replay::RemoteOp& op,
                                             replay::OutcomeKind kind) {
  auto result = replay::apply_remote_op(space.conn, space.clock, op);
  if (!result.ok()) {
    return ::testing::AssertionFailure()
           << op.entity << "/" << op.kind << " " << op.entity_id << " refused ("
           << replay::class_name(result.error().error_class) << "): " << result.error().message;
  }
  if (result->kind != kind) {
    return ::testing::AssertionFailure() << op.entity << "/" << op.kind << " " << op.entity_id
                                         << " gave " << replay::kind_name(result->kind)
                                         << ", expected " << replay::kind_name(kind);
  }
  if (space.conn.in_transaction()) {
    return ::testing::AssertionFailure() << "a transaction is still open after the call";
  }
  if (int64_t rows = marker_rows(space.conn); rows != 0) {
    return ::testing::AssertionFailure() << rows << " marker rows left behind";
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult applied(TestSpace& space, const replay::RemoteOp& op) {
  return applied_as(space, op, replay::OutcomeKind::Applied);
}

// Applies `op` and expects a refusal of class `expected_class` whose
// message is `message` exactly (or begins with it when `prefix_only`), with
// every row, op and sync_meta value (last_hlc included), the clock in
// memory and the marker table as they were, and no transaction left open.
inline ::testing::AssertionResult refused(TestSpace& space, const replay::RemoteOp& op,
                                          replay::OpErrorClass expected_class,
                                          std::string_view message, bool prefix_only = false) {
  Snapshot before = snapshot(space.conn);
  clock::Clock clock_before = space.clock;
  auto result = replay::apply_remote_op(space.conn, space.clock, op);
  if (result.ok()) {
    return ::testing::AssertionFailure() << op.entity << "/" << op.kind << " " << op.entity_id
                                         << " accepted as " << replay::kind_name(result->kind);
  }
  const replay::OpError& error = result.error();
  bool text_ok = prefix_only ? error.message.rfind(message, 0) == 0 : error.message == message;
  if (error.error_class != expected_class || !text_ok) {
    return ::testing::AssertionFailure()
           << "refused as " << replay::class_name(error.error_class) << " \"" << error.message
           << "\", expected " << replay::class_name(expected_class) << " \"" << message << "\""
           << (prefix_only ? " (prefix)" : "");
  }
  if (space.conn.in_transaction()) {
    return ::testing::AssertionFailure() << "a transaction is still open after the refusal";
  }
  if (snapshot(space.conn) != before) {
    return ::testing::AssertionFailure() << "the refusal changed the database";
  }
  if (space.clock.wall_ms != clock_before.wall_ms || space.clock.counter != clock_before.counter) {
    return ::testing::AssertionFailure() << "the refusal moved the clock";
  }
  if (int64_t rows = marker_rows(space.conn); rows != 0) {
    return ::testing::AssertionFailure() << rows << " marker rows left behind";
  }
  return ::testing::AssertionSuccess();
}

// One column of one row, as text ("NULL" for NULL); "(no row)" when absent.
inline std::string cell(db::Connection& conn, const std::string& sql, const std::string& id) {
  auto stmt = must(conn.prepare(sql));
  must_ok(stmt.bind(1, id));
  if (!must(stmt.step())) return "(no row)";
  return stmt.column_is_null(0) ? "NULL" : stmt.column_text(0);
}

}  // namespace quorvel::testing
