/*
 * Runs several devices in one process, each with its own database and clock, that change data
 * apart and then swap ops until they should agree. random_local_change draws a weighted entry from
 * CHANGES and runs it on one device. exchange and settle read the ops an origin wrote itself and
 * apply them to the receivers in random order, while image bytes wait in the receiver's
 * pending_bytes and arrive separately. expect_converged then compares op logs and table contents.
 * The shared Devices object carries the trace, the counters and the simulated time, so draw_skews
 * has to run before skewed readings mean anything.
 */
#include "support/three_devices.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "board/columns.h"
#include "clock/clock.h"
#include "clock/hlc.h"
#include "comments/comments.h"
#include "db/open.h"
#include "identity/device_roster.h"
#include "images/images.h"
#include "notes/filing.h"
#include "notes/ideas.h"
#include "notes/merging.h"
#include "notes/promotion.h"
#include "notes/topics.h"
#include "replay/apply.h"
#include "replay/content_refs.h"
#include "replay/image_bytes.h"
#include "replay/image_numbering.h"
#include "replay/remote_op.h"
#include "spaces/space_name.h"
#include "sync/boot/battery.h"
#include "support/remote_ops.h"
#include "task/lifecycle.h"
#include "task/moves.h"
#include "task/tasks.h"

namespace quorvel::testing {

namespace {

// Durability is not under test here and every op is a commit: without the
// syncs a run costs its CPU time instead of the disk's.
void unsynced(db::Connection& conn) {
  // SQLite keeps this setting per connection and not in the file, so restart has to apply it again
  // to the connection it opens.
  auto done = conn.exec("PRAGMA synchronous = OFF");
  if (!done) throw std::runtime_error(done.error().message);
}

}  // namespace

// The id is taken from the clock that TestSpace has already loaded, so it is the identity that
// stamps this device's ops. Names follow the index: 0 is A, 1 is B, 2 is C.
Devices::Devices(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    auto device = std::make_unique<Device>();
    device->id = device->space.clock.device_id;
    device->name = static_cast<char>('A' + i);
    unsynced(device->space.conn);
    all.push_back(std::move(device));
  }
}

namespace {

// Pushes the device's clock up to what a fast wall clock would read, and does not pull it back.
// With shared time 1000 and a skew of 40 the reading is 1040: a clock at 1010 jumps to 1040, one
// at 1050 stays where it is.
void read_skewed_wall(const Devices& devices, Device& device) {
  if (device.skew_ms == 0) return;
  const uint64_t reading = devices.skewed_time_ms + device.skew_ms;
  clock::Clock& clock = device.space.clock;
  if (clock.wall_ms < reading) {
    // The counter may restart at zero because wall_ms has strictly grown, and stamps compare by
    // wall time before the counter. Resetting it without that growth could repeat a stamp already
    // given out.
    clock.wall_ms = reading;
    clock.counter = 0;
  }
}

}  // namespace

// Replaces the connection and the clock with ones read back from the same file, so what the old
// objects held only in memory is gone. The skew, the name and the pending image bytes belong to
// Device and survive.
void restart(Device& device) {
  TestSpace& space = device.space;
  must_ok(space.conn.close());
  space.conn = must(db::open(space.path));
  // The two heal steps below take the clock as an argument, so it has to be the reloaded one by
  // then, not the one from before the restart.
  space.clock = must(clock::Clock::load(space.conn));
  must_ok(spaces::heal_legacy_space_name(space.conn, space.clock));
  must_ok(notes::heal_legacy_topic_positions(space.conn, space.clock));
  unsynced(space.conn);
}

