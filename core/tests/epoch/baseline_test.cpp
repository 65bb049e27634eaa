// The baseline of a space: which ops each row gives, in which order, and
// what a table that cannot be read gives instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/columns.h"
#include "epoch/baseline.h"
#include "oplog/canonical_json.h"
#include "support/test_space.h"

namespace quorvel::epoch {
namespace {

using ::testing::HasSubstr;
using testing::must;
using testing::must_exec;
using testing::TestSpace;

// Each op as "entity entity_id kind payload", the payload in its written form.
std::vector<std::string> baseline_lines_of(const std::vector<BaselineOp>& ops) {
  std::vector<std::string> out;
  for (const BaselineOp& op : ops) {
    // The canonical form shows members in alphabetical order and without spaces, so equal payloads
    // have equal text and a whole op can be compared as one string.
    out.push_back(op.entity + " " + op.entity_id + " " + op.kind + " " +
                  oplog::canonical_json(op.payload));
  }
  return out;
}

// For spaces that are expected to be readable. The test for unreadable tables calls
// synthesize_baseline itself, because it needs the error.
std::vector<std::string> baseline_lines(TestSpace& space) {
  return baseline_lines_of(must(synthesize_baseline(space.conn)));
}

// Keeps one entity's lines in the order the baseline gave them, so the tests that use it still
// check order within that entity. They say nothing about order between entities;
// TablesComeInTheirFixedOrder does that.
std::vector<std::string> only(const std::vector<std::string>& lines, const std::string& entity) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // rfind with position 0 can match only at the start of the line, and the added space makes the
    // whole first word count rather than a prefix of it.
    if (line.rfind(entity + " ", 0) == 0) out.push_back(line);
  }
  return out;
}

