/*
 * Checks that a notebook database whose rows contradict its op log is refused with an exact
 * message, and that a consistent one passes. A case starts from a fresh space, then writes the log
 * or a table alone, so that the two sides disagree in one known way. Hand-written ops go through
 * ForeignOps, direct table writes through write_as_replay, and expect_failure compares the message
 * whole, counts included. Three of the audits also take a schema prefix and a label, so the same
 * checks can run on the open database or on a snapshot attached to it as boot.
 */
#include "sync/boot/tombstone_audits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "clock/ulid.h"
#include "comments/comments.h"
#include "identity/device_roster.h"
#include "notes/ideas.h"
#include "spaces/space_name.h"
#include "support/remote_ops.h"
#include "support/test_space.h"
#include "sync/boot/audit_space.h"

namespace quorvel::sync::boot {
namespace {

using nlohmann::json;
using testing::device_id;
using testing::hlc_text;
using testing::must;
using testing::must_exec;
using testing::must_ok;
using testing::NotebookIds;
using testing::TestSpace;

// Ops written by hand come from device Z, one per millisecond from `wall`,
// so they never collide with the space's own origin.
struct ForeignOps {
  // Held by reference, so the space that owns the connection must outlive this object.
  db::Connection& conn;
  // The winner cases rely on these stamps ordering after the ones from notebook calls: a
  // hand-written op must beat a name or alias set just before it.
  uint64_t wall = 4'000'000'000'000;
  // Raised before use, so the first op gets seq 1 and the stamp wall + 1. A temporary starts again
  // from 0, and two of them on one space would repeat both numbers for device Z. A case that needs
  // several ops must keep one instance, as CommentSpace does.
  int64_t seq = 0;