// Starts the simulated time at the real wall clock and draws a skew for each device independently,
// so two devices may share one. From here on the simulated time moves through advance_skewed_time
// and not with the real clock.
void draw_skews(Devices& devices, Rng& rng) {
  devices.skewed_time_ms = must(clock::wall_now_ms());
  // Steps from none to ten minutes. A device that draws 0 is left alone by read_skewed_wall and
  // runs on its own clock.
  static const uint64_t skews[] = {0, 3, 40, 2'000, 90'000, 600'000};
  for (auto& device : devices.all) {
    device->skew_ms = skews[uniform(rng, std::size(skews))];
    devices.trace.push_back(fmt::format("{} runs {} ms ahead", device->name, device->skew_ms));
  }
}

// Half of the calls move time by 1 to 20 ms. The other half leave it, so successive changes can
// fall in the same millisecond and the clock's counter has to tell their stamps apart.
void advance_skewed_time(Devices& devices, Rng& rng) {
  if (chance(rng, 0.5)) devices.skewed_time_ms += 1 + uniform(rng, 20);
}

// Each device restarts with probability p on its own, so one call may restart none of them or all.
void restart_some(Devices& devices, Rng& rng, double p) {
  for (auto& device : devices.all) {
    if (!chance(rng, p)) continue;
    restart(*device);
    ++devices.stats.restarts;
    devices.trace.push_back(fmt::format("{} restarts", device->name));
  }
}

namespace {

// ---------------------------------------------------------------- reading

std::string who(const Device& device) { return fmt::format("{} ({})", device.name, device.id); }

// Returns the whole result as text, with NULL turned into an empty string, so a caller can't tell
// the two apart. value_text is the reader to use where that difference matters. The optional
// argument is bound to ?1.
std::vector<std::vector<std::string>> read_rows(db::Connection& conn, std::string_view sql,
                                                std::optional<std::string_view> arg = {}) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().message);
  if (arg) {
    auto bound = stmt->bind(1, *arg);
    if (!bound) throw std::runtime_error(bound.error().message);
  }
  std::vector<std::vector<std::string>> rows;
  // A step has three outcomes: an error throws, false ends the rows, true gives one. Everything is
  // read before the function returns, so callers can write to the same tables while they walk the
  // result.
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) throw std::runtime_error(has_row.error().message);
    if (!*has_row) break;
    std::vector<std::string> row;
    for (int c = 0; c < stmt->column_count(); ++c) {
      row.push_back(stmt->column_is_null(c) ? "" : stmt->column_text(c));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The list must not be empty, since there would be no index to draw. The result refers into the
// list, so it is valid for as long as the list is.
template <class T>
const T& one_of(Rng& rng, const std::vector<T>& choices) {
  return choices[uniform(rng, choices.size())];
}

// A random row of the query's result. Rows come in rowid order, the order
// this device wrote them in, so that a seed picks the same targets on a
// rerun although ids are fresh ULIDs every time.
std::optional<std::vector<std::string>> pick_row(db::Connection& conn, Rng& rng,
                                                 std::string_view sql) {
  auto rows = read_rows(conn, sql);
  if (rows.empty()) return std::nullopt;
  return rows[uniform(rng, rows.size())];
}
// First column of a random row, for queries that select an id. Nothing comes back when the query
// has no rows.
std::optional<std::string> pick(db::Connection& conn, Rng& rng, std::string_view sql) {
  auto row = pick_row(conn, rng, sql);
  if (!row) return std::nullopt;
  return (*row)[0];
}

// Takes in archived and sealed items too, so edits and comments also land on items that are out of
// view.
constexpr std::string_view ANY_ITEM = "SELECT id FROM items ORDER BY rowid";
constexpr std::string_view LIVE_IDEA =
    "SELECT id FROM items WHERE stage IN ('inbox', 'filed') AND archived_at IS NULL ORDER BY rowid";
constexpr std::string_view INBOX_IDEA =
    "SELECT id FROM items WHERE stage = 'inbox' AND archived_at IS NULL ORDER BY rowid";
constexpr std::string_view ARCHIVED_IDEA =
    "SELECT id FROM items WHERE stage IN ('inbox', 'filed') AND archived_at IS NOT NULL "
    "ORDER BY rowid";
// The stage of a task is the id of its board column, so the column's kind is what tells tasks from
// ideas. This also finds tasks that sit in columns made during the run.
constexpr std::string_view LIVE_TASK =
    "SELECT i.id FROM items i JOIN board_column c ON c.id = i.stage WHERE c.kind = 'task' "
    "AND i.archived_at IS NULL AND i.sealed_at IS NULL ORDER BY i.rowid";
constexpr std::string_view TODO_TASK =
    "SELECT id FROM items WHERE stage = 'todo' AND archived_at IS NULL AND sealed_at IS NULL "
    "ORDER BY rowid";
constexpr std::string_view ARCHIVED_TASK =
    "SELECT i.id FROM items i JOIN board_column c ON c.id = i.stage WHERE c.kind = 'task' "
    "AND i.archived_at IS NOT NULL ORDER BY i.rowid";
constexpr std::string_view DONE_TASK =
    "SELECT id FROM items WHERE stage = 'done' AND archived_at IS NULL AND sealed_at IS NULL "
    "ORDER BY rowid";
constexpr std::string_view SEALED_TASK =
    "SELECT id FROM items WHERE sealed_at IS NOT NULL ORDER BY rowid";
constexpr std::string_view TOPIC = "SELECT id FROM topics ORDER BY rowid";
// Covers links of ideas and of tasks alike. unfile_idea and untag_task draw from the same rows, so
// either one may be run on the other's kind of item.
constexpr std::string_view LINK = "SELECT item_id, topic_id FROM item_topic ORDER BY rowid";
constexpr std::string_view LIVE_TASK_COLUMN =
    "SELECT id FROM board_column WHERE kind = 'task' AND tombstoned_at IS NULL ORDER BY rowid";
// Tombstoned columns are not filtered out here or in ANY_COLUMN, so a rename, reorder or delete
// can aim at a column that already has its tombstone. Moves of tasks use LIVE_TASK_COLUMN, which
// leaves those out.
constexpr std::string_view USER_COLUMN =
    "SELECT id FROM board_column WHERE system = 0 ORDER BY rowid";
constexpr std::string_view ANY_COLUMN = "SELECT id FROM board_column ORDER BY rowid";
constexpr std::string_view COMMENT = "SELECT id FROM item_comment ORDER BY rowid";
constexpr std::string_view IMAGE = "SELECT id FROM item_image ORDER BY rowid";
// Takes the item's id as ?1, so it goes through read_rows with an argument and not through pick.
constexpr std::string_view ITEM_IMAGE_SEQS =
    "SELECT seq FROM item_image WHERE item_id = ?1 ORDER BY seq";
// The few items that images go to, so that devices apart attach to the
// same item and collide on its numbers.
constexpr std::string_view FIRST_ITEMS = "SELECT id FROM items ORDER BY rowid LIMIT 3";

// ---------------------------------------------------------------- values

// Small vocabularies, so that devices apart often write the same title or
// name and concurrent edits meet on the same fields.
const std::vector<std::string> TEXTS = {"买菜",           "读书笔记", "idea",  "会议纪要",
                                        "  两边有空格  ", "",         "第二稿"};
// References in several spellings: two in one text, leading zeros, a space before the digit. They
// are used without looking at which numbers the item really has.
const std::vector<std::string> IMAGE_TEXTS = {"见图1", "图2和图3",   "插图1",
                                              "图007", "见图1和图2", "图 1"};
const std::vector<std::string> TITLES = {"工作", "生活", "读书", "A", "  B  "};
// The absent value means different things to its users: name_space turns it into an empty name,
// alias_device passes it on as absent.
const std::vector<std::optional<std::string>> NAMES = {"家", "公司", std::nullopt, "  家  "};
const std::vector<std::optional<std::string>> COLORS = {"#FF0000", "#00ff00", std::nullopt};
const std::vector<std::optional<std::string>> KINDS = {"项目", "领域", std::nullopt, " "};
const std::vector<std::optional<std::string>> DAYS = {"2026-03-01", "2026-12-31", std::nullopt};
const std::vector<std::optional<int64_t>> PRIORITIES = {1, 2, 3, std::nullopt};

// The result points into the string it was given, which must outlive it. Elements of the constant
// vectors above do, and so do locals of the calling function, but a temporary would be gone after
// the statement.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// ---------------------------------------------------------------- changes

struct Ctx {
  // Borrowed references for the length of one change. random_local_change builds the struct on its
  // stack, and nothing here owns a device or the generator.
  Device& dev;
  Devices& devices;
  Rng& rng;
  const ChangeMix& mix;
  db::Connection& conn() { return dev.space.conn; }
  clock::Clock& clock() { return dev.space.clock; }
};

// Nothing when the change found no target on this device.
using Attempt = std::optional<Status>;

// Drops the value and keeps the error, so that operations with different result types fit the one
// signature in CHANGES. A refusal stays a filled Attempt with an error inside, which is not the
// same as an empty Attempt.
template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return r.error();
  return {};
}

// In an image run an edit builds on the item's real numbers with probability 0.7. With images 1
// and 3 the text "idea" can become "idea见图1见图3", each number being added with probability 0.6.
// Otherwise a fixed image text is used four times in ten. A capture has no item yet and skips the
// first branch, and a run without images uses TEXTS.
std::string content_for(Ctx& c, const std::optional<std::string>& item_id) {
  if (c.mix.images && item_id && chance(c.rng, 0.7)) {
    // Refer to numbers the item's images have here, so that a renumbering
    // elsewhere has something to correct.
    std::string text = one_of(c.rng, TEXTS);
    for (const auto& row : read_rows(c.conn(), ITEM_IMAGE_SEQS, *item_id)) {
      if (chance(c.rng, 0.6)) text += "见图" + row[0];
    }
    return text;
  }
  if (c.mix.images && chance(c.rng, 0.4)) return one_of(c.rng, IMAGE_TEXTS);
  return one_of(c.rng, TEXTS);
}

