// Source items for the move tests: rows written straight into a space (so
// the tests depend on the schema, not on the notebook operations), the
// states a source item can be in, and the step helpers that unwrap results.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/ulid.h"
#include "move_item/export.h"
#include "move_item/package.h"
#include "support/test_space.h"

namespace quorvel::move_item::testing {

using quorvel::testing::TestSpace;

struct ItemSpec {
  std::string stage = "inbox";
  std::string content = "条目";
  std::optional<std::string> position;  // needed in a task column
  std::optional<std::string> due_on;
  std::optional<int64_t> priority;
  std::string created_at = "2026-09-01T08:00:00.123Z";
};

// A live item born on this device; returns its id.
std::string add_item(TestSpace& space, const ItemSpec& spec);
// A task in `stage` at key "a0" (or the key given).
std::string add_task(TestSpace& space, const std::string& stage,
                     const std::string& content = "任务", const std::string& position = "a0");

// A topic with this title (created through the topic operation, with its
// ops); returns its id.
std::string add_topic(TestSpace& space, const std::string& title);
void link(TestSpace& space, const std::string& item_id, const std::string& topic_id);
// Attaches an image through the image operation; returns its id.
std::string attach(TestSpace& space, const std::string& item_id, const std::string& bytes,
                   const std::string& mime = "image/png");
// An image row with the number given, and the counter raised to it.
std::string image_row(TestSpace& space, const std::string& item_id, int64_t seq,
                      const std::string& bytes = "\x89PNG");
std::string comment(TestSpace& space, const std::string& item_id, const std::string& text);

// A custom task column at key "a6".
std::string add_custom_column(TestSpace& space, const std::string& title = "评审");
// Tombstones a column the way a replayed remote delete does, which is
// possible while live cards still stand in it.
void tombstone_column_as_replay(TestSpace& space, const std::string& column_id);
// An image_add op of another device for the item, whose bytes never arrive.
void announce_image_from_peer(TestSpace& space, const std::string& item_id, int64_t seq);

// The export's package; fails the test on any other result.
std::unique_ptr<MovePackage> export_package(TestSpace& space, const std::string& item_id);

// The HLC-ordered op lines of `conn` after the first `skip`.
std::vector<std::string> op_lines_after(db::Connection& conn, size_t skip);
// "entity kind" of each op after the first `skip`.
std::vector<std::string> op_kinds_after(db::Connection& conn, size_t skip);

// The one row of a single-value query, as text ("NULL" for NULL).
std::string scalar(db::Connection& conn, const std::string& sql);

}  // namespace quorvel::move_item::testing
