// import_snapshot and the freshness check: refusals that change nothing,
// forged and damaged files refused before or after they are attached, and
// spaces of every kind of row arriving whole.
#include "sync/boot/import_snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "board/columns.h"
#include "notes/ideas.h"
#include "replay/apply.h"
#include "sync/boot/audit_space.h"
#include "sync/boot/battery.h"
#include "sync/boot/boot_test_hooks.h"
#include "sync/boot/import_fixture.h"
#include "support/remote_ops.h"
#include "support/three_devices.h"

namespace quorvel::sync::boot {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::must_ok;

// Drives import_snapshot against a joining space and compares that space before and after.
// Refusals are data: a Case holds a change to the space or the file and the message it must give,
// and expect_refused copies one shared snapshot, applies the changes, records the space, imports
// and compares. The later tests call import_snapshot directly, for path checks, whole arrivals and
// a detach that fails after the commit. That last one works through a step hook and a global open
// statement, both of which it clears before its first assertion.
constexpr std::string_view kPreEpoch =
    "这台设备有早于同步纪元的历史数据,只能作为账户首台,或清空后加入";

// An op under `device`'s id on an item of the file: after every op of the
// source in HLC order, seq 1 of its origin.
void forge_op_of(db::Connection& file, const std::string& device) {
  // value() needs a file with at least one item. The op points at a row the file really has, so
  // its origin is what sets it apart.
  std::string item = must(file.query_text("SELECT id FROM items LIMIT 1")).value();
  testing::insert_op(file, clock::new_ulid(), testing::hlc_text(4'000'000'000'000, 0, device), "item",
                     item, "set_field", {{"field", "content"}, {"value", "伪造"}}, 1);
}

// Runs `sql` on the file with the trigger `trigger` lifted for it and put
// back with its own text, so the file keeps this space's schema.
void edit_past_trigger(const fs::path& file, const std::string& trigger, const std::string& sql) {
  // The connection is local, so it ends before import_snapshot gets the file.
  db::Connection conn = open_received(file);
  // The text has to be read before the DROP, which takes the trigger's row out of sqlite_schema.
  std::string text =
      must(conn.query_text("SELECT sql FROM sqlite_schema WHERE name = ?1", trigger)).value();
  testing::must_exec(conn, "DROP TRIGGER " + trigger);
  testing::must_exec(conn, sql);
  // Creating a trigger neither fires it nor checks rows already there, so the edited row stays as
  // `sql` left it.
  testing::must_exec(conn, text);
}

// One refusal. The two hooks default to doing nothing, so a case spells out just the side it
// changes; `expected` has no default, and a case without it would throw when it is called. An
// empty expected text asks for the audits' common ending and takes precedence over `prefix_only`,
// which is for messages whose tail varies, such as one ending in an index name.
struct Case {
  std::string name;
  std::function<void(Joining&)> prepare_space = [](Joining&) {};
  std::function<void(Joining&, const fs::path&)> forge = [](Joining&, const fs::path&) {};
  std::function<std::string(Joining&)> expected;
  bool prefix_only = false;
};

// Each case: a notebook source, its snapshot received by a fresh space,
// one change to the space or the file, and the refusal; the space must be
// exactly as before and the file detached.
void expect_refused(const Case& c) {
  SCOPED_TRACE(c.name);
  // One notebook source for every case: its snapshot is copied per case.
  static Served source;
  // Built on the first call and reused by later ones, after `source`, which it needs. It goes into
  // the source's own directory, so it belongs to no single joining space.
  static const fs::path made = [] {
    testing::build_notebook_space(source.space);
    return receive_snapshot(source, source.boot);
  }();
  Joining joining;
  fs::path file = joining.boot / made.filename();
  // A copy per case lets a forge cut or damage the file without spoiling it for the next case.
  fs::copy_file(made, file);
  c.prepare_space(joining);
  c.forge(joining, file);
  // Taken after both hooks, so the rows a case adds itself count as the state to be kept. Taken
  // earlier, the foreign op of the second freshness case would show up as a change.
  const testing::Snapshot before = testing::snapshot(joining.space.conn);

  auto imported = import_snapshot(joining.space.conn, joining.space.clock, file);
  // A fatal failure leaves this function only; the caller's loop goes on with the next case.
  ASSERT_FALSE(imported.ok());
  const std::string expected = c.expected(joining);
  // This has to come before the prefix branch: every string starts with "", so an empty
  // expectation would accept any message there. The case "a row without its op" sets both.
  if (expected.empty()) {
    // One of the audits, whose sentences end so.
    EXPECT_TRUE(imported.error().message.ends_with("整体回滚")) << imported.error().message;
  } else if (c.prefix_only) {
    EXPECT_TRUE(imported.error().message.starts_with(expected)) << imported.error().message;
  } else {
    EXPECT_EQ(imported.error().message, expected);
  }
  EXPECT_EQ(testing::snapshot(joining.space.conn), before);
  // An attachment is a state of the connection and not a row, so it is asked for separately. A
  // name left attached would stand in the way of a later import on the same connection.
  EXPECT_FALSE(boot_attached(joining.space.conn));
}

// Wraps a fixed message as a Case's `expected`. The string is captured by value, so it outlives
// the call.
std::function<std::string(Joining&)> text(std::string t) {
  return [t](Joining&) { return t; };
}

// Makes a forge that runs when its case does, not when the table of cases is built. `sql` may hold
// several statements, as the view case does with its DROP and CREATE.
std::function<void(Joining&, const fs::path&)> forge_sql(std::string sql) {
  return [sql](Joining&, const fs::path& file) {
    db::Connection conn = open_received(file);
    testing::write_as_replay(conn, [&] { testing::must_exec(conn, sql); });
  };
}

// The file stays intact in these cases, so each refusal comes from the state of the joining space
// alone.
TEST(ImportSnapshot, RefusalsOfTheFreshnessCheckAndThePathChangeNothing) {
  const std::vector<Case> cases = {
      {.name = "bootstrapped already",
       .prepare_space = [](Joining& j) {
         // A successful import leaves this same key behind, so the hand-written row stands for a
         // space that has already been through one.
         must(j.space.conn.execute("INSERT INTO sync_meta (key, value) VALUES ('bootstrapped_at', '2024-01-01T00:00:00Z')"));
       },
       .expected = text("本机已完成过引导:同步走水位追赶,不再引导")},
      {.name = "an op of another device",
       .prepare_space = [](Joining& j) {
         // The captured idea alone would not bar the import: a joiner with ops of its own is
         // accepted further down. The op inserted under C's id is what makes this history shared.
         std::string item = must(notes::capture(j.space.conn, j.space.clock, "本地"));
         testing::insert_op(j.space.conn, clock::new_ulid(),
                            testing::hlc_text(4'000'000'000'000, 0, testing::device_id('C')), "item",
                            item, "set_field", {{"field", "content"}, {"value", "别人"}}, 1);
       },
       .expected = text("本机已有同步历史(含他人设备的 op):走水位追赶,不再引导")},
      {.name = "a local item without its create op",
       .prepare_space = [](Joining& j) {
         must(notes::capture(j.space.conn, j.space.clock, "op 被抹掉"));
         testing::allow_oplog_edits(j.space.conn);
         // The item stays while its op goes, which leaves a row that the log cannot account for.
         testing::must_exec(j.space.conn, "DELETE FROM oplog");
       },
       .expected = text(std::string(kPreEpoch))},
  };
  for (const Case& c : cases) expect_refused(c);
}

// Here the joining space stays fresh and the file alone is changed. Messages with a fixed text are
// compared whole; those that end in a varying detail are compared by their start.
TEST(ImportSnapshot, ForgedAndDamagedFilesAreRefusedAndChangeNothing) {
  const std::vector<Case> cases = {
      {.name = "another user_version",
       .forge = forge_sql("PRAGMA user_version = 36"),
       .expected = text("快照版本不同(对端库 v36,本机 v37):请两端升级到同一版本后重新引导")},
      {.name = "no device id",
       .forge = [](Joining&, const fs::path& file) {
         // Deleting this row is barred by a trigger of the schema, so the edit goes through
         // edit_past_trigger.
         edit_past_trigger(file, "trg_sync_meta_device_id_no_delete",
                           "DELETE FROM sync_meta WHERE key = 'device_id'");
       },
       .expected = text("快照缺 device_id(不是青札同步库?)")},
      {.name = "this device's own id",
       .forge = [](Joining& j, const fs::path& file) {
         // The joiner's id exists only once the case runs, so the statement is formatted here
         // instead of being passed to forge_sql.
         edit_past_trigger(file, "trg_sync_meta_device_id_frozen",
                           fmt::format("UPDATE sync_meta SET value = '{}' WHERE key = 'device_id'",
                                       j.device_id()));
       },
       .expected = text("快照来自本机自己(引导编排出错),拒导入")},
      {.name = "an op under this device's id",
       .forge = [](Joining& j, const fs::path& file) {
         db::Connection conn = open_received(file);
         // One forged op, hence the count of 1 in the message.
         forge_op_of(conn, j.device_id());
       },
       .expected = text("导入后发现 1 条以本机 device_id 为 origin 的 op(快照伪造本机历史),整体回滚")},
      {.name = "a row without its op",
       .forge = forge_sql("INSERT INTO topics (id, title, created_at, updated_at, color, position, kind) "
                          "SELECT '01HZZZZZZZZZZZZZZZZZZZZZZT', '无 op', created_at, updated_at, color, "
                          "position, kind FROM topics LIMIT 1"),
       .expected = text(""), .prefix_only = true},
      {.name = "a view for a table",
       .forge = forge_sql("DROP TABLE item_revisions; CREATE VIEW item_revisions AS SELECT 1 AS "
                          "revision_id, id AS item_id, content, archived_at FROM items"),
       .expected = text("快照的库结构与本机不同(快照含 view「item_revisions」),拒导入")},
      {.name = "an extra trigger",
       .forge = forge_sql("CREATE TRIGGER trg_forged AFTER INSERT ON topics BEGIN SELECT 1; END"),
       .expected = text("快照的库结构与本机不同(快照多出 trigger「trg_forged」),拒导入")},
      {.name = "a missing index",
       .forge = [](Joining&, const fs::path& file) {
         db::Connection conn = open_received(file);
         // The NOT NULL test leaves out the indexes SQLite makes itself for UNIQUE and PRIMARY
         // KEY, which cannot be dropped. Which index comes first is not fixed, so the message is
         // checked only up to its name.
         std::string index = must(conn.query_text(
             "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL LIMIT 1")).value();
         testing::must_exec(conn, "DROP INDEX " + index);
       },
       .expected = text("快照的库结构与本机不同(快照缺 index「"), .prefix_only = true},
      {.name = "a truncated file",
       .forge = [](Joining&, const fs::path& file) {
         // The first half is kept, header included, so the file still begins like a database and
         // its loss shows only when its pages are checked.
         fs::resize_file(file, fs::file_size(file) / 2);
       },
       .expected = text("快照 quick_check 不过,拒导入:"), .prefix_only = true},
      {.name = "damaged pages",
       .forge = [](Joining&, const fs::path& file) {
         // "r+b" edits in place and keeps the length, unlike the truncated case.
         std::FILE* f = std::fopen(file.c_str(), "r+b");
         const long middle = static_cast<long>(fs::file_size(file) / 2);
         // Offsets 0, 97, ... 4074 from the middle: 43 bytes spread over 4096, so the damage does
         // not hang on one byte that might lie in unused space.
         for (long at = middle; at < middle + 4096; at += 97) {
           std::fseek(f, at, SEEK_SET);
           std::fputc(0xA5, f);
         }
         std::fclose(f);
       },
       .expected = text("快照 quick_check 不过,拒导入:"), .prefix_only = true},
      {.name = "a symbolic link",
       .forge = [](Joining& j, const fs::path& file) {
         fs::rename(file, j.dir.path() / "elsewhere.sqlite3");
         // The target is the intact snapshot under another name. A check that followed links would
         // find a regular file and let it through.
         fs::create_symlink(j.dir.path() / "elsewhere.sqlite3", file);
       },
       .expected = text("快照不是普通文件,拒导入:"), .prefix_only = true},
  };
  for (const Case& c : cases) expect_refused(c);
}

// The refusals share one joining space, which works because a refused import leaves it as it was.
TEST(ImportSnapshot, PathsAreCheckedBeforeAnythingIsAttached) {
  Served source;
  Joining joining;
  // In a URI '#' starts the fragment, so the path would end at "a". The last directory is still
  // named .boot, which keeps the location check from being the reason.
  const fs::path odd = joining.dir.path() / "a#b" / ".boot";
  fs::create_directories(odd);
  fs::path hashed = odd / "boot-recv-x.sqlite3";
  fs::copy_file(receive_snapshot(source, joining.boot), hashed);
  auto refused = import_snapshot(joining.space.conn, joining.space.clock, hashed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, fmt::format("快照路径含 URI 保留字符,拒挂载:{}", hashed.string()));

  // The name and the content are those of a received file; only the parent directory is wrong.
  fs::path outside = joining.dir.path() / "boot-recv-y.sqlite3";
  fs::copy_file(receive_snapshot(source, joining.boot), outside);
  refused = import_snapshot(joining.space.conn, joining.space.clock, outside);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("快照文件不在引导目录 .boot 里,拒导入:"));