// The caller owns `keep` because the returned view points into it. The neighbour is absent in
// three draws of ten, or when the query finds no rows. It is drawn without regard to the item
// being moved, so it can be that item itself, and the two neighbours can be equal or in the wrong
// order.
std::optional<std::string_view> maybe_neighbour(Ctx& c, std::string_view sql,
                                                std::optional<std::string>& keep) {
  if (chance(c.rng, 0.3)) return std::nullopt;
  keep = pick(c.conn(), c.rng, sql);
  return view(keep);
}

Attempt capture(Ctx& c) {
  return status_of(notes::capture(c.conn(), c.clock(), content_for(c, {})));
}

// An image run sends six edits in ten to the first three items, the ones that most images are
// attached to. That way the text and the numbers it refers to change on the same items.
Attempt edit(Ctx& c) {
  auto id = pick(c.conn(), c.rng, c.mix.images && chance(c.rng, 0.6) ? FIRST_ITEMS : ANY_ITEM);
  if (!id) return std::nullopt;
  return notes::edit(c.conn(), c.clock(), *id, content_for(c, id));
}

// Keeps "no target" apart from "refused": an empty query gives an empty Attempt, while whatever
// the operation answers is wrapped as a Status. The id lives in this frame until `run` returns, so
// views of it are good for the whole call.
Attempt with_target(Ctx& c, std::string_view sql,
                    const std::function<Status(const std::string&)>& run) {
  auto id = pick(c.conn(), c.rng, sql);
  if (!id) return std::nullopt;
  return run(*id);
}

Attempt archive_idea(Ctx& c) {
  return with_target(c, LIVE_IDEA,
                     [&](auto& id) { return notes::archive(c.conn(), c.clock(), id); });
}
Attempt restore_idea(Ctx& c) {
  return with_target(c, ARCHIVED_IDEA,
                     [&](auto& id) { return notes::restore(c.conn(), c.clock(), id); });
}
// Draws from archived ideas, so it finds a target only after an archive has happened or arrived on
// this device.
Attempt purge_idea(Ctx& c) {
  return with_target(c, ARCHIVED_IDEA,
                     [&](auto& id) { return notes::purge(c.conn(), c.clock(), id); });
}
Attempt delete_inbox(Ctx& c) {
  return with_target(c, INBOX_IDEA,
                     [&](auto& id) { return notes::delete_inbox(c.conn(), c.clock(), id); });
}
// Needs no target. With nothing archived it still runs, and its answer is counted as done or
// refused, not as "no target".
Attempt purge_all_ideas(Ctx& c) {
  return status_of(notes::purge_all_archived(c.conn(), c.clock()));
}

Attempt create_topic(Ctx& c) {
  return status_of(notes::create_topic(c.conn(), c.clock(), one_of(c.rng, TITLES)));
}
Attempt rename_topic(Ctx& c) {
  return with_target(c, TOPIC, [&](auto& id) {
    return notes::rename_topic(c.conn(), c.clock(), id, one_of(c.rng, TITLES));
  });
}
Attempt colour_topic(Ctx& c) {
  return with_target(c, TOPIC, [&](auto& id) {
    return notes::set_topic_color(c.conn(), c.clock(), id, view(one_of(c.rng, COLORS)));
  });
}
Attempt kind_topic(Ctx& c) {
  return with_target(c, TOPIC, [&](auto& id) {
    return notes::set_topic_kind(c.conn(), c.clock(), id, view(one_of(c.rng, KINDS)));
  });
}
Attempt reorder_topic(Ctx& c) {
  return with_target(c, TOPIC, [&](auto& id) {
    // Both strings are declared before the views taken from them and stay in scope through the
    // call that reads those views.
    std::optional<std::string> prev, next;
    auto p = maybe_neighbour(c, TOPIC, prev);
    auto n = maybe_neighbour(c, TOPIC, next);
    return notes::reorder_topic(c.conn(), c.clock(), id, p, n);
  });
}
Attempt delete_topic(Ctx& c) {
  return with_target(c, TOPIC,
                     [&](auto& id) { return notes::delete_topic(c.conn(), c.clock(), id); });
}
// An existing topic is used in seven draws of ten if there is one. Otherwise the idea is filed by
// title, which may be a title that some topic already carries. Exactly one of the two arguments is
// set.
Attempt file_idea(Ctx& c) {
  return with_target(c, LIVE_IDEA, [&](auto& item) {
    auto topic = pick(c.conn(), c.rng, TOPIC);
    if (topic && chance(c.rng, 0.7)) {
      return status_of(notes::file_to_topic(c.conn(), c.clock(), item, *topic, std::nullopt));
    }
    std::string title = one_of(c.rng, TITLES);
    return status_of(notes::file_to_topic(c.conn(), c.clock(), item, std::nullopt, title));
  });
}
Attempt unfile_idea(Ctx& c) {
  auto link = pick_row(c.conn(), c.rng, LINK);
  if (!link) return std::nullopt;
  return notes::remove_topic(c.conn(), c.clock(), (*link)[0], (*link)[1]);
}
// Source and target are drawn independently, so they can be the same topic. Half of the merges
// also pass a new title.
Attempt merge_topics(Ctx& c) {
  auto source = pick(c.conn(), c.rng, TOPIC);
  auto target = pick(c.conn(), c.rng, TOPIC);
  if (!source || !target) return std::nullopt;
  std::optional<std::string> title;
  if (chance(c.rng, 0.5)) title = one_of(c.rng, TITLES);
  return status_of(notes::merge_topics(c.conn(), c.clock(), {*source}, *target, view(title)));
}
Attempt promote(Ctx& c) {
  return with_target(c, LIVE_IDEA, [&](auto& id) {
    return status_of(notes::promote_to_task(c.conn(), c.clock(), id, one_of(c.rng, TITLES)));
  });
}
Attempt revert(Ctx& c) {
  return with_target(
      c, TODO_TASK, [&](auto& id) { return notes::revert_task_to_inbox(c.conn(), c.clock(), id); });
}

