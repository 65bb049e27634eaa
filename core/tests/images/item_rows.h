// Item rows for the comment, image and thumbnail tests, written straight into
// the table so those tests depend on nothing but the schema.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "clock/ulid.h"
#include "support/test_space.h"

namespace quorvel::testing {

// Inserts a live (or trashed) item born on this device; returns its new ULID.
// A task column needs a position.
inline std::string insert_item_row(TestSpace& space, const std::string& stage = "inbox",
                                   const std::optional<std::string>& position = std::nullopt,
                                   bool archived = false) {
  std::string id = clock::new_ulid();
  auto stmt = space.conn.prepare(
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device, "
      "position, archived_at) VALUES (?1, '条目', ?2, '2026-09-01T08:00:00Z', "
      "'2026-09-01T08:00:00Z', ?2, (SELECT value FROM sync_meta WHERE key = 'device_id'), ?3, ?4)");
  if (!stmt) throw std::runtime_error(stmt.error().message);
  std::optional<std::string> archived_at;
  if (archived) archived_at = "2026-09-02T08:00:00Z";
  auto bound = stmt->bind_all(id, stage, position, archived_at);
  if (!bound) throw std::runtime_error(bound.error().message);
  auto ran = stmt->run();
  if (!ran) throw std::runtime_error(ran.error().message);
  return id;
}

inline std::vector<unsigned char> bytes_of(std::string_view text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

}  // namespace quorvel::testing