// Rows written as replay writes them, past the guards for local writes.
void insert_as_replay(TestSpace& space, const std::string& sql) {
  // The row in this table marks a replay as running. The tests need it for rows such as an item
  // that arrives already done and sealed, or a comment without a born device.
  must_exec(space.conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
  must_exec(space.conn, sql);
  // Taken away again at once, so that later statements of the same test run under the local
  // guards.
  must_exec(space.conn, "DELETE FROM sync_replay_active");
}

const std::vector<std::string> kSeedLines = {
    R"(board_column confirming set_field {"field":"title","value":"待确认"})",
    R"(board_column confirming set_field {"field":"position","value":"a4"})",
    R"(board_column doing set_field {"field":"title","value":"进行中"})",
    R"(board_column doing set_field {"field":"position","value":"a3"})",
    R"(board_column done set_field {"field":"title","value":"已完成"})",
    R"(board_column done set_field {"field":"position","value":"a5"})",
    R"(board_column todo set_field {"field":"title","value":"待办"})",
    R"(board_column todo set_field {"field":"position","value":"a2"})",
};

// Takes the first list by value and appends to that copy, so the shared seed lines stay as they
// are.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr const char* kCustom = "01JCUSTOMCOLUMN00000000001";
// Three parts joined by dashes: 13 + 1 + 8 + 1 + 26 characters. The text itself does not come back
// in the expected ops, whose tombstone payload is empty.
constexpr const char* kTombstone =
    "0019a0b0c0d0e-00000000-01BBBBBBBBBBBBBBBBBBBBBBBB";  // 49 characters

// Compared without a filter, so a stray op of another entity would fail here too. A new space has
// no profile rows, topics or items to speak of.
TEST(Baseline, AnEmptySpaceIsItsFourTaskSeedsAndNothingElse) {
  TestSpace space;
  EXPECT_EQ(baseline_lines(space), kSeedLines);
}

// A custom column is given whole, by one create that holds its five fields. A seed gets no create,
// only set_field ops for title and position, since a new space already has its row. In both forms
// a tombstone follows as an op of its own. Each case runs in a new space, so the setups cannot
// affect one another.
TEST(Baseline, BoardColumns) {
  struct Case {
    const char* what;
    std::function<void(TestSpace&)> setup;
    std::vector<std::string> expected;
  };
  const std::string create =
      std::string("board_column ") + kCustom +
      R"( create {"created_at":"2026-09-01T10:00:00.000Z","kind":"task","position":"a6","system":false,"title":"复盘"})";
  // Left open before its last value, tombstoned_at: a case closes it with NULL or with a quoted
  // tombstone.
  const std::string custom_row = std::string("INSERT INTO board_column (id, title, kind, system, "
                                             "position, created_at, tombstoned_at) VALUES ('") +
                                 kCustom + "', '复盘', 'task', 0, 'a6', '2026-09-01T10:00:00.000Z', ";
  std::vector<std::string> doing_tombstoned = kSeedLines;
  doing_tombstoned.insert(doing_tombstoned.begin() + 4, "board_column doing tombstone {}");
  std::vector<std::string> renamed = kSeedLines;
  renamed[6] = R"(board_column todo set_field {"field":"title","value":"下一步"})";
  renamed[7] = R"(board_column todo set_field {"field":"position","value":"Zz"})";

  const std::vector<Case> cases = {
      {"a custom column comes before every seed",
       [&](TestSpace& s) { must_exec(s.conn, custom_row + "NULL)"); },
       concat({create}, kSeedLines)},
      {"a tombstoned custom column: create, then tombstone",
       [&](TestSpace& s) { must_exec(s.conn, custom_row + "'" + kTombstone + "')"); },
       concat({create, std::string("board_column ") + kCustom + " tombstone {}"}, kSeedLines)},
      {"an idea column of the system kind says so",
       [&](TestSpace& s) {
         // The integer 1 in the system column must come out as the JSON value true, and the kind
         // as stored. tombstoned_at is left out of the insert, so it is NULL and no tombstone op
         // follows.
         must_exec(s.conn,
                   std::string("INSERT INTO board_column (id, title, kind, system, position, "
                               "created_at) VALUES ('") +
                       kCustom + "', '灵感', 'idea', 1, 'a00', '2026-09-01T10:00:00.000Z')");
       },
       concat({std::string("board_column ") + kCustom +
               R"( create {"created_at":"2026-09-01T10:00:00.000Z","kind":"idea","position":"a00","system":true,"title":"灵感"})"},
              kSeedLines)},
      {"a tombstoned task seed: title, position, tombstone",
       [](TestSpace& s) {
         // The seed is tombstoned through the board's own delete call with the space's clock,
         // unlike the custom column above, which is inserted with its tombstone already set.
         testing::must_ok(board::delete_column(s.conn, s.clock, "doing", board::gate::RuntimeFacts{}));
       },
       doing_tombstoned},
      {"a changed seed is carried with what it holds now",
       [](TestSpace& s) {
         must_exec(s.conn, "UPDATE board_column SET title = '下一步', position = 'Zz' WHERE id = 'todo'");
       },
       renamed},
      {"the inbox and filed seeds give nothing, whatever they hold",
       [](TestSpace& s) {
         // Both rows really change, yet the expected list is the untouched one: edits to these two
         // seeds are not carried by the baseline.
         must_exec(s.conn, "UPDATE board_column SET title = 'X', position = 'b9' "
                           "WHERE id IN ('inbox', 'filed')");
       },
       kSeedLines},
  };
  for (const Case& c : cases) {
    TestSpace space;
    c.setup(space);
    EXPECT_EQ(only(baseline_lines(space), "board_column"), c.expected) << c.what;
  }
}

// The create holds only created_at and title. What else a topic has follows as single set_field
// ops: updated_at when it differs from created_at, then color, position and kind when they are not
// NULL. A field without a value is left out rather than written as null.
TEST(Baseline, TopicsGiveTheirCreateThenOnlyTheFieldsTheyHold) {
  struct Case {
    const char* what;
    const char* updated_at;
    const char* color;  // nullptr: NULL
    const char* position;
    const char* kind;
    // The ops after the create, without the "topic" and id prefix, which the loop puts in front.
    std::vector<std::string> expected_after_create;
  };
  // Serves as created_at for every case, and as updated_at for the untouched ones. The second case
  // differs from it by a single millisecond, so the comparison must be exact. A kind of one space
  // counts as a value: only NULL means not set.
  const char* created = "2026-09-01T10:00:00.000Z";
  const std::vector<Case> cases = {
      {"untouched, nothing set", created, nullptr, nullptr, nullptr, {}},
      {"updated_at one byte apart comes first, then color, position, kind",
       "2026-09-01T10:00:00.001Z", "#FF0000", "a1", "项目",
       {R"(set_field {"field":"updated_at","value":"2026-09-01T10:00:00.001Z"})",
        R"(set_field {"field":"color","value":"#FF0000"})",
        R"(set_field {"field":"position","value":"a1"})",
        R"(set_field {"field":"kind","value":"项目"})"}},
      {"untouched with color and kind", created, "#00ff00", nullptr, " ",
       {R"(set_field {"field":"color","value":"#00ff00"})",
        R"(set_field {"field":"kind","value":" "})"}},
      {"updated with a position only", "2026-09-02T10:00:00.000Z", nullptr, "Zz",
       nullptr,
       {R"(set_field {"field":"updated_at","value":"2026-09-02T10:00:00.000Z"})",
        R"(set_field {"field":"position","value":"Zz"})"}},
  };
  const std::string id = "01JTOPIC000000000000000001";
  for (const Case& c : cases) {
    TestSpace space;
    // An empty optional is bound as SQL NULL, which the baseline must tell apart from a text
    // value, however short.
    must(space.conn.execute(
        "INSERT INTO topics (id, title, created_at, updated_at, color, position, kind) "
        "VALUES (?1, '工作', ?2, ?3, ?4, ?5, ?6)",
        id, std::string(created), std::string(c.updated_at),
        c.color ? std::optional<std::string>(c.color) : std::nullopt,
        c.position ? std::optional<std::string>(c.position) : std::nullopt,
        c.kind ? std::optional<std::string>(c.kind) : std::nullopt));
    std::vector<std::string> expected = {
        "topic " + id + R"( create {"created_at":"2026-09-01T10:00:00.000Z","title":"工作"})"};
    for (const auto& tail : c.expected_after_create) expected.push_back("topic " + id + " " + tail);
    EXPECT_EQ(only(baseline_lines(space), "topic"), expected) << c.what;
  }
}

// Items differ from topics in two ways. Their create names every member it can hold and writes
// null for an empty one, and a later updated_at gives no op at all: each row here is updated days
// after its creation, but no expected line mentions it. archived_at, sealed_at and done_at follow
// the create, in that order, when they are set.
TEST(Baseline, ItemsGiveACreateWithEveryMemberThenTheirTimestamps) {
  struct Case {
    const char* what;
    // Nine values in the order of the insert below: stage, born_stage, due_on, priority, position,
    // archived_at, sealed_at, done_at, born_device. The "sealed and done" case, for example, has
    // priority 3, a NULL archived_at, and then its sealed_at and done_at.
    const char* values;  // the VALUES of an items row, updated_at always after created_at
    std::vector<std::string> expected;
  };
  const std::string id = "01JITEM0000000000000000001";
  const std::string device = "01JDEVICE00000000000000001";
  const std::vector<Case> cases = {
      {"every nullable member NULL is written as null",
       "('inbox', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
       {R"(create {"born_device":null,"born_stage":null,"content":"c","created_at":"2026-09-01T10:00:00.000Z","due_on":null,"position":null,"priority":null,"stage":"inbox"})"}},
      {"a task holding every member", "('todo', 'todo', '2026-12-31', 2, 'a1', NULL, NULL, NULL, 'D')",
       {R"(create {"born_device":"D","born_stage":"todo","content":"c","created_at":"2026-09-01T10:00:00.000Z","due_on":"2026-12-31","position":"a1","priority":2,"stage":"todo"})"}},
      {"archived and done, not sealed",
       "('done', 'todo', NULL, NULL, 'a1', '2026-09-03T00:00:00.000Z', NULL, "
       "'2026-09-02T00:00:00.000Z', 'D')",
       {R"(create {"born_device":"D","born_stage":"todo","content":"c","created_at":"2026-09-01T10:00:00.000Z","due_on":null,"position":"a1","priority":null,"stage":"done"})",
        R"(set_field {"field":"archived_at","value":"2026-09-03T00:00:00.000Z"})",
        R"(set_field {"field":"done_at","value":"2026-09-02T00:00:00.000Z"})"}},
      {"sealed and done",
       "('done', 'todo', NULL, 3, 'a1', NULL, '2026-09-04T00:00:00.000Z', "
       "'2026-09-02T00:00:00.000Z', 'D')",
       {R"(create {"born_device":"D","born_stage":"todo","content":"c","created_at":"2026-09-01T10:00:00.000Z","due_on":null,"position":"a1","priority":3,"stage":"done"})",
        R"(set_field {"field":"sealed_at","value":"2026-09-04T00:00:00.000Z"})",
        R"(set_field {"field":"done_at","value":"2026-09-02T00:00:00.000Z"})"}},
      {"archived, sealed and done, in that order",
       "('done', 'done', NULL, NULL, 'a1', '2026-09-05T00:00:00.000Z', "
       "'2026-09-04T00:00:00.000Z', '2026-09-02T00:00:00.000Z', 'D')",
       {R"(create {"born_device":"D","born_stage":"done","content":"c","created_at":"2026-09-01T10:00:00.000Z","due_on":null,"position":"a1","priority":null,"stage":"done"})",
        R"(set_field {"field":"archived_at","value":"2026-09-05T00:00:00.000Z"})",
        R"(set_field {"field":"sealed_at","value":"2026-09-04T00:00:00.000Z"})",
        R"(set_field {"field":"done_at","value":"2026-09-02T00:00:00.000Z"})"}},
  };
  for (const Case& c : cases) {
    TestSpace space;
    std::string values = c.values;
    // 'D' stands for a device id, kept short in the table.
    for (size_t at = values.find("'D'"); at != std::string::npos; at = values.find("'D'")) {
      values.replace(at, 3, "'" + device + "'");
    }
    // SQLite names the columns of a VALUES list column1, column2 and so on. The select can thus
    // add the fixed id, content and timestamps to the nine values of the case. The insert goes in
    // as replay because some rows are born archived, sealed or done.
    insert_as_replay(space,
                     "INSERT INTO items (stage, born_stage, due_on, priority, position, archived_at, "
                     "sealed_at, done_at, born_device, id, content, created_at, updated_at) "
                     "SELECT column1, column2, column3, column4, column5, column6, column7, "
                     "column8, column9, '" +
                         id + "', 'c', '2026-09-01T10:00:00.000Z', '2026-09-09T09:09:09.999Z' "
                              "FROM (VALUES " +
                         values + ")");
    std::vector<std::string> expected;
    for (std::string line : c.expected) {
      // The same substitution for the expected JSON, where the short form stands in double quotes.
      // The first case has no device and passes through unchanged.
      for (size_t at = line.find("\"D\""); at != std::string::npos; at = line.find("\"D\"")) {
        line.replace(at, 3, "\"" + device + "\"");
      }
      expected.push_back("item " + id + " " + line);
    }
    EXPECT_EQ(only(baseline_lines(space), "item"), expected) << c.what;
  }
}

// Two items, two topics, and rows written out of order, so that neither
// rowid nor id order gives the expected one by chance.
void two_items_two_topics(TestSpace& space) {
  // The items name no born stage or device, so they go in as replay. Topics carry no triggers and
  // can be inserted directly.
  insert_as_replay(space,
                   "INSERT INTO items (id, content, stage, created_at, updated_at) VALUES "
                   "('01JITEM000000000000000000B', 'b', 'inbox', '2026-09-01T10:00:00.000Z', "
                   "'2026-09-01T10:00:00.000Z'), "
                   "('01JITEM000000000000000000A', 'a', 'inbox', '2026-09-01T10:00:00.000Z', "
                   "'2026-09-01T10:00:00.000Z')");
  must_exec(space.conn,
            "INSERT INTO topics (id, title, created_at, updated_at) VALUES "
            "('01JTOPIC00000000000000000Y', 'y', '2026-09-01T10:00:00.000Z', "
            "'2026-09-01T10:00:00.000Z'), "
            "('01JTOPIC00000000000000000X', 'x', '2026-09-01T10:00:00.000Z', "
            "'2026-09-01T10:00:00.000Z')");
}

TEST(Baseline, LinksByItemThenTopicWithTheirJoinedId) {
  TestSpace space;
  two_items_two_topics(space);
  // Three of the four possible pairs, with B's written first. The expected order is A:X, A:Y, B:X;
  // sorting by topic first would give A:X, B:X, A:Y instead, so the test tells the two apart.
  must_exec(space.conn,
            "INSERT INTO item_topic (item_id, topic_id) VALUES "
            "('01JITEM000000000000000000B', '01JTOPIC00000000000000000X'), "
            "('01JITEM000000000000000000A', '01JTOPIC00000000000000000Y'), "
            "('01JITEM000000000000000000A', '01JTOPIC00000000000000000X')");
  // A link has no id of its own: its entity id is the item id and the topic id joined by a colon.
  // The payload repeats both separately.
  EXPECT_EQ(
      only(baseline_lines(space), "link"),
      (std::vector<std::string>{
          R"(link 01JITEM000000000000000000A:01JTOPIC00000000000000000X link_add {"item_id":"01JITEM000000000000000000A","topic_id":"01JTOPIC00000000000000000X"})",
          R"(link 01JITEM000000000000000000A:01JTOPIC00000000000000000Y link_add {"item_id":"01JITEM000000000000000000A","topic_id":"01JTOPIC00000000000000000Y"})",
          R"(link 01JITEM000000000000000000B:01JTOPIC00000000000000000X link_add {"item_id":"01JITEM000000000000000000B","topic_id":"01JTOPIC00000000000000000X"})"}));
}

TEST(Baseline, ImagesByItemThenSeqWithLengthAndDigest) {
  // Three images separate the possible orders. Item then seq gives C, B, A; by id it would be A,
  // B, C, and seq before item would give C, A, B.
  TestSpace space;
  two_items_two_topics(space);
  // Image ids in the reverse of the expected order; rows written in neither.
  must_exec(space.conn,
            "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES "
            "('01JIMAGE00000000000000000C', '01JITEM000000000000000000A', 1, CAST('abc' AS BLOB), "
            "'image/png', '2026-09-01T10:00:00.000Z'), "
            "('01JIMAGE00000000000000000A', '01JITEM000000000000000000B', 1, x'00', "
            "'image/gif', '2026-09-01T10:00:00.000Z'), "
            "('01JIMAGE00000000000000000B', '01JITEM000000000000000000A', 2, zeroblob(1000), "
            "'image/jpeg', '2026-09-01T10:00:00.000Z')");
  // The op describes the image without carrying it: the payload has the byte count and the SHA-256
  // of the data, but neither the data nor created_at. The three blobs cover text bytes, 1000 zero
  // bytes and a single zero byte, so the count cannot come from a text length that stops at a
  // zero.
  const auto images = only(baseline_lines(space), "image");
  EXPECT_EQ(
      images,
      (std::vector<std::string>{
          R"(image 01JIMAGE00000000000000000C image_add {"bytes":3,"item_id":"01JITEM000000000000000000A","mime":"image/png","seq":1,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})",
          R"(image 01JIMAGE00000000000000000B image_add {"bytes":1000,"item_id":"01JITEM000000000000000000A","mime":"image/jpeg","seq":2,"sha256":"541b3e9daa09b20bf85fa273e5cbd3e80185aa4ec298e765db87742b70138a53"})",
          R"(image 01JIMAGE00000000000000000A image_add {"bytes":1,"item_id":"01JITEM000000000000000000B","mime":"image/gif","seq":1,"sha256":"6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"})"}));
}

TEST(Baseline, NullNamesAliasesAndBornDevicesAreNull) {
  TestSpace space;
  two_items_two_topics(space);
  // A profile row whose name is NULL still gives an op, with null as its value, while a space
  // without the row gives none. This is unlike a topic's optional fields, where NULL means no op.
  must_exec(space.conn, "INSERT INTO space_profile (key, name) VALUES ('profile', NULL)");
  // Written B before A and expected A before B, so devices must be sorted by id.
  must_exec(space.conn,
            "INSERT INTO device_profile (device_id, alias) VALUES "
            "('01JDEVICE0000000000000000B', NULL), ('01JDEVICE0000000000000000A', '家')");
  // Comment 1 belongs to item B and comment 2 to item A, and they are written in the order 2, 1.
  // The expected order 1, 2 therefore comes from the comment's own id, not from its item or from
  // the insert.
  insert_as_replay(space,
                   "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES "
                   "('01JCOMMENT0000000000000002', '01JITEM000000000000000000A', '二', "
                   "'2026-09-01T10:00:00.000Z', NULL), "
                   "('01JCOMMENT0000000000000001', '01JITEM000000000000000000B', '一', "
                   "'2026-09-01T10:00:00.000Z', '01JDEVICE0000000000000000A')");
  const auto lines = baseline_lines(space);
  EXPECT_EQ(only(lines, "space"),
            std::vector<std::string>{R"(space profile set_field {"field":"name","value":null})"});
  EXPECT_EQ(only(lines, "device"),
            (std::vector<std::string>{
                R"(device 01JDEVICE0000000000000000A set_field {"field":"alias","value":"家"})",
                R"(device 01JDEVICE0000000000000000B set_field {"field":"alias","value":null})"}));
  EXPECT_EQ(
      only(lines, "comment"),
      (std::vector<std::string>{
          R"(comment 01JCOMMENT0000000000000001 create {"born_device":"01JDEVICE0000000000000000A","content":"一","created_at":"2026-09-01T10:00:00.000Z","item_id":"01JITEM000000000000000000B"})",
          R"(comment 01JCOMMENT0000000000000002 create {"born_device":null,"content":"二","created_at":"2026-09-01T10:00:00.000Z","item_id":"01JITEM000000000000000000A"})"}));

  // The baseline is computed again from the rows as they now stand, so the changed name gives one
  // op with the new value and no trace of the earlier null.
  must_exec(space.conn, "UPDATE space_profile SET name = '我的空间'");
  EXPECT_EQ(only(baseline_lines(space), "space"),
            std::vector<std::string>{R"(space profile set_field {"field":"name","value":"我的空间"})"});
}

// One row of every kind: the tables come in their fixed order, so that every
// op follows the ops of the rows it names (an item in a custom column after
// that column, links, images and comments after their item and topic).
TEST(Baseline, TablesComeInTheirFixedOrder) {
  // Every row is kept plain so that it gives a single op: the topic has equal timestamps and no
  // optional fields, the item is not archived, sealed or done. With the eight seed lines that
  // makes 16 ops.
  TestSpace space;
  must_exec(space.conn, "INSERT INTO space_profile (key, name) VALUES ('profile', 'S')");
  must_exec(space.conn,
            "INSERT INTO device_profile (device_id, alias) VALUES ('01JDEVICE0000000000000000A', 'd')");
  must_exec(space.conn,
            "INSERT INTO topics (id, title, created_at, updated_at) VALUES "
            "('01JTOPIC00000000000000000X', 'x', '2026-09-01T10:00:00.000Z', "
            "'2026-09-01T10:00:00.000Z')");
  must_exec(space.conn,
            std::string("INSERT INTO board_column (id, title, kind, system, position, created_at) "
                        "VALUES ('") +
                kCustom + "', 'c', 'task', 0, 'a6', '2026-09-01T10:00:00.000Z')");
  // The item's stage is the id of the custom column, which makes the order between the two tables
  // matter: its create must not come before the column's.
  insert_as_replay(space, std::string("INSERT INTO items (id, content, stage, created_at, "
                                      "updated_at, position) VALUES ('01JITEM000000000000000000A', "
                                      "'a', '") +
                              kCustom +
                              "', '2026-09-01T10:00:00.000Z', '2026-09-01T10:00:00.000Z', 'a0')");
  must_exec(space.conn,
            "INSERT INTO item_topic (item_id, topic_id) VALUES "
            "('01JITEM000000000000000000A', '01JTOPIC00000000000000000X')");
  must_exec(space.conn,
            "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES "
            "('01JIMAGE00000000000000000A', '01JITEM000000000000000000A', 1, x'01', 'image/png', "
            "'2026-09-01T10:00:00.000Z')");
  insert_as_replay(space,
                   "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES "
                   "('01JCOMMENT0000000000000001', '01JITEM000000000000000000A', 'k', "
                   "'2026-09-01T10:00:00.000Z', NULL)");
  std::vector<std::string> kinds;
  for (const auto& line : baseline_lines(space)) {
    // Cuts each line down to entity and kind. The first three spaces are enough, as ids and kinds
    // contain none, and whatever the payload holds lies behind the third: "link A:X link_add
    // {...}" becomes "link link_add".
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    const size_t third = line.find(' ', second + 1);
    kinds.push_back(line.substr(0, first) + " " + line.substr(second + 1, third - second - 1));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "space set_field", "device set_field", "topic create", "board_column create",
                       "board_column set_field", "board_column set_field", "board_column set_field",
                       "board_column set_field", "board_column set_field", "board_column set_field",
                       "board_column set_field", "board_column set_field", "item create",
                       "link link_add", "image image_add", "comment create"}));
}