Attempt create_task(Ctx& c) {
  std::optional<std::string> topic;
  if (chance(c.rng, 0.3)) topic = pick(c.conn(), c.rng, TOPIC);
  return status_of(task::create(c.conn(), c.clock(), one_of(c.rng, TITLES),
                                view(one_of(c.rng, DAYS)), one_of(c.rng, PRIORITIES), view(topic)));
}
Attempt rename_task(Ctx& c) {
  return with_target(c, LIVE_TASK, [&](auto& id) {
    return task::rename(c.conn(), c.clock(), id, one_of(c.rng, TITLES));
  });
}
Attempt due_task(Ctx& c) {
  return with_target(c, LIVE_TASK, [&](auto& id) {
    return task::set_due(c.conn(), c.clock(), id, view(one_of(c.rng, DAYS)));
  });
}
Attempt prioritise_task(Ctx& c) {
  return with_target(c, LIVE_TASK, [&](auto& id) {
    return task::set_priority(c.conn(), c.clock(), id, one_of(c.rng, PRIORITIES));
  });
}
// Four draws in ten tag by title even when topics exist, so devices apart can bring in the same
// title independently. With no topic on the device the title is the only way.
Attempt tag_task(Ctx& c) {
  return with_target(c, LIVE_TASK, [&](auto& id) {
    auto topic = pick(c.conn(), c.rng, TOPIC);
    if (topic && chance(c.rng, 0.6)) return task::add_topic(c.conn(), c.clock(), id, *topic);
    return status_of(task::add_topic_by_title(c.conn(), c.clock(), id, one_of(c.rng, TITLES)));
  });
}
Attempt untag_task(Ctx& c) {
  auto link = pick_row(c.conn(), c.rng, LINK);
  if (!link) return std::nullopt;
  return task::remove_topic(c.conn(), c.clock(), (*link)[0], (*link)[1]);
}
Attempt archive_task(Ctx& c) {
  return with_target(c, LIVE_TASK,
                     [&](auto& id) { return task::archive(c.conn(), c.clock(), id); });
}
Attempt restore_task(Ctx& c) {
  return with_target(c, ARCHIVED_TASK,
                     [&](auto& id) { return task::restore(c.conn(), c.clock(), id); });
}
Attempt purge_task(Ctx& c) {
  return with_target(c, ARCHIVED_TASK,
                     [&](auto& id) { return task::purge(c.conn(), c.clock(), id); });
}
Attempt purge_all_tasks(Ctx& c) { return status_of(task::purge_all(c.conn(), c.clock())); }
Attempt seal_task(Ctx& c) {
  return with_target(c, DONE_TASK, [&](auto& id) { return task::seal(c.conn(), c.clock(), id); });
}
Attempt seal_all(Ctx& c) { return status_of(task::seal_all(c.conn(), c.clock())); }
Attempt unseal_task(Ctx& c) {
  return with_target(c, SEALED_TASK,
                     [&](auto& id) { return task::unseal(c.conn(), c.clock(), id); });
}
// The target can be the column the task is already in. With no live task column the lambda returns
// an ok Status, so the change counts as done and not as "no target".
Attempt move_task(Ctx& c) {
  return with_target(c, LIVE_TASK, [&](auto& id) {
    auto to = pick(c.conn(), c.rng, LIVE_TASK_COLUMN);
    if (!to) return Status{};
    return task::transition(c.conn(), c.clock(), id, *to, board::gate::RuntimeFacts{});
  });
}

Attempt create_column(Ctx& c) {
  return status_of(board::create_column(c.conn(), c.clock(), one_of(c.rng, TITLES),
                                        board::gate::RuntimeFacts{}));
}
Attempt rename_column(Ctx& c) {
  return with_target(c, USER_COLUMN, [&](auto& id) {
    return board::rename_column(c.conn(), c.clock(), id, one_of(c.rng, TITLES),
                                board::gate::RuntimeFacts{});
  });
}
Attempt reorder_column(Ctx& c) {
  return with_target(c, USER_COLUMN, [&](auto& id) {
    std::optional<std::string> prev, next;
    auto p = maybe_neighbour(c, ANY_COLUMN, prev);
    auto n = maybe_neighbour(c, ANY_COLUMN, next);
    return board::reorder_column(c.conn(), c.clock(), id, p, n, board::gate::RuntimeFacts{});
  });
}
Attempt delete_column(Ctx& c) {
  return with_target(c, USER_COLUMN, [&](auto& id) {
    return board::delete_column(c.conn(), c.clock(), id, board::gate::RuntimeFacts{});
  });
}

Attempt add_comment(Ctx& c) {
  return with_target(c, ANY_ITEM, [&](auto& id) {
    return status_of(comments::add(c.conn(), c.clock(), id, one_of(c.rng, TITLES)));
  });
}
Attempt remove_comment(Ctx& c) {
  return with_target(c, COMMENT,
                     [&](auto& id) { return comments::remove(c.conn(), c.clock(), id); });
}

Attempt name_space(Ctx& c) {
  auto name = one_of(c.rng, NAMES);
  return spaces::set_space_name(c.conn(), c.clock(), name.value_or(""));
}
// Any device of the run can be named, this one included, and even one whose ops this database has
// not yet received.
Attempt alias_device(Ctx& c) {
  const std::string& device = c.devices.all[uniform(c.rng, c.devices.all.size())]->id;
  return identity::set_device_alias(c.conn(), c.clock(), device, one_of(c.rng, NAMES));
}

// Makes 4 to 32 random bytes, 4 plus a draw from 0 to 28, and picks the type independently of
// them, so the data is not a real picture. Eight attachments in ten go to the first three items,
// which is what makes numbers collide.
Attempt attach_image(Ctx& c) {
  return with_target(c, chance(c.rng, 0.8) ? FIRST_ITEMS : ANY_ITEM, [&](auto& id) {
    std::vector<unsigned char> bytes(4 + uniform(c.rng, 29));
    for (auto& b : bytes) b = static_cast<unsigned char>(uniform(c.rng, 256));
    static const std::vector<std::string> types = {"image/png", "image/jpeg", "image/webp",
                                                   "image/gif"};
    return status_of(images::attach(c.conn(), c.clock(), id, bytes, one_of(c.rng, types)));
  });
}
Attempt remove_image(Ctx& c) {
  return with_target(c, IMAGE, [&](auto& id) { return images::remove(c.conn(), c.clock(), id); });
}

// A weight is a share of the total for the chosen mix, not a percentage, and 0 takes the change
// out of that mix. Attaching an image has 10 of the 37 image weights and none of the 93 others. A
// new entry lowers the odds of the rest and changes what a given seed does.
struct ChangeKind {
  const char* name;
  int weight;        // without images
  int image_weight;  // with images
  Attempt (*run)(Ctx&);
};

