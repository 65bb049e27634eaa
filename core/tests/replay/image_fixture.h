// Pieces of the image replay tests: image bytes and the image_add payload
// that declares them, the image rows of a space, and two devices' worth of
// delivery: every op of one space's log replayed on another, and every
// stored image's bytes handed over as the engine would after a pull.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "replay/apply.h"
#include "replay/image_bytes.h"
#include "support/remote_ops.h"
#include "support/test_space.h"

namespace quorvel::testing {

// `size` bytes that differ with `fill`, so two images never share a digest.
inline std::vector<uint8_t> image_data(uint8_t fill, size_t size = 64) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(fill + i * 7);
  return data;
}

inline nlohmann::json image_add_payload(std::string_view item_id, int64_t seq,
                                        const std::vector<uint8_t>& data,
                                        std::string_view mime = "image/png") {
  return {{"item_id", item_id},
          {"seq", seq},
          {"mime", mime},
          {"bytes", static_cast<int64_t>(data.size())},
          {"sha256", sha256_hex(data)}};
}

inline nlohmann::json image_tombstone_payload(std::string_view item_id) {
  return {{"item_id", item_id}};
}

// (image id, item id, seq) of every image row, by id.
using ImageRow = std::tuple<std::string, std::string, int64_t>;
inline std::vector<ImageRow> image_rows(db::Connection& conn) {
  auto stmt = must(conn.prepare("SELECT id, item_id, seq FROM item_image ORDER BY id"));
  std::vector<ImageRow> rows;
  while (must(stmt.step())) {
    rows.emplace_back(stmt.column_text(0), stmt.column_text(1), stmt.column_int64(2));
  }
  return rows;
}

inline int64_t image_counter(db::Connection& conn, const std::string& item_id) {
  return must(conn.query_int("SELECT last_seq FROM item_image_counter WHERE item_id = ?1",
                             item_id))
      .value_or(-1);
}

// Makes `later`'s next HLC greater than everything `earlier` has stamped,
// as if its wall clock ran ahead: keeps "who wrote first" out of the hands
// of the millisecond two ops happen to share.
inline void tick_after(TestSpace& later, const TestSpace& earlier) {
  clock::Hlc seen{earlier.clock.wall_ms, earlier.clock.counter, earlier.clock.device_id};
  must_ok(later.clock.observe(later.conn, seen));
}

// Replays every op of `from`'s log on `to` in HLC order (each origin in
// order, causes before effects); ops `to` holds already are AlreadyLogged.
inline void deliver_ops(TestSpace& from, TestSpace& to) {
  for (const auto& op : logged_remote_ops(from.conn)) {
    auto result = replay::apply_remote_op(to.conn, to.clock, op);
    ASSERT_TRUE(result.ok()) << op.entity << "/" << op.kind << " " << op.entity_id << ": "
                             << result.error().message;
  }
}

// Hands `to` the bytes of every image row of `from` whose add `to` has
// applied (the engine pulls bytes only for those).
inline void deliver_bytes(TestSpace& from, TestSpace& to) {
  auto stmt = must(from.conn.prepare("SELECT id, data FROM item_image ORDER BY id"));
  while (must(stmt.step())) {
    std::string id = stmt.column_text(0);
    auto known = must(to.conn.query_int(
        "SELECT 1 FROM oplog WHERE entity = 'image' AND entity_id = ?1 AND kind = 'image_add'", id));
    if (!known) continue;
    auto data = stmt.column_blob_view(1);
    auto stored = replay::apply_image_bytes(to.conn, id, data);
    ASSERT_TRUE(stored.ok()) << id << ": " << stored.error().message;
  }
}

}  // namespace quorvel::testing