// One unreadable table makes the whole synthesis fail; there is no shorter list with that table
// left out. A dropped table must surface as SQLite's own message, word for word. For a value of
// the wrong type the test only asks that the message name the column.
TEST(Baseline, AnUnreadableTableGivesTheDatabaseErrorAndNoList) {
  struct Case {
    const char* what;
    const char* sql;
    const char* message;  // nullptr: any refusal naming the column
    const char* column;
  };
  // Each case sets either message or column, and the check below picks its comparison by that. The
  // x'41' rows hold a blob, which SQLite stores as a blob even in a text column. Its one byte
  // would be a valid "A", so the refusal is about the type of the value, not its content.
  const Case cases[] = {
      {"no space_profile", "DROP TABLE space_profile", "no such table: space_profile", nullptr},
      {"no device_profile", "DROP TABLE device_profile", "no such table: device_profile", nullptr},
      {"no topics", "DROP TABLE item_topic; DROP TABLE topics", "no such table: topics", nullptr},
      {"no board_column",
       "DROP TRIGGER trg_board_column_no_delete; DROP TABLE sync_board_column_tombstone_apply; "
       "DROP TABLE board_column",
       "no such table: board_column", nullptr},
      {"no item_topic", "DROP TABLE item_topic", "no such table: item_topic", nullptr},
      {"no item_image", "DROP TABLE item_image_thumb; DROP TABLE item_image",
       "no such table: item_image", nullptr},
      {"no item_comment", "DROP TABLE item_comment", "no such table: item_comment", nullptr},
      {"a topic title held as bytes",
       "INSERT INTO topics (id, title, created_at, updated_at) VALUES ('01JTOPIC00000000000000000X', "
       "x'41', '2026-09-01T10:00:00.000Z', '2026-09-01T10:00:00.000Z')",
       nullptr, "title"},
      {"a space name held as bytes", "INSERT INTO space_profile (key, name) VALUES ('profile', x'41')",
       nullptr, "name"},
      {"a device alias held as bytes",
       "INSERT INTO device_profile (device_id, alias) VALUES ('01JDEVICE0000000000000000A', x'41')",
       nullptr, "alias"},
  };
  for (const Case& c : cases) {
    TestSpace space;
    must_exec(space.conn, "PRAGMA foreign_keys = OFF");
    // The text may hold several statements separated by semicolons, such as the drop of a
    // dependent table before the one under test.
    must_exec(space.conn, c.sql);
    auto baseline = synthesize_baseline(space.conn);
    // An ASSERT, because the lines below read error(), which makes sense only for a failed result.
    ASSERT_FALSE(baseline.ok()) << c.what;
    if (c.message != nullptr) {
      EXPECT_EQ(baseline.error().message, c.message) << c.what;
    } else {
      EXPECT_THAT(baseline.error().message, HasSubstr(c.column)) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvel::epoch