// The image runs keep fewer items and more edits of content, so that
// renumberings meet content that refers to the numbers.
const ChangeKind CHANGES[] = {
    {"capture", 8, 3, capture},
    {"edit", 6, 8, edit},
    {"archive idea", 3, 1, archive_idea},
    {"restore idea", 2, 1, restore_idea},
    {"purge idea", 2, 1, purge_idea},
    {"delete inbox idea", 2, 1, delete_inbox},
    {"purge all ideas", 1, 0, purge_all_ideas},
    {"create topic", 4, 1, create_topic},
    {"rename topic", 2, 0, rename_topic},
    {"colour topic", 2, 0, colour_topic},
    {"topic kind", 1, 0, kind_topic},
    {"reorder topic", 2, 0, reorder_topic},
    {"delete topic", 1, 0, delete_topic},
    {"file idea", 5, 1, file_idea},
    {"unfile idea", 2, 0, unfile_idea},
    {"merge topics", 1, 0, merge_topics},
    {"promote idea", 3, 1, promote},
    {"revert task", 2, 0, revert},
    {"create task", 4, 1, create_task},
    {"rename task", 2, 1, rename_task},
    {"task due day", 2, 0, due_task},
    {"task priority", 2, 0, prioritise_task},
    {"tag task", 2, 0, tag_task},
    {"untag task", 1, 0, untag_task},
    {"archive task", 2, 1, archive_task},
    {"restore task", 2, 0, restore_task},
    {"purge task", 2, 1, purge_task},
    {"purge all tasks", 1, 0, purge_all_tasks},
    {"seal task", 2, 0, seal_task},
    {"seal all", 1, 0, seal_all},
    {"unseal task", 1, 0, unseal_task},
    {"move task", 6, 1, move_task},
    {"create column", 2, 0, create_column},
    {"rename column", 2, 0, rename_column},
    {"reorder column", 1, 0, reorder_column},
    {"delete column", 1, 0, delete_column},
    {"add comment", 3, 1, add_comment},
    {"remove comment", 1, 0, remove_comment},
    {"space name", 2, 0, name_space},
    {"device alias", 2, 0, alias_device},
    {"attach image", 0, 10, attach_image},
    {"remove image", 0, 3, remove_image},
};

// ---------------------------------------------------------------- exchange

std::string op_text(const replay::RemoteOp& op) { return replay::to_json_bytes(op); }

// This device's watermark of an origin: its largest origin_seq there.
int64_t watermark(db::Connection& conn, const std::string& origin) {
  // An origin with no ops in the log gives 0. The largest number stands for everything below it,
  // which holds as long as an origin's ops are applied in order and without gaps. The queues in
  // deliver_batch keep to that.
  auto wm =
      conn.query_int("SELECT COALESCE(MAX(origin_seq), 0) FROM oplog WHERE origin = ?1", origin);
  if (!wm) throw std::runtime_error(wm.error().message);
  return wm->value_or(0);
}

// The ops the origin device wrote itself, after the receiver's watermark,
// in origin_seq order: what the origin would serve.
std::deque<replay::RemoteOp> own_ops_after(Device& origin, int64_t after) {
  std::deque<replay::RemoteOp> out;
  for (auto& op : logged_remote_ops(origin.space.conn)) {
    // From position 23 on, the stamp's text is the id of the device that wrote it, so this leaves
    // out ops that the origin merely received. The length test comes first because substr throws
    // when the position is past the end.
    if (op.hlc.size() > 23 && op.hlc.substr(23) == origin.id && op.origin_seq > after) {
      out.push_back(std::move(op));
    }
  }
  // Delivery relies on this order: applying a later op first would raise the watermark past an
  // earlier one, which would then not be offered again.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.origin_seq < b.origin_seq; });
  return out;
}

// The bytes of an image as the device that sent its image_add holds them:
// the device that attached it, which keeps them until a tombstone takes
// them.
std::optional<std::vector<unsigned char>> image_data(Device& sender, const std::string& image_id) {
  // No row means that the sender has dropped the image since it sent the op. hand_bytes treats
  // that as a normal outcome, while a failed query throws.
  auto stmt = sender.space.conn.prepare("SELECT data FROM item_image WHERE id = ?1");
  if (!stmt) throw std::runtime_error(stmt.error().message);
  if (auto bound = stmt->bind(1, image_id); !bound) throw std::runtime_error(bound.error().message);
  auto has_row = stmt->step();
  if (!has_row) throw std::runtime_error(has_row.error().message);
  if (!*has_row) return std::nullopt;
  return stmt->column_blob(0);
}

std::string bytes_outcome_text(const replay::BytesOutcome& outcome) {
  switch (outcome.kind) {
    case replay::BytesOutcomeKind::Stored:
      return fmt::format("stored as {}", outcome.number);
    case replay::BytesOutcomeKind::Dropped:
      return "dropped";
    case replay::BytesOutcomeKind::AlreadyPresent:
      return "already present";
  }
  return "?";
}

// Hands one image's bytes to the receiver. Bytes that their sender no
// longer holds belong to an image or item whose tombstone travels too, so
// they are forgotten.
bool hand_bytes(Devices& devices, Device& receiver, const std::string& image_id) {
  // The id must be pending, since the lookup is used without a test. False means that a test
  // failure has been recorded and the run should stop. True covers bytes that were dropped or gone
  // as well as stored ones.
  auto pending = receiver.pending_bytes.find(image_id);
  Device& sender = *devices.all[pending->second];
  // The entry goes before the bytes are tried, so an image is handed over once per image_add. The
  // id is still needed below, so it has to be a copy like those from pending_ids: a reference to
  // the map's own key would dangle here.
  receiver.pending_bytes.erase(pending);
  auto data = image_data(sender, image_id);
  if (!data) {
    devices.trace.push_back(
        fmt::format("  {} bytes of {}: gone from {}", receiver.name, image_id, sender.name));
    return true;
  }
  auto stored = replay::apply_image_bytes(receiver.space.conn, image_id,
                                          std::span<const uint8_t>(data->data(), data->size()));
  if (!stored) {
    ADD_FAILURE() << "apply_image_bytes refused the bytes of " << image_id << " on device "
                  << who(receiver) << ": " << stored.error().message;
    return false;
  }
  if (stored->kind == replay::BytesOutcomeKind::Stored) {
    ++devices.stats.bytes_stored;
    // Compares the number the op asked for with the number the bytes were stored under. If two
    // devices apart both attach image 2 to one item, one image_add can say 2 while its bytes are
    // stored as 3, and that raises bytes_at_new_number.
    auto declared = receiver.space.conn.query_int(
        "SELECT CAST(json_extract(payload, '$.seq') AS INTEGER) FROM oplog "
        "WHERE entity = 'image' AND kind = 'image_add' AND entity_id = ?1",
        image_id);
    if (!declared) throw std::runtime_error(declared.error().message);
    if (declared->value_or(0) != stored->number) ++devices.stats.bytes_at_new_number;
  }
  devices.trace.push_back(
      fmt::format("  {} bytes of {}: {}", receiver.name, image_id, bytes_outcome_text(*stored)));
  return true;
}

