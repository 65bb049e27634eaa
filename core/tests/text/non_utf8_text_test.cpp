// Text that is not UTF-8 never reaches the op log: every operation that
// stores text given to it refuses it with one sentence naming the field, and
// the op writers refuse it again when a row already holds such bytes.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/columns.h"
#include "comments/comments.h"
#include "identity/device_roster.h"
#include "images/images.h"
#include "notes/filing.h"
#include "notes/ideas.h"
#include "notes/merging.h"
#include "notes/notebook_fixture.h"
#include "notes/promotion.h"
#include "notes/topics.h"
#include "move_item/import.h"
#include "oplog/append.h"
#include "oplog/canonical_json.h"
#include "oplog/writers.h"
#include "spaces/space_name.h"
#include "task/tasks.h"
#include "text/utf8_field.h"

namespace quorvel {
namespace {

using testing::TestSpace;

constexpr const char* kIdea = "01J00000000000000000000001";
constexpr const char* kTask = "01J00000000000000000000002";
constexpr const char* kTopic = "01J0000000000000000000000T";
constexpr const char* kOtherTopic = "01J0000000000000000000000V";
constexpr const char* kDevice = "01HAAAAAAAAAAAAAAAAAAAAAAA";

const std::string kBadByte = "TODO\xff";           // a byte no UTF-8 text holds
const std::string kTruncated = "灵感\xe6\x84";     // a character cut short
const std::string kSurrogate = "a\xed\xa0\x80z";   // U+D800 in UTF-8 form
const std::string kOverlong = "\xc0\xafpath";      // "/" in two bytes

std::string refusal(const char* field) { return text::not_utf8_message(field); }

template <class T>
Status status_of(const Result<T>& result) {
  return result.ok() ? Status{} : Status{result.error()};
}

// One idea, one task in todo and two topics, so that every operation below
// gets past its lookups when its text is sound.
void seed_notebook(TestSpace& space) {
  testing::seed_item(space, {.id = kIdea});
  testing::seed_item(space, {.id = kTask, .content = "task", .stage = "todo", .position = "a0"});
  testing::seed_topic(space, {.id = kTopic, .title = "主题", .position = "a0"});
  testing::seed_topic(space, {.id = kOtherTopic, .title = "另一个", .position = "a1"});
}

const std::vector<unsigned char> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct TextOperation {
  const char* name;
  const char* field;
  std::function<Status(TestSpace&, const std::string&)> run;
};

// Every operation that takes text a caller chose; `run` passes the text in
// the one argument under test.
std::vector<TextOperation> text_operations() {
  const board::gate::RuntimeFacts idle{};
  return {
      {"notes::capture", "content",
       [](TestSpace& s, const std::string& t) { return status_of(notes::capture(s.conn, s.clock, t)); }},
      {"notes::edit", "content",
       [](TestSpace& s, const std::string& t) { return notes::edit(s.conn, s.clock, kIdea, t); }},
      {"notes::promote_to_task", "title",
       [](TestSpace& s, const std::string& t) {
         return status_of(notes::promote_to_task(s.conn, s.clock, kIdea, t));
       }},
      {"notes::create_topic", "title",
       [](TestSpace& s, const std::string& t) {
         return status_of(notes::create_topic(s.conn, s.clock, t));
       }},
      {"notes::rename_topic", "title",
       [](TestSpace& s, const std::string& t) {
         return notes::rename_topic(s.conn, s.clock, kTopic, t);
       }},
      {"notes::set_topic_color", "color",
       [](TestSpace& s, const std::string& t) {
         return notes::set_topic_color(s.conn, s.clock, kTopic, std::string_view(t));
       }},
      {"notes::set_topic_kind", "kind",
       [](TestSpace& s, const std::string& t) {
         return notes::set_topic_kind(s.conn, s.clock, kTopic, std::string_view(t));
       }},
      {"notes::file_to_topic", "title",
       [](TestSpace& s, const std::string& t) {
         return status_of(
             notes::file_to_topic(s.conn, s.clock, kIdea, std::nullopt, std::string_view(t)));
       }},
      {"notes::merge_topics", "title",
       [](TestSpace& s, const std::string& t) {
         return status_of(notes::merge_topics(s.conn, s.clock, {kOtherTopic}, kTopic,
                                              std::string_view(t)));
       }},
      {"task::create title", "title",
       [](TestSpace& s, const std::string& t) {
         return status_of(task::create(s.conn, s.clock, t, std::nullopt, std::nullopt, std::nullopt));
       }},
      {"task::create due_on", "due_on",
       [](TestSpace& s, const std::string& t) {
         return status_of(
             task::create(s.conn, s.clock, "任务", std::string_view(t), std::nullopt, std::nullopt));
       }},
      {"task::rename", "title",
       [](TestSpace& s, const std::string& t) { return task::rename(s.conn, s.clock, kTask, t); }},
      {"task::set_due", "due_on",
       [](TestSpace& s, const std::string& t) {
         return task::set_due(s.conn, s.clock, kTask, std::string_view(t));
       }},
      {"task::add_topic_by_title", "title",
       [](TestSpace& s, const std::string& t) {
         return status_of(task::add_topic_by_title(s.conn, s.clock, kTask, t));
       }},
      {"board::create_column", "title",
       [idle](TestSpace& s, const std::string& t) {
         return status_of(board::create_column(s.conn, s.clock, t, idle));
       }},
      {"board::rename_column", "title",
       [idle](TestSpace& s, const std::string& t) {
         return board::rename_column(s.conn, s.clock, "doing", t, idle);
       }},
      {"comments::add", "content",
       [](TestSpace& s, const std::string& t) {
         return status_of(comments::add(s.conn, s.clock, kIdea, t));
       }},
      {"images::attach", "mime",
       [](TestSpace& s, const std::string& t) {
         return status_of(images::attach(s.conn, s.clock, kIdea, kPng, t));
       }},
      {"spaces::set_space_name", "name",
       [](TestSpace& s, const std::string& t) {
         return spaces::set_space_name(s.conn, s.clock, t);
       }},
      {"identity::set_device_alias", "alias",
       [](TestSpace& s, const std::string& t) {
         return identity::set_device_alias(s.conn, s.clock, kDevice, t);
       }},
  };
}

TEST(NonUtf8TextTest, EveryTextOperationRefusesItBeforeWriting) {
  for (const TextOperation& op : text_operations()) {
    const char* kinds[] = {"stray byte", "cut character", "surrogate", "overlong form"};
    const std::string texts[] = {kBadByte, kTruncated, kSurrogate, kOverlong};
    for (size_t i = 0; i < std::size(texts); ++i) {
      const std::string& bad = texts[i];
      SCOPED_TRACE(std::string(op.name) + " / " + kinds[i]);
      TestSpace space;
      seed_notebook(space);
      EXPECT_REFUSED_UNCHANGED(space, op.run(space, bad), refusal(op.field));
    }
  }
}

// The same operations with sound text get past the check, so the refusals
// above come from the text alone and not from the fixture.
TEST(NonUtf8TextTest, TheSameOperationsTakeSoundText) {
  const std::map<std::string, std::string> sound = {
      {"content", "灵感 ✓ 😀"}, {"title", "新标题 ✓"}, {"color", "#A0b1C2"},
      {"kind", "项目"},         {"due_on", "2026-09-30"}, {"mime", "image/png"},
      {"name", "我的空间"},     {"alias", "书房 Mac"},
  };
  for (const TextOperation& op : text_operations()) {
    SCOPED_TRACE(op.name);
    TestSpace space;
    seed_notebook(space);
    Status done = op.run(space, sound.at(op.field));
    EXPECT_TRUE(done.ok()) << done.error().message;
  }
}

// Behind the operations' checks: a row that already holds such bytes (an
// old database, a writer without the check) cannot be logged.
TEST(NonUtf8TextTest, OpWritersRefuseAPayloadThatIsNotUtf8) {
  TestSpace space;
  testing::seed_item(space, {.id = kIdea, .content = kBadByte});
  const auto before = testing::snapshot(space.conn);
  Status logged = oplog::item_create(space.conn, space.clock, kIdea);
  ASSERT_FALSE(logged.ok());
  EXPECT_EQ(logged.error().message, refusal("op 载荷 content"));
  EXPECT_EQ(testing::snapshot(space.conn), before);

  auto appended = oplog::append_returning(space.conn, space.clock, "item", kIdea, "set_field",
                                          {{"field", "content"}, {"value", kTruncated}});
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().message, refusal("op 载荷 value"));
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

// A name that an older version kept in sync_meta is checked like a typed
// one before it is moved into the profile with its op.
TEST(NonUtf8TextTest, ALegacySpaceNameOfSuchBytesRefusesTheOpen) {
  TestSpace space;
  ASSERT_TRUE(
      space.conn.execute("INSERT INTO sync_meta (key, value) VALUES ('space_name', ?1)", kBadByte)
          .ok());
  EXPECT_REFUSED_UNCHANGED(space, spaces::heal_legacy_space_name(space.conn, space.clock),
                           "遗留空间名不符线上规范,拒绝开库(手工处理后重试):" + refusal("name"));
}

// A moved item's texts come from the rows of its source space; the backstop
// keeps such bytes from spreading into the target, which stays untouched.
TEST(NonUtf8TextTest, AMoveCarriesNoSuchTextIntoItsTarget) {
  const struct {
    const char* what;
    std::function<void(move_item::MovePackage&)> spoil;
    const char* field;
  } cases[] = {
      {"content", [](move_item::MovePackage& p) { p.content = kBadByte; }, "op 载荷 content"},
      {"topic title", [](move_item::MovePackage& p) { p.topics = {{kTopic, kTruncated}}; },
       "op 载荷 title"},
      {"comment", [](move_item::MovePackage& p) { p.comments = {{kOverlong, "2026-09-01T08:00:00.000Z"}}; },
       "op 载荷 content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    move_item::MovePackage package;
    package.item_id = kIdea;
    package.content = "搬过去的想法";
    package.stage = "inbox";
    package.kind = "idea";
    package.target_stage = "inbox";
    package.created_at = "2026-09-01T08:00:00.123Z";
    c.spoil(package);
    TestSpace target;
    EXPECT_REFUSED_UNCHANGED(target, move_item::import(target.conn, target.clock, package),
                             refusal(c.field));
  }
}

TEST(NonUtf8TextTest, CheckedCanonicalJsonNamesTheFirstBadMember) {
  using nlohmann::json;
  const struct {
    const char* what;
    json payload;
    std::optional<std::string> field;  // absent: accepted
  } cases[] = {
      {"sound text at every depth", {{"a", {{"b", json::array({"灵感", 1})}}}, {"列", "✓"}}, {}},
      {"top-level member", {{"content", kBadByte}}, "op 载荷 content"},
      {"nested member", {{"value", {{"title", kOverlong}}}}, "op 载荷 value.title"},
      {"array element", {{"ids", json::array({"ok", kSurrogate})}}, "op 载荷 ids[1]"},
      {"member name", {{"value", {{kBadByte, 1}}}}, "op 载荷 value 的成员名"},
      {"top-level member name", {{kBadByte, 1}}, "op 载荷 成员名"},
      {"a bare string", json(kTruncated), "op 载荷"},
      {"first in key order", {{"z", kBadByte}, {"b", kBadByte}}, "op 载荷 b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = oplog::checked_canonical_json(c.payload);
    if (!c.field) {
      ASSERT_TRUE(text.ok()) << text.error().message;
      EXPECT_EQ(*text, oplog::canonical_json(c.payload));
    } else {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error().message, refusal(c.field->c_str()));
    }
  }
}

}  // namespace
}  // namespace quorvel