  // The cases count on this leaving the entity tables as they were: a row that is missing or stale
  // after the op is the contradiction the audit has to find.
  void add(const std::string& entity, const std::string& entity_id, const std::string& kind,
           const json& payload) {
    ++seq;
    testing::insert_op(conn, clock::new_ulid(), hlc_text(wall + static_cast<uint64_t>(seq), 0,
                                                        device_id('Z')),
                       entity, entity_id, kind, payload, seq);
  }
};

// The tombstone audit is called separately because it takes no prefix or label. With several
// contradictions in one database the order here decides which message is seen, so a test that
// expects the device message needs the first two audits to pass.
Status run_all(db::Connection& conn, std::string_view prefix, std::string_view label) {
  QV_TRY(audit_comment_semantics(conn, prefix, label));
  QV_TRY(audit_space_profile_semantics(conn, prefix, label));
  return audit_device_profile_semantics(conn, prefix, label);
}

// The ASSERT guards the read of error() on the next line. It returns from this helper only, so the
// calling test carries on after a failure.
void expect_failure(const Status& result, const std::string& expected) {
  ASSERT_FALSE(result.ok()) << "expected: " << expected;
  EXPECT_EQ(result.error().message, expected);
}

TEST(TombstoneAudits, AnEmptySpacePassesAllFour) {
  TestSpace space;
  EXPECT_TRUE(audit_tombstone_resurrection(space.conn).ok());
  auto result = run_all(space.conn, "", "本库");
  EXPECT_TRUE(result.ok()) << result.error().message;
}

// The entity's row stays in place while the log gains its tombstone, which is the state a damaged
// snapshot would show. Images use their own op kind, image_tombstone, so the kind is part of the
// table.
TEST(TombstoneResurrection, NoRowSurvivesItsTombstoneOp) {
  struct Case {
    const char* entity;
    const char* kind;
    std::string NotebookIds::*id;
  };
  const Case cases[] = {
      {"item", "tombstone", &NotebookIds::task},
      {"topic", "tombstone", &NotebookIds::topic},
      {"image", "image_tombstone", &NotebookIds::kept_image},
      {"comment", "tombstone", &NotebookIds::comment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    // A new space for each case keeps the expected count at 1; tombstones left over from earlier
    // cases would raise it or change which entity is reported.
    TestSpace space;
    NotebookIds ids = testing::build_notebook_space(space);
    // Shows that the built space passes beforehand, so the failure below can come only from the op
    // added next.
    ASSERT_TRUE(audit_tombstone_resurrection(space.conn).ok());
    ForeignOps{space.conn}.add(c.entity, ids.*c.id, c.kind, json::object());
    expect_failure(audit_tombstone_resurrection(space.conn),
                   fmt::format("1 个已 tombstone 的 {} 仍有行(墓碑不可逆),快照损坏?整体回滚",
                               c.entity));
  }
}

TEST(TombstoneResurrection, ARemovedCommentPassesUntilItsRowComesBack) {
  TestSpace space;
  const std::string item = must(notes::capture(space.conn, space.clock, "有留言"));
  const std::string comment = must(comments::add(space.conn, space.clock, item, "转瞬即逝"));
  // The row must be copied before the removal, since it cannot be read afterwards. There is no
  // WHERE clause, which works because this space holds a single comment.
  auto row = must(space.conn.query_text(
      "SELECT json_array(id, item_id, content, created_at, born_device) FROM item_comment"));
  must_ok(comments::remove(space.conn, space.clock, comment));
  ASSERT_TRUE(audit_tombstone_resurrection(space.conn).ok());

  testing::write_as_replay(space.conn, [&] {
    // The saved array is bound once and unpacked by index, so the order 0 to 4 must match the
    // json_array call above. The ->> operator turns a JSON null into SQL NULL, which keeps an
    // unset born_device unset.
    must(space.conn.execute(
        "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
        "SELECT value ->> 0, value ->> 1, value ->> 2, value ->> 3, value ->> 4 "
        "FROM (SELECT ?1 AS value)",
        row.value()));
  });
  expect_failure(audit_tombstone_resurrection(space.conn),
                 "1 个已 tombstone 的 comment 仍有行(墓碑不可逆),快照损坏?整体回滚");
}

// A space with one item row; comments on it are written by hand.
struct CommentSpace {
  // Must stay the first member: item and ops are initialised from it, and members are initialised
  // in declaration order.
  TestSpace space;
  std::string item = must(notes::capture(space.conn, space.clock, "宿主"));
  std::string comment = clock::new_ulid();
  // Shared by the whole case, so a create followed by a tombstone gets seq 1 and then 2, with
  // increasing stamps.
  ForeignOps ops{space.conn};

  void create_op(const json& payload) { ops.add("comment", comment, "create", payload); }
  // Writes the table without an op. The item, comment id and created_at are the same as in
  // payload(), so only the two arguments can make the row differ from its create op.
  void row(const std::string& content, const std::optional<std::string>& born_device) {
    testing::write_as_replay(space.conn, [&] {
      must(space.conn.execute(
          "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
          "VALUES (?1, ?2, ?3, '2031-01-02T03:04:05.678Z', ?4)",
          comment, item, content, born_device));
    });
  }
  // Takes born_device as json so that a case can pass either nullptr, stored as JSON null, or an
  // id string. A braced list of pairs that start with a string becomes a JSON object.
  json payload(const json& born_device) const {
    return {{"item_id", item},
            {"content", "留言"},
            {"created_at", "2031-01-02T03:04:05.678Z"},
            {"born_device", born_device}};
  }
};

TEST(CommentSemantics, TheRowIsExactlyWhatItsCreateOpSays) {
  const std::string author = device_id('A');
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so the author id is handed
    // in as an argument.
    void (*make)(CommentSpace&, const std::string& author);
    const char* expected;  // after "comment 语义审计(本库):"; empty: passes
  };
  const Case cases[] = {
      {"same values, born device null in both",
       [](CommentSpace& s, const std::string&) {
         s.create_op(s.payload(nullptr));
         s.row("留言", std::nullopt);
       },
       ""},
      {"same values, born device absent from the payload",
       [](CommentSpace& s, const std::string&) {
         // A missing key has to count the same as an explicit null, so an op that never mentions
         // born_device still matches a NULL column.
         json payload = s.payload(nullptr);
         payload.erase("born_device");
         s.create_op(payload);
         s.row("留言", std::nullopt);
       },
       ""},
      {"same values with a born device",
       [](CommentSpace& s, const std::string& a) {
         s.create_op(s.payload(a));
         s.row("留言", a);
       },
       ""},
      {"born device lost from the row",
       [](CommentSpace& s, const std::string& a) {
         s.create_op(s.payload(a));
         s.row("留言", std::nullopt);
       },
       "1 条留言的行内容与自身 create op 不符(状态与日志矛盾),整体回滚"},
      {"content off by one character",
       [](CommentSpace& s, const std::string&) {
         s.create_op(s.payload(nullptr));
         s.row("留信", std::nullopt);
       },
       "1 条留言的行内容与自身 create op 不符(状态与日志矛盾),整体回滚"},
      {"a row without its create op",
       [](CommentSpace& s, const std::string&) { s.row("留言", std::nullopt); },
       "1 条留言无 create op 背书(行在无 op),整体回滚"},
      {"a living comment without its row",
       [](CommentSpace& s, const std::string&) { s.create_op(s.payload(nullptr)); },
       "1 条有 create、宿主未死、自身未 tombstone 的留言无行(快照与日志矛盾),整体回滚"},
      {"a tombstoned comment without its row",
       [](CommentSpace& s, const std::string&) {
         s.create_op(s.payload(nullptr));
         // The comment's own tombstone excuses the missing row; without this op the case would be
         // the failing one just above.
         s.ops.add("comment", s.comment, "tombstone", json::object());
       },
       ""},
      {"a comment whose item has a tombstone op, without its row",
       [](CommentSpace& s, const std::string&) {
         s.create_op(s.payload(nullptr));
         // Only the log says the item is dead, as its row from capture is still there. The audit
         // therefore has to look for the item's tombstone op and not for a missing item row.
         s.ops.add("item", s.item, "tombstone", json::object());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommentSpace s;
    c.make(s, author);
    auto result = audit_comment_semantics(s.space.conn, "", "本库");
    // The string_view compares the text; comparing the pointer with a literal would not be
    // reliable.
    if (std::string_view(c.expected).empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      expect_failure(result, std::string("comment 语义审计(本库):") + c.expected);
    }
  }
}

// The notebook never clears a name; a peer's op may (JSON null).
void cleared(TestSpace& s) {
  // Leaves two space ops in the log, the name and then the null, while the row still says 家.
  // Callers decide what happens to the row, and one of them expects the count of 2 in its message.
  must_ok(spaces::set_space_name(s.conn, s.clock, "家"));
  ForeignOps{s.conn}.add("space", "profile", "set_field", {{"field", "name"}, {"value", nullptr}});
}

TEST(SpaceProfileSemantics, TheRowExistsExactlyWhenOpsDoAndHoldsTheWinner) {
  struct Case {
    const char* name;
    void (*make)(TestSpace&);
    const char* expected;  // after "space 语义审计(本库):"; empty: passes
  };
  const Case cases[] = {
      {"a name set by the notebook",
       [](TestSpace& s) { must_ok(spaces::set_space_name(s.conn, s.clock, "家")); }, ""},
      {"set then cleared, the row's name NULL",
       [](TestSpace& s) {
         cleared(s);
         // Brings the row in line with the winning op: a JSON null value and a NULL column count
         // as equal.
         testing::write_as_replay(s.conn,
                                  [&] { must_exec(s.conn, "UPDATE space_profile SET name = NULL"); });
       },
       ""},
      {"set then cleared, the row still named",
       [](TestSpace& s) { cleared(s); },
       "space_profile.name 与日志 LWW 赢家不符(状态与日志矛盾),整体回滚"},
      {"set then cleared, no row at all",
       [](TestSpace& s) {
         cleared(s);
         testing::write_as_replay(s.conn, [&] { must_exec(s.conn, "DELETE FROM space_profile"); });
       },
       "有 2 条 space op 但 space_profile 无行(op 在行缺),整体回滚"},
      {"a row with a NULL name and no op",
       [](TestSpace& s) {
         testing::write_as_replay(s.conn, [&] {
           // The row's existence is the fault here, even though its NULL name says nothing that an
           // op would have to explain.
           must_exec(s.conn, "INSERT INTO space_profile (key, name) VALUES ('profile', NULL)");
         });
       },
       "space_profile 有行但无任何 space op 背书(行在无 op),整体回滚"},
      {"a space op on another register",
       [](TestSpace& s) {
         // No space_profile row is written either, yet the expected message is the one about op
         // vocabulary and not the one about a missing row.
         ForeignOps{s.conn}.add("space", "other", "set_field", {{"field", "name"}, {"value", "x"}});
       },
       "1 条 space op 词汇/坐标非法(单例寄存器只认 set_field/profile/name),整体回滚"},
      {"a space op on another field",
       [](TestSpace& s) {
         ForeignOps{s.conn}.add("space", "profile", "set_field", {{"field", "icon"}, {"value", "x"}});
       },
       "1 条 space op 词汇/坐标非法(单例寄存器只认 set_field/profile/name),整体回滚"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    c.make(space);
    auto result = audit_space_profile_semantics(space.conn, "", "本库");
    if (std::string_view(c.expected).empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      expect_failure(result, std::string("space 语义审计(本库):") + c.expected);
    }
  }
}

TEST(DeviceProfileSemantics, EachDeviceRegisterIsBackedAndHoldsTheWinner) {
  struct Case {
    const char* name;
    void (*make)(TestSpace&);
    const char* expected;  // after "device 语义审计(本库):"; empty: passes
  };
  const Case cases[] = {
      {"aliases set and cleared by the notebook",
       [](TestSpace& s) {
         // Covers two registers at once: this device keeps its alias, while B's second op clears
         // the first and must be taken as B's winner.
         must_ok(identity::set_device_alias(s.conn, s.clock, s.clock.device_id, std::string("甲")));
         must_ok(identity::set_device_alias(s.conn, s.clock, device_id('B'), std::string("乙")));
         must_ok(identity::set_device_alias(s.conn, s.clock, device_id('B'), std::nullopt));
       },
       ""},
      {"a device op whose id has 25 characters",
       [](TestSpace& s) {
         // Dropping one character from a valid 26-character id leaves 25, so length alone makes it
         // invalid.
         ForeignOps{s.conn}.add("device", device_id('B').substr(1), "set_field",
                                {{"field", "alias"}, {"value", "乙"}});
       },
       "1 条 device op 词汇/坐标非法(寄存器只认 set_field/alias,entity_id 须为规范 device_id),整体回滚"},
      {"a device op whose id has a lower-case letter",
       [](TestSpace& s) {
         ForeignOps{s.conn}.add("device", "0bbbbbbbbbbbbbbbbbbbbbbbbb", "set_field",
                                {{"field", "alias"}, {"value", "乙"}});
       },
       "1 条 device op 词汇/坐标非法(寄存器只认 set_field/alias,entity_id 须为规范 device_id),整体回滚"},
      {"a device op on another field",
       [](TestSpace& s) {
         ForeignOps{s.conn}.add("device", device_id('B'), "set_field",
                                {{"field", "name"}, {"value", "乙"}});
       },
       "1 条 device op 词汇/坐标非法(寄存器只认 set_field/alias,entity_id 须为规范 device_id),整体回滚"},
      {"a row without any device op",
       [](TestSpace& s) {
         testing::write_as_replay(s.conn, [&] {
           must(s.conn.execute("INSERT INTO device_profile (device_id, alias) VALUES (?1, NULL)",
                               device_id('B')));
         });
       },
       "1 行 device_profile 无任何 device op 背书(行在无 op),整体回滚"},
      {"a device op without its row",
       [](TestSpace& s) {
         // Unlike the space message, which counts ops, this one counts devices.
         ForeignOps{s.conn}.add("device", device_id('B'), "set_field",
                                {{"field", "alias"}, {"value", "乙"}});
       },
       "1 台设备有 device op 但 device_profile 无行(op 在行缺),整体回滚"},
      {"an alias that is not the latest value",
       [](TestSpace& s) {
         must_ok(identity::set_device_alias(s.conn, s.clock, device_id('B'), std::string("乙")));
         // The row keeps 乙 from the call above while the later op says null, so the log's winner
         // and the column differ.
         ForeignOps{s.conn}.add("device", device_id('B'), "set_field",
                                {{"field", "alias"}, {"value", nullptr}});
       },
       "1 行 device_profile.alias 与日志 LWW 赢家不符(状态与日志矛盾),整体回滚"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    c.make(space);
    auto result = audit_device_profile_semantics(space.conn, "", "本库");
    if (std::string_view(c.expected).empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      expect_failure(result, std::string("device 语义审计(本库):") + c.expected);
    }
  }
}

TEST(SchemaPrefix, TheAttachedSnapshotIsAuditedUnderItsLabel) {
  // Declared before the space that attaches its file, so it is destroyed after that space's
  // connection.
  TestSpace snapshot;
  testing::build_notebook_space(snapshot);
  testing::write_as_replay(snapshot.conn, [&] {
    // Only the device audit can notice this deletion, so the comment and space audits pass on the
    // snapshot before run_all reaches the failing one.
    must(snapshot.conn.execute("DELETE FROM device_profile WHERE device_id = ?1",
                               snapshot.clock.device_id));
  });
  TestSpace space;
  testing::build_notebook_space(space);
  must(space.conn.execute("ATTACH DATABASE ?1 AS boot", snapshot.path));

  // SQLite resolves an unqualified table name in main before attached databases, so the damaged
  // snapshot must not affect this result.
  auto own = run_all(space.conn, "", "本机");
  EXPECT_TRUE(own.ok()) << own.error().message;
  expect_failure(run_all(space.conn, "boot.", "快照"),
                 "device 语义审计(快照):1 台设备有 device op 但 device_profile 无行(op 在行缺),整体回滚");
}

TEST(SchemaPrefix, AnyOtherPrefixIsRefusedBeforeAnySql) {
  TestSpace space;
  // Covers a real schema name that is still not accepted, a missing dot, trailing text after boot.
  // and an injected statement.
  for (std::string_view prefix : {"main.", "boot", "boot.x.", "x; DROP TABLE items; --"}) {
    SCOPED_TRACE(prefix);
    for (auto audit : {audit_comment_semantics, audit_space_profile_semantics,
                       audit_device_profile_semantics}) {
      auto result = audit(space.conn, prefix, "本库");
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().message.starts_with("内部错:审计的库前缀不合法"))
          << result.error().message;
      // Separates the audit's own refusal from an error reported by SQLite, which would mean that
      // a statement had been tried.
      EXPECT_FALSE(result.error().from_database());
    }
  }
  // This query would fail if the DROP TABLE hidden in the last prefix had been run.
  EXPECT_TRUE(must(space.conn.query_int("SELECT COUNT(*) FROM items")).has_value());
}

TEST(SchemaPrefix, ASnapshotThatIsNotAttachedGivesTheDatabaseText) {
  TestSpace space;
  // The prefix itself is acceptable, so the query does reach SQLite. Its message comes back
  // unchanged, without the audit's label in front.
  auto result = audit_comment_semantics(space.conn, "boot.", "快照");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "no such table: boot.item_comment");
}

}  // namespace
}  // namespace quorvel::sync::boot