  // '%' becomes "%25", which SQLite decodes back to '%' on opening; mode=ro keeps the snapshot
  // from being written through the attachment.
  EXPECT_EQ(attach_uri("/tmp/a%b/.boot/f.sqlite3"), "file:///tmp/a%25b/.boot/f.sqlite3?mode=ro");
  // Backslashes turn into slashes, and the drive letter gets a slash in front so that it is not
  // read as the URI's authority.
  EXPECT_EQ(attach_uri("C:\\Users\\q\\.boot\\f.sqlite3"), "file:///C:/Users/q/.boot/f.sqlite3?mode=ro");
  // The doubled slash is reduced to one; otherwise "srv" could be taken for a host.
  EXPECT_EQ(attach_uri("//srv/x"), "file:///srv/x?mode=ro");
}

TEST(ImportSnapshot, APercentInThePathAttachesAndAnEmptyLogLeavesTheClock) {
  Served source;  // no ops at all
  Joining joining;
  // Unescaped, "%41" would be decoded to 'A' and SQLite would look for "aAb", so success here
  // shows that the path was escaped.
  const fs::path odd = joining.dir.path() / "a%41b" / ".boot";
  fs::create_directories(odd);
  fs::path file = odd / "boot-recv-z.sqlite3";
  fs::copy_file(receive_snapshot(source, joining.boot), file);
  // Kept as an optional, so a missing row before and after also compares equal.
  const auto stored_clock = must(joining.space.conn.query_text("SELECT value FROM sync_meta WHERE key = 'last_hlc'"));
  auto imported = import_snapshot(joining.space.conn, joining.space.clock, file);
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  EXPECT_EQ(imported->op_count, 0u);
  EXPECT_FALSE(imported->restart_reason);
  EXPECT_EQ(must(joining.space.conn.query_text("SELECT value FROM sync_meta WHERE key = 'last_hlc'")),
            stored_clock);
  EXPECT_TRUE(must(transport::meta_get(joining.space.conn, "bootstrapped_at")));
  // The marker written by the first import now refuses the second, with the same message the
  // hand-set row gave.
  auto again = import_snapshot(joining.space.conn, joining.space.clock, file);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "本机已完成过引导:同步走水位追赶,不再引导");
}