// A copy of the ids, because hand_bytes erases from the map while its callers walk the list.
std::vector<std::string> pending_ids(const Device& receiver) {
  std::vector<std::string> ids;
  for (const auto& [id, sender] : receiver.pending_bytes) ids.push_back(id);
  return ids;
}

// Each pending image is handed over with probability `share`, in random order: 1.0 after a full
// exchange delivers what is left, 0.5 after a partial one leaves some for later.
bool hand_some_bytes(Devices& devices, Device& receiver, Rng& rng, double share) {
  std::vector<std::string> ids = pending_ids(receiver);
  std::shuffle(ids.begin(), ids.end(), rng);
  for (const auto& id : ids) {
    if (!chance(rng, share)) continue;
    if (!hand_bytes(devices, receiver, id)) return false;
  }
  return true;
}

// One origin's ops for one receiver, taken from the front. While the head is held the ops behind
// it wait too, so the origin's order is kept.
struct OriginQueue {
  size_t origin = 0;  // index of the device whose ops these are
  std::deque<replay::RemoteOp> ops;
  bool held = false;  // its head waits for another op
  std::string held_message;
};

// Delivers to one receiver as one batch, as an engine's drain applies what
// arrived together: the content corrections of its renumberings are made
// at its end. Counts the ops applied in `moved`.
bool deliver_batch(Devices& devices, size_t r, Rng& rng, Reach reach, int64_t& moved,
                   replay::DueCorrections& due);

// The end of a batch on the receiver: its content corrections.
bool end_batch(Devices& devices, Device& receiver, replay::DueCorrections& due) {
  auto corrected = replay::correct_due_content(receiver.space.conn, receiver.space.clock, due);
  if (!corrected) {
    ADD_FAILURE() << "device " << who(receiver)
                  << " failed to correct contents: " << corrected.error().message;
    return false;
  }
  devices.stats.corrected += static_cast<int64_t>(corrected->size());
  for (const auto& item : *corrected) {
    devices.trace.push_back(fmt::format("  {} corrects the content of {}", receiver.name, item));
  }
  return true;
}

// end_batch stands first in the expression so that corrections for the ops already applied are
// made even when the delivery failed. With the operands swapped, && would skip it.
bool deliver_to(Devices& devices, size_t r, Rng& rng, Reach reach, int64_t& moved) {
  replay::DueCorrections due;
  bool delivered = deliver_batch(devices, r, rng, reach, moved, due);
  return end_batch(devices, *devices.all[r], due) && delivered;
}

// Merges the queues of the other devices at random: pick a queue whose head is not held, try its
// head, and either pop it or hold the queue. The order across origins is free, the order within
// one is fixed. It ends when each queue is empty or held, or returns false as soon as an op or
// some bytes are refused.
bool deliver_batch(Devices& devices, size_t r, Rng& rng, Reach reach, int64_t& moved,
                   replay::DueCorrections& due) {
  Device& receiver = *devices.all[r];
  std::vector<OriginQueue> queues;
  for (size_t o = 0; o < devices.all.size(); ++o) {
    if (o == r) continue;
    Device& origin = *devices.all[o];
    // The queue is filled once, from the receiver's watermark at the start. Ops that an origin
    // writes later wait for the next exchange.
    OriginQueue q{o, own_ops_after(origin, watermark(receiver.space.conn, origin.id)), false, ""};
    // Draws a length from 0 to the full size and cuts the tail. Of five ops a draw of 2 leaves the
    // first two, and the next exchange resumes at the third. Taking ops out of the middle would
    // leave gaps that the watermark hides.
    if (reach == Reach::Partial) q.ops.resize(uniform(rng, q.ops.size() + 1));
    queues.push_back(std::move(q));
  }
  while (true) {
    std::vector<OriginQueue*> ready;
    for (auto& q : queues) {
      if (!q.ops.empty() && !q.held) ready.push_back(&q);
    }
    if (ready.empty()) break;
    OriginQueue& q = *one_of(rng, ready);
    // A reference into the queue, so it must not be used after pop_front below.
    const replay::RemoteOp& op = q.ops.front();
    auto result = replay::apply_remote_op(receiver.space.conn, receiver.space.clock, op, due);
    if (!result) {
      const replay::OpError& e = result.error();
      // These two classes mean that the op may become applicable once another origin's op is in,
      // so its queue is set aside. Other errors fail the test at once, because waiting would not
      // cure them.
      if (e.error_class == replay::OpErrorClass::MissingDependency ||
          e.error_class == replay::OpErrorClass::Unknown) {
        ++devices.stats.holds;
        q.held = true;
        q.held_message = e.message;
        continue;
      }
      ADD_FAILURE() << "device " << who(receiver) << " refused an op as "
                    << replay::class_name(e.error_class) << ": " << e.message << "\nop "
                    << op_text(op);
      return false;
    }
    ++devices.stats.ops_applied;
    ++moved;
    if (result->kind == replay::OutcomeKind::Renumbered) ++devices.stats.renumbered;
    devices.trace.push_back(fmt::format("  {} <- {} {} {} {}: {}", receiver.name, op.entity,
                                        op.entity_id, op.kind, op.hlc,
                                        replay::kind_name(result->kind)));
    // Remembers which device to ask for the bytes. The op carries only the image's description,
    // and the bytes are handed over on their own at some later moment.
    if (op.entity == "image" && op.kind == "image_add")
      receiver.pending_bytes[op.entity_id] = q.origin;
    q.ops.pop_front();
    // The op just applied may be what a held head was waiting for, so the held queues are tried
    // again. The loop still ends: each success shortens a queue, and between two successes a queue
    // can be held only once.
    for (auto& other : queues) other.held = false;
    // Bytes arrive at any moment after their op: sometimes before the
    // image_add that renumbers their image, sometimes after.
    if (!receiver.pending_bytes.empty() && chance(rng, 0.3)) {
      // The temporary list lives until the end of the whole condition, so the id taken from it
      // stays valid during the call.
      if (!hand_bytes(devices, receiver, one_of(rng, pending_ids(receiver)))) return false;
    }
  }
  // After a full exchange an op still in a queue is held and no other queue can move, so what it
  // needs isn't coming. After a partial one that is normal: the missing op may have been cut off,
  // and the watermark makes the held op come again.
  if (reach == Reach::Full) {
    for (const auto& q : queues) {
      if (q.ops.empty()) continue;
      ADD_FAILURE() << "device " << who(receiver)
                    << " can never apply an op, held with: " << q.held_message << "\nop "
                    << op_text(q.ops.front());
      return false;
    }
    return hand_some_bytes(devices, receiver, rng, 1.0);
  }
  return hand_some_bytes(devices, receiver, rng, 0.5);
}

