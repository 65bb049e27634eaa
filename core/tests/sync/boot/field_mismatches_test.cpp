/*
 * Tests the count of rows whose stored column differs from the value the op log gives it. A case
 * writes rows straight into board_column and ops into the log, so the two can agree or disagree at
 * will, then counts one field with count_field_mismatches or several with
 * count_register_mismatches. The log's value is the one with the highest HLC among the entity's
 * create and its set_field ops for that field. The remaining tests cover an attached database and
 * the refusal of bad names.
 */
#include "sync/boot/field_mismatches.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "oplog/append.h"
#include "support/test_space.h"

namespace quorvel::sync::boot {
namespace {

using testing::TestSpace;

// Returns -1 on failure, which no count equals, so the caller's comparison fails as well.
int64_t titles_off(TestSpace& space, std::string_view prefix = "") {
  auto counted =
      count_field_mismatches(space.conn, prefix, "board_column", "board_column", "title", "title");
  EXPECT_TRUE(counted.ok()) << counted.error().message;
  return counted.ok() ? *counted : -1;
}

// Thirteen zero-padded hex digits make text order follow n: 9 ends in 9 and 10 in a, which sorts
// later. The buffer holds those digits and the terminating NUL. The rest of the stamp is constant,
// so n alone decides the order.
std::string hlc(int n) {
  char head[14];
  std::snprintf(head, sizeof head, "%013x", n);
  return std::string(head) + "-00000000-01HZZZZZZZZZZZZZZZZZZZZZZA";
}

// Ops stored as received, so each case fixes its own HLC order.
void remote(TestSpace& space, int n, const std::string& id, const std::string& kind,
            const nlohmann::json& payload) {
  // n supplies both the op id and the HLC, so ops of one space need different values of it.
  const Status stored = oplog::append_remote(space.conn, "OP" + std::to_string(n), hlc(n),
                                             "board_column", id, kind, payload, n);
  // ASSERT needs a void function and returns from this helper only; the calling test goes on.
  ASSERT_TRUE(stored.ok()) << stored.error().message;
}

// Bound, so that a title may hold U+0000.
void column_row(TestSpace& space, const std::string& id, const std::string& title) {
  const auto inserted =
      space.conn.execute("INSERT INTO board_column (id, title, kind, system, position, created_at) "
                         "VALUES (?1, ?2, 'task', 0, 'a9', '2026-09-01T00:00:00.000Z')",
                         id, title);
  ASSERT_TRUE(inserted.ok()) << inserted.error().message;
}

// Takes JSON and not a string, so that a case can set the title to null.
nlohmann::json title_set(const nlohmann::json& value) {
  return {{"field", "title"}, {"value", value}};
}

// Each case has the single row C, so the expected count is 0 or 1. With the set_field at 1 and the
// create at 2, the create's 甲 wins and a stored 乙 is off. A row whose log lacks a create is passed
// over even if its set_field disagrees: stored 甲, set to 乙, count 0.
TEST(FieldMismatchesTest, TheNewestOfCreateAndSetFieldWins) {
  const struct {
    const char* what;
    std::function<void(TestSpace&)> log;
    const char* stored;
    int64_t off;
  } cases[] = {
      {"create only, equal", [](TestSpace& s) { remote(s, 1, "C", "create", {{"title", "甲"}}); },
       "甲", 0},
      {"create only, differs", [](TestSpace& s) { remote(s, 1, "C", "create", {{"title", "甲"}}); },
       "乙", 1},
      {"a later set_field wins",
       [](TestSpace& s) {
         remote(s, 1, "C", "create", {{"title", "甲"}});
         remote(s, 2, "C", "set_field", title_set("乙"));
       },
       "乙", 0},
      {"an earlier set_field loses to the create",
       [](TestSpace& s) {
         remote(s, 1, "C", "set_field", title_set("乙"));
         remote(s, 2, "C", "create", {{"title", "甲"}});
       },
       "乙", 1},
      {"set_field of another field plays no part",
       [](TestSpace& s) {
         remote(s, 1, "C", "create", {{"title", "甲"}});
         remote(s, 2, "C", "set_field", {{"field", "position"}, {"value", "乙"}});
       },
       "甲", 0},
      {"a null winner never equals a stored title",
       [](TestSpace& s) {
         remote(s, 1, "C", "create", {{"title", "甲"}});
         remote(s, 2, "C", "set_field", title_set(nullptr));
       },
       "甲", 1},
      {"ops of another column play no part",
       [](TestSpace& s) {
         remote(s, 1, "C", "create", {{"title", "甲"}});
         remote(s, 2, "D", "set_field", title_set("乙"));
       },
       "甲", 0},
      {"rows without a create op are not counted",
       [](TestSpace& s) { remote(s, 1, "C", "set_field", title_set("乙")); }, "甲", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    // Inserted by SQL and not derived from the ops, which is what lets the stored title disagree
    // with the log.
    column_row(space, "C", c.stored);
    c.log(space);
    EXPECT_EQ(titles_off(space), c.off);
  }
}

// The log holds U+0000 escaped; SQLite's json_extract would cut the text
// there, so the texts must be compared whole.
TEST(FieldMismatchesTest, TextsHoldingANulAreComparedWhole) {
  // The length is explicit because construction from a plain C string would stop at the NUL: 3
  // bytes of UTF-8, the NUL and 3 more make 7.
  const std::string nul_title("甲\0乙", 7);
  // The two cases that expect 1 differ from the logged title only from the NUL onwards; a
  // comparison that stopped there would find them equal and count 0.
  const struct {
    const char* what;
    std::function<void(TestSpace&)> log;
    std::string stored;
    int64_t off;
  } cases[] = {
      {"created with it, stored with it",
       [&](TestSpace& s) { remote(s, 1, "C", "create", {{"title", nul_title}}); }, nul_title, 0},
      {"set to it, stored with it",
       [&](TestSpace& s) {
         remote(s, 1, "C", "create", {{"title", "甲"}});
         remote(s, 2, "C", "set_field", title_set(nul_title));
       },
       nul_title, 0},
      {"created with it, stored cut short",
       [&](TestSpace& s) { remote(s, 1, "C", "create", {{"title", nul_title}}); }, "甲", 1},
      {"created with it, stored with another tail",
       [&](TestSpace& s) { remote(s, 1, "C", "create", {{"title", nul_title}}); },
       std::string("甲\0丙", 7), 1},
      {"a later op of a field that only starts with title plays no part",
       [&](TestSpace& s) {
         remote(s, 1, "C", "create", {{"title", "甲"}});
         // Five letters, a NUL and an x make 7 bytes. Cut at the NUL, the name would read title, 乙
         // would win and the count would be 1.
         remote(s, 2, "C", "set_field", {{"field", std::string("title\0x", 7)}, {"value", "乙"}});
       },
       "甲", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    column_row(space, "C", c.stored);
    c.log(space);
    EXPECT_EQ(titles_off(space), c.off);
  }
}

// Both registers of a column in one pass: each keeps its own winner, however
// the ops of the fields and of the entities interleave.
TEST(FieldMismatchesTest, EachRegisterOfOnePassKeepsItsOwnWinner) {
  // This order is also the order of the counts in the result: title first, then position.
  const FieldRegister registers[] = {{"title", "title"}, {"position", "position"}};
  auto position_set = [](const char* value) {
    return nlohmann::json{{"field", "position"}, {"value", value}};
  };
  // Received out of HLC order: the newest title is op 5, the newest
  // position op 4.
  auto interleaved = [&](TestSpace& s) {
    // Op 3 arrives last and carries a2, so going by arrival would pick the wrong position; by HLC
    // the winners are 丁 and a3.
    remote(s, 1, "C", "create", {{"title", "甲"}, {"position", "a1"}});
    remote(s, 4, "C", "set_field", position_set("a3"));
    remote(s, 2, "C", "set_field", title_set("乙"));
    remote(s, 5, "C", "set_field", title_set("丁"));
    remote(s, 3, "C", "set_field", position_set("a2"));
  };
  const struct {
    const char* what;
    std::function<void(TestSpace&)> log;
    // Two rows at most, since the loop below has ids for C and D only.
    std::vector<std::pair<std::string, std::string>> rows;  // C first, then D
    std::vector<int64_t> off;
  } cases[] = {
      {"interleaved set_fields, both newest held", interleaved, {{"丁", "a3"}}, {0, 0}},
      {"interleaved set_fields, an older position held", interleaved, {{"丁", "a2"}}, {0, 1}},
      {"interleaved set_fields, an older title held", interleaved, {{"乙", "a3"}}, {1, 0}},
      {"interleaved set_fields, the birth values held", interleaved, {{"甲", "a1"}}, {1, 1}},
      {"one field set, the other at its birth value",
       [&](TestSpace& s) {
         remote(s, 1, "C", "create", {{"title", "甲"}, {"position", "a1"}});
         remote(s, 2, "C", "set_field", position_set("a2"));
       },
       {{"甲", "a2"}}, {0, 0}},
      {"a set_field of one column never reaches the next column's row",
       [&](TestSpace& s) {
         remote(s, 1, "C", "create", {{"title", "甲"}, {"position", "a1"}});
         remote(s, 2, "D", "create", {{"title", "甲"}, {"position", "a1"}});
         // C's row agrees with these ops. D's row holds the same values, but D's own log ends at 甲
         // and a1, so it is off in both fields. Were C's ops to reach D, both counts would drop to
         // 0.
         remote(s, 3, "C", "set_field", title_set("乙"));
         remote(s, 4, "C", "set_field", position_set("a2"));
       },
       {{"乙", "a2"}, {"乙", "a2"}}, {1, 1}},
      {"every off row is counted, per register",
       [&](TestSpace& s) {
         // The title is off in both rows and the position in D alone, hence 2 and 1.
         remote(s, 1, "C", "create", {{"title", "甲"}, {"position", "a1"}});
         remote(s, 2, "D", "create", {{"title", "甲"}, {"position", "a1"}});
       },
       {{"乙", "a1"}, {"乙", "a2"}}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    const char* ids[] = {"C", "D"};
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const auto inserted = space.conn.execute(
          "INSERT INTO board_column (id, title, kind, system, position, created_at) "
          "VALUES (?1, ?2, 'task', 0, ?3, '2026-09-01T00:00:00.000Z')",
          ids[i], c.rows[i].first, c.rows[i].second);
      ASSERT_TRUE(inserted.ok()) << inserted.error().message;
    }
    c.log(space);
    auto counted =
        count_register_mismatches(space.conn, "", "board_column", "board_column", registers);
    ASSERT_TRUE(counted.ok()) << counted.error().message;
    EXPECT_EQ(*counted, c.off);
  }
}

TEST(FieldMismatchesTest, CountsUnderTheAttachedPrefix) {
  TestSpace main;
  TestSpace other;
  column_row(other, "C", "乙");
  remote(other, 1, "C", "create", {{"title", "甲"}});
  // The connection is closed before main attaches the file; the object stays in scope, so its path
  // can still be used.
  ASSERT_TRUE(other.conn.close().ok());
  ASSERT_TRUE(main.conn.execute("ATTACH DATABASE ?1 AS boot", other.path).ok());
  // SQLite resolves an unqualified table name in main before attached databases, and main's table
  // has no rows, so the mismatch in boot must not be counted here.
  EXPECT_EQ(titles_off(main), 0);
  EXPECT_EQ(titles_off(main, "boot."), 1);
}

TEST(FieldMismatchesTest, NamesThatAreNotIdentifiersAreRefused) {
  TestSpace space;
  // The prefix includes its dot, so boot alone is refused, and other. is refused although it has
  // the right form. SQL can't take a table name as a bound parameter, so names need checking
  // before they become part of a statement.
  const struct {
    std::string_view prefix, table, field, key;
  } cases[] = {
      {"boot", "board_column", "title", "title"},
      {"other.", "board_column", "title", "title"},
      {"", "board_column; DROP TABLE items", "title", "title"},
      {"", "board_column", "title OR 1", "title"},
      {"", "board_column", "title", "a.b"},
      {"", "", "title", "title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "/" + std::string(c.field));
    auto counted = count_field_mismatches(space.conn, c.prefix, "board_column", c.table, c.field, c.key);
    ASSERT_FALSE(counted.ok());
    // rfind starting at position 0 can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(counted.error().message.rfind("内部错:", 0), 0u) << counted.error().message;
  }
}

// A bad name anywhere in the list is refused, not only in the first register.
TEST(FieldMismatchesTest, ABadNameAfterGoodRegistersIsRefused) {
  TestSpace space;
  // The first register is valid by itself, so the test passes only if later entries are examined
  // too. The call then fails as a whole and gives no count for title.
  const FieldRegister registers[] = {{"title", "title"}, {"position", "position OR 1"}};
  auto counted =
      count_register_mismatches(space.conn, "", "board_column", "board_column", registers);
  ASSERT_FALSE(counted.ok());
  EXPECT_EQ(counted.error().message.rfind("内部错:", 0), 0u) << counted.error().message;
}

}  // namespace
}  // namespace quorvel::sync::boot