// A source whose seed column 'doing' was renamed there and deleted both
// there and, earlier, on a third device whose op it received.
void rename_and_tombstone_doing_twice(Served& source) {
  testing::TestSpace third;
  must_ok(board::delete_column(third.conn, third.clock, "doing", board::gate::RuntimeFacts{}));
  // The third device's delete has to be the earlier one in HLC order; ops of two devices within
  // one millisecond could sort either way.
  testing::after_millisecond_of(testing::ops(third.conn).back().hlc);
  must_ok(board::rename_column(source.space.conn, source.space.clock, "doing", "进行中",
                               board::gate::RuntimeFacts{}));
  must_ok(board::rename_column(source.space.conn, source.space.clock, "todo", "待办",
                               board::gate::RuntimeFacts{}));
  must_ok(board::delete_column(source.space.conn, source.space.clock, "doing", board::gate::RuntimeFacts{}));
  // The older delete is applied after the source's own, so arrival order is the reverse of HLC
  // order. Taking the last one to arrive would give the wrong time.
  for (const auto& op : testing::logged_remote_ops(third.conn)) {
    auto applied = replay::apply_remote_op(source.space.conn, source.space.clock, op);
    ASSERT_TRUE(applied.ok());
  }
}

TEST(ImportSnapshot, ANotebookSpaceArrivesWholeBesideTheJoinersOwnOps) {
  Served source;
  testing::build_notebook_space(source.space);
  rename_and_tombstone_doing_twice(source);
  // A precondition: make_snapshot refuses a space that fails this battery.
  ASSERT_TRUE(strict_battery(source.space.conn).ok());
  const std::string earliest = must(source.space.conn.query_text(
      "SELECT MIN(hlc) FROM oplog WHERE entity = 'board_column' AND entity_id = 'doing' AND kind = 'tombstone'")).value();
  // Makes sure both deletes are in the log; with one alone, the check against the earliest would
  // prove nothing.
  ASSERT_EQ(must(source.space.conn.query_int(
                "SELECT COUNT(*) FROM oplog WHERE entity_id = 'doing' AND kind = 'tombstone'")),
            2);

  Joining joining;
  std::string own = must(notes::capture(joining.space.conn, joining.space.clock, "加入前本机写的"));
  fs::path file = receive_snapshot(source, joining.boot);
  auto imported = import_snapshot(joining.space.conn, joining.space.clock, file);
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  db::Connection& conn = joining.space.conn;
  // The counts are those of the snapshot. The joiner's own idea, already in the space, is not
  // among them.
  EXPECT_EQ(imported->item_count, static_cast<uint64_t>(*must(source.space.conn.query_int("SELECT COUNT(*) FROM items"))));
  EXPECT_EQ(imported->op_count, static_cast<uint64_t>(*must(source.space.conn.query_int("SELECT COUNT(*) FROM oplog"))));
  EXPECT_FALSE(imported->restart_reason);
  EXPECT_FALSE(boot_attached(conn));
  EXPECT_TRUE(strict_battery(conn).ok()) << strict_battery(conn).error().message;
  EXPECT_EQ(must(conn.query_text("SELECT tombstoned_at FROM board_column WHERE id = 'doing'")), earliest);
  EXPECT_EQ(must(conn.query_text("SELECT title FROM board_column WHERE id = 'todo'")), "待办");
  EXPECT_EQ(must(conn.query_int("SELECT COUNT(*) FROM sync_board_column_tombstone_apply")), 0);
  const std::string newest = must(conn.query_text("SELECT MAX(hlc) FROM oplog")).value();
  // Compared as text with the first 22 characters of the newest op. A prefix never sorts after the
  // string it was cut from, so a clock equal to that op passes, and a missing row, read as "",
  // fails.
  EXPECT_GE(must(conn.query_text("SELECT value FROM sync_meta WHERE key = 'last_hlc'")).value_or(""),
            newest.substr(0, 22));

  // Without the joiner's own idea, what it holds is what the source holds.
  testing::Snapshot theirs = testing::synced_projection(source.space.conn);
  testing::Snapshot mine = testing::synced_projection(conn);
  for (auto& [table, rows] : mine) {
    // Rows are plain text here, so searching for the idea's id finds its item and whatever refers
    // to it, in any table.
    std::erase_if(rows, [&](const std::string& row) { return row.find(own) != std::string::npos; });
  }
  EXPECT_EQ(mine, theirs);
}