// Receivers take their turns in shuffled order, and in a partial exchange each is passed over with
// probability 0.3, so that devices fall behind by different amounts. `moved` is added to, not
// reset.
bool exchange_counting(Devices& devices, Rng& rng, Reach reach, int64_t& moved) {
  std::vector<size_t> order(devices.all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  devices.trace.push_back(reach == Reach::Full ? "full exchange" : "partial exchange");
  for (size_t r : order) {
    if (reach == Reach::Partial && chance(rng, 0.3)) continue;
    if (!deliver_to(devices, r, rng, reach, moved)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- comparing

// Device-local state, left out of the comparison:
// - oplog: compared on its own, as the op set;
// - sync_meta: this device's id, clock and sync settings;
// - sync_quarantine, sync_replay_active: the engine's and replay's own
//   bookkeeping, never synchronised;
// - item_revisions: the edit history, written by a trigger on each device
//   as contents arrive there, in its own order and at its own time;
// - item_image_counter: a local attach and replay raise it differently; only
//   "at least the high mark" is shared, not the value;
// - item_image_thumb: thumbnails are made on each device from its bytes.
// The schema has no FTS or other virtual tables, so no shadow tables need
// skipping; sqlite_* tables are SQLite's own.
const std::set<std::string> LOCAL_TABLES = {
    "oplog",          "sync_meta",          "sync_quarantine", "sync_replay_active",
    "item_revisions", "item_image_counter", "item_image_thumb"};
// items.updated_at is the receiving device's clock; item_image.created_at
// the moment its bytes were stored there.
const std::set<std::pair<std::string, std::string>> LOCAL_COLUMNS = {{"items", "updated_at"},
                                                                     {"item_image", "created_at"}};

// Writes the storage type into the text so that values which look alike still differ: integer 1 is
// 1, text is '1', a blob is x'31', and NULL has no quotes. The type is read before the value
// because SQLite may convert a column when it is fetched as another type.
std::string value_text(const db::Statement& stmt, int c) {
  sqlite3_stmt* raw = stmt.raw();
  switch (sqlite3_column_type(raw, c)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(raw, c));
    case SQLITE_FLOAT:
      return fmt::format("{}", sqlite3_column_double(raw, c));
    case SQLITE_BLOB: {
      std::string hex = "x'";
      for (unsigned char b : stmt.column_blob(c)) hex += fmt::format("{:02x}", b);
      return hex + "'";
    }
    default:
      return "'" + stmt.column_text(c) + "'";
  }
}

std::vector<std::string> table_lines(db::Connection& conn, const std::string& table) {
  // The name comes from sqlite_schema, not from input: a test reads every
  // table the schema has, so the statement text has to name it.
  auto stmt = conn.prepare("SELECT * FROM \"" + table + "\"");
  if (!stmt) throw std::runtime_error(stmt.error().message);
  std::vector<std::string> lines;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) throw std::runtime_error(has_row.error().message);
    if (!*has_row) break;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      std::string column = sqlite3_column_name(stmt->raw(), c);
      if (LOCAL_COLUMNS.count({table, column})) continue;
      // Tests the line and not the column index, since the first column may be one that was
      // skipped.
      if (!line.empty()) line += ", ";
      line += column + "=" + value_text(*stmt, c);
    }
    lines.push_back(std::move(line));
  }
  // Rows were written in a different order on each device, so they are compared as sorted lines.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Both lists must be sorted, as set_difference requires; op_set and table_lines return them that
// way. Repeats count: a line twice in one list and once in the other is shown once. Each side
// prints at most 15 lines, so 20 differences show 15 and "5 more".
std::string line_diff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> only_a, only_b;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  std::string out;
  auto list = [&](const char* head, const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size() && i < 15; ++i)
      out += fmt::format("  {} {}\n", head, lines[i]);
    if (lines.size() > 15) out += fmt::format("  {} ... {} more\n", head, lines.size() - 15);
  };
  list("first only:", only_a);
  list("other only:", only_b);
  return out;
}

}  // namespace

// Picks one change by weight, runs it on device `d` and puts the outcome in the trace. A refusal
// is counted and not reported as a failure, because random targets and values often break the
// application's rules.
void random_local_change(Devices& devices, size_t d, Rng& rng, const ChangeMix& mix) {
  int total = 0;
  for (const auto& kind : CHANGES) total += mix.images ? kind.image_weight : kind.weight;
  // The roll runs from 0 to total - 1, and the loop subtracts weights until it drops below zero.
  // Without images a roll of 9 becomes 1 after capture's 8 and -5 after edit's 6, so edit is
  // chosen; rolls 8 to 13 all lead there.
  int roll = static_cast<int>(uniform(rng, static_cast<size_t>(total)));
  const ChangeKind* chosen = &CHANGES[0];
  for (const auto& kind : CHANGES) {
    roll -= mix.images ? kind.image_weight : kind.weight;
    if (roll < 0) {
      chosen = &kind;
      break;
    }
  }
  Device& dev = *devices.all[d];
  // Has to come before the change, so that the ops it writes are stamped with the fast clock's
  // time.
  read_skewed_wall(devices, dev);
  Ctx ctx{dev, devices, rng, mix};
  Attempt attempt = chosen->run(ctx);
  // No target touches neither counter, so local_done and local_refused add up to the changes that
  // really ran.
  if (!attempt) {
    devices.trace.push_back(fmt::format("{} {}: no target", dev.name, chosen->name));
    return;
  }
  if (attempt->ok()) {
    ++devices.stats.local_done;
    devices.trace.push_back(fmt::format("{} {}: done", dev.name, chosen->name));
  } else {
    ++devices.stats.local_refused;
    devices.trace.push_back(
        fmt::format("{} {}: refused: {}", dev.name, chosen->name, attempt->error().message));
  }
}

bool exchange(Devices& devices, Rng& rng, Reach reach) {
  int64_t moved = 0;
  return exchange_counting(devices, rng, reach, moved);
}