// The snapshot stays locked by a read left open, so the detach fails after
// the commit.
sqlite3_stmt* g_open_read = nullptr;
void hold_a_read(std::string_view step, sqlite3* conn) {
  if (step != "import committing") return;
  sqlite3_prepare_v2(conn, "SELECT id FROM boot.items", -1, &g_open_read, nullptr);
  // One step without a reset leaves the statement active, and SQLite refuses to detach a database
  // that is being read.
  sqlite3_step(g_open_read);
}

// Once the commit is done the import counts as a success, and the failed detach is reported beside
// the counts through restart_reason.
TEST(ImportSnapshot, AFailedDetachAfterTheCommitStillGivesTheCounts) {
  Served source;
  testing::build_notebook_space(source.space);
  Joining joining;
  fs::path file = receive_snapshot(source, joining.boot);
  set_step_hook_for_tests(hold_a_read);
  auto imported = import_snapshot(joining.space.conn, joining.space.clock, file);
  set_step_hook_for_tests(nullptr);
  // Finalized ahead of the assertions, since one that returned early would leave the read open on
  // the connection.
  sqlite3_finalize(g_open_read);
  g_open_read = nullptr;
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  ASSERT_TRUE(imported->restart_reason);
  EXPECT_TRUE(imported->restart_reason->starts_with("卸载快照失败(连接仍挂着引导库,须以新连接重开):"))
      << *imported->restart_reason;
  EXPECT_GT(imported->item_count, 0u);
  EXPECT_TRUE(must(transport::meta_get(joining.space.conn, "bootstrapped_at")));
  // With the read gone the detach goes through. It would fail for a name that is not attached, so
  // this also shows that the snapshot was still there.
  testing::must_exec(joining.space.conn, "DETACH DATABASE boot");
}

}  // namespace
}  // namespace quorvel::sync::boot