// Applies exactly the next `count` ops from one origin to one receiver, for tests that need a
// fixed order. Nothing is held here, so an op whose dependency is missing fails the test. Image
// bytes are noted as pending and left for a later exchange.
bool deliver_ops(Devices& devices, size_t from, size_t to, size_t count) {
  Device& origin = *devices.all[from];
  Device& receiver = *devices.all[to];
  std::deque<replay::RemoteOp> ops = own_ops_after(origin, watermark(receiver.space.conn, origin.id));
  // Checked before anything is applied, so asking for too many leaves the receiver unchanged.
  if (ops.size() < count) {
    ADD_FAILURE() << who(origin) << " has " << ops.size() << " ops for " << who(receiver)
                  << ", not " << count;
    return false;
  }
  replay::DueCorrections due;
  for (size_t i = 0; i < count; ++i) {
    const replay::RemoteOp& op = ops[i];
    auto result = replay::apply_remote_op(receiver.space.conn, receiver.space.clock, op, due);
    if (!result) {
      ADD_FAILURE() << "device " << who(receiver) << " refused an op as "
                    << replay::class_name(result.error().error_class) << ": "
                    << result.error().message << "\nop " << op_text(op);
      return false;
    }
    ++devices.stats.ops_applied;
    if (result->kind == replay::OutcomeKind::Renumbered) ++devices.stats.renumbered;
    devices.trace.push_back(fmt::format("  {} <- {} {} {} {}: {}", receiver.name, op.entity,
                                        op.entity_id, op.kind, op.hlc,
                                        replay::kind_name(result->kind)));
    if (op.entity == "image" && op.kind == "image_add") receiver.pending_bytes[op.entity_id] = from;
  }
  return end_batch(devices, receiver, due);
}

// Repeats full exchanges until one moves nothing, which shows that no device still lacks an op it
// can be given. That last quiet pass counts too, so at most five passes may move ops.
bool settle(Devices& devices, Rng& rng) {
  for (int pass = 0; pass < 6; ++pass) {
    int64_t moved = 0;
    if (!exchange_counting(devices, rng, Reach::Full, moved)) return false;
    if (moved == 0) return true;
  }
  ADD_FAILURE() << "ops still move after six full exchanges";
  return false;
}

// The payload is compared as stored text, so the same JSON with its keys in another order counts
// as a difference. Sorting makes the result independent of log order.
std::vector<std::string> op_set(db::Connection& conn) {
  std::vector<std::string> lines;
  for (const OpRow& op : ops(conn)) {
    lines.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}", op.op_id, op.hlc, op.entity, op.entity_id,
                                op.kind, op.payload_text, op.origin_seq));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Table names come from the schema, so a new table is compared by default. One whose content may
// differ between devices has to be added to LOCAL_TABLES, or its column to LOCAL_COLUMNS.
Snapshot synced_projection(db::Connection& conn) {
  Snapshot out;
  for (const auto& row : read_rows(conn,
                                   "SELECT name FROM sqlite_schema WHERE type = 'table' AND name "
                                   "NOT LIKE 'sqlite_%' ORDER BY name")) {
    if (LOCAL_TABLES.count(row[0])) continue;
    out[row[0]] = table_lines(conn, row[0]);
  }
  return out;
}

// Needs at least one device. The others are compared with the first, which is enough because
// equality carries over between them. Failures are recorded without stopping, so one run shows
// every table that was found to differ.
void expect_converged(Devices& devices) {
  // Every device's tables must also be exactly what its op log implies.
  for (auto& device : devices.all) {
    auto audited = sync::boot::strict_battery(device->space.conn);
    if (!audited) ADD_FAILURE() << who(*device) << " fails the strict battery: " << audited.error().message;
  }
  Device& first = *devices.all[0];
  auto first_ops = op_set(first.space.conn);
  auto first_rows = synced_projection(first.space.conn);
  for (size_t i = 1; i < devices.all.size(); ++i) {
    Device& other = *devices.all[i];
    auto other_ops = op_set(other.space.conn);
    if (other_ops != first_ops) {
      ADD_FAILURE() << "op sets differ between " << who(first) << " and " << who(other) << "\n"
                    << line_diff(first_ops, other_ops);
    }
    auto other_rows = synced_projection(other.space.conn);
    for (const auto& [table, lines] : first_rows) {
      // A table that the other device lacks is created here as an empty list, so it is reported as
      // missing all of its rows.
      const auto& theirs = other_rows[table];
      if (theirs != lines) {
        ADD_FAILURE() << "table " << table << " differs between " << who(first) << " and "
                      << who(other) << "\n"
                      << line_diff(lines, theirs);
      }
    }
  }
}

// Checks that the number stored with each image is the one effective_seqs works out for it on that
// device, and that the item's counter hasn't fallen behind. It looks at each device by itself and
// does not compare them.
void expect_images_at_effective_numbers(Devices& devices) {
  for (auto& device : devices.all) {
    db::Connection& conn = device->space.conn;
    for (const auto& row :
         read_rows(conn, "SELECT id, item_id, seq FROM item_image ORDER BY rowid")) {
      auto numbering = replay::effective_seqs(conn, row[1]);
      if (!numbering) {
        ADD_FAILURE() << "effective_seqs failed: " << numbering.error().message;
        return;
      }
      // Stays -1 when the numbering doesn't know the image, which fails the comparison below for a
      // stored number of 0 or more.
      int64_t number = -1;
      if (*numbering && (*numbering)->numbers.count(row[0])) {
        number = (*numbering)->numbers.at(row[0]).first;
      }
      EXPECT_EQ(std::to_string(number), row[2])
          << "image " << row[0] << " of item " << row[1] << " on device " << device->id;
      auto counter =
          conn.query_int("SELECT last_seq FROM item_image_counter WHERE item_id = ?1", row[1]);
      if (!counter) throw std::runtime_error(counter.error().message);
      // A lower bound and not an exact value: with a high mark of 3 a counter of 5 passes and one
      // of 2 fails. A missing counter row reads as 0, which is enough only when the high mark is 0
      // too.
      int64_t high = *numbering ? (*numbering)->high : 0;
      EXPECT_GE(counter->value_or(0), high)
          << "the counter of item " << row[1] << " on device " << device->id;
    }
  }
}

// Waits until the wall clock has passed the stamp's millisecond, so that a wall reading taken
// afterwards is strictly later than the stamp.
void after_millisecond_of(const std::string& hlc) {
  auto parsed = clock::Hlc::parse(hlc);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  auto now = [] {
    auto ms = clock::wall_now_ms();
    if (!ms) throw std::runtime_error(ms.error().message);
    return *ms;
  };
  // Keeps the wait below to a couple of milliseconds. The stamp of a device that runs ahead could
  // be up to ten minutes in the future, so it is reported as a failure instead of being waited
  // for.
  if (parsed->wall_ms > now() + 1) {
    ADD_FAILURE() << "the stamp " << hlc << " is ahead of the wall clock";
    return;
  }
  while (now() <= parsed->wall_ms) {
  }
}

// The environment variable replaces the whole list with one seed, to rerun a single failing case.
// Set but empty counts as unset, and text that doesn't start with a number makes stoull throw.
std::vector<uint64_t> converge_seeds(const std::vector<uint64_t>& fixed) {
  if (const char* env = std::getenv("QUORVEL_CONVERGE_SEED"); env != nullptr && *env != '\0') {
    return {std::stoull(env)};
  }
  return fixed;
}

}  // namespace quorvel::testing
