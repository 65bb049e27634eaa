// Which ideas changed since a list was read, as the op log tells it: the
// items of item and link ops, nothing for comments, and no answer (read
// the whole list) where the log cannot tell the changes by item or can no
// longer be trusted from the mark on.
#include "repo/idea_changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "comments/comments.h"
#include "epoch/compact.h"
#include "notes/filing.h"
#include "notes/ideas.h"
#include "notes/topics.h"
#include "support/test_space.h"

namespace quorvel::testing {
namespace {

// A space holding one idea filed under two topics (so that taking one off
// writes a link op alone), and the mark of then.
struct Marked {
  TestSpace space;
  std::string idea;
  std::string topic;
  repo::ListMark mark;

  Marked() {
    idea = testing::must(notes::capture(space.conn, space.clock, "一个想法"));
    topic = testing::must(notes::create_topic(space.conn, space.clock, "工作"));
    testing::must(notes::file_to_topic(space.conn, space.clock, idea, topic, std::nullopt));
    testing::must(notes::file_to_topic(space.conn, space.clock, idea, std::nullopt, "家"));
    mark = testing::must(repo::list_mark(space.conn));
  }
};

// "*" stands for the idea the step captured.
using Expected = std::optional<std::vector<std::string>>;

TEST(IdeaChanges, TheLogNamesTheIdeasWhoseRowsMayHaveChanged) {
  struct Case {
    const char* name;
    std::function<std::string(Marked&)> step;  // answers the id a capture made, if any
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"nothing since", [](Marked&) { return std::string(); }, std::vector<std::string>{}},
      {"a new idea", [](Marked& m) { return testing::must(notes::capture(m.space.conn, m.space.clock, "又一个")); },
       std::vector<std::string>{"*"}},
      {"an edit",
       [](Marked& m) {
         must_ok(notes::edit(m.space.conn, m.space.clock, m.idea, "改过"));
         return std::string();
       },
       std::vector<std::string>{"idea"}},
      {"a topic taken off an idea",
       [](Marked& m) {
         must_ok(notes::remove_topic(m.space.conn, m.space.clock, m.idea, m.topic));
         return std::string();
       },
       std::vector<std::string>{"idea"}},
      {"a comment (the list carries none)",
       [](Marked& m) {
         testing::must(comments::add(m.space.conn, m.space.clock, m.idea, "评一句"));
         return std::string();
       },
       std::vector<std::string>{}},
      {"a topic renamed under its ideas",
       [](Marked& m) {
         must_ok(notes::rename_topic(m.space.conn, m.space.clock, m.topic, "别的"));
         return std::string();
       },
       std::nullopt},
      {"a topic deleted from under its ideas",
       [](Marked& m) {
         must_ok(notes::delete_topic(m.space.conn, m.space.clock, m.topic));
         return std::string();
       },
       std::nullopt},
      {"the log compacted (its rows rebuilt under new ids)",
       [](Marked& m) {
         testing::must(epoch::compact_inner(m.space.conn));
         return std::string();
       },
       std::nullopt},
      {"a write of another connection to the file",
       [](Marked& m) {
         db::Connection other = testing::must(db::Connection::open(m.space.path));
         must_ok(other.exec("UPDATE items SET content = '别处写的'"));
         return std::string();
       },
       std::nullopt},
      {"more ideas than the limit",
       [](Marked& m) {
         for (const char* text : {"一", "二", "三"}) testing::must(notes::capture(m.space.conn, m.space.clock, text));
         return std::string();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Marked m;
    std::string born = c.step(m);
    auto changes = testing::must(repo::changed_items_since(m.space.conn, m.mark, 2));
    ASSERT_EQ(changes.has_value(), c.expected.has_value());
    if (!changes) continue;
    std::vector<std::string> expected;
    for (const std::string& id : *c.expected) expected.push_back(id == "*" ? born : id == "idea" ? m.idea : id);
    EXPECT_EQ(changes->item_ids, expected);
    EXPECT_EQ(changes->now, testing::must(repo::list_mark(m.space.conn)));
  }
}

// A mark that is no position of this log: its row holds another op (the
// file was replaced by one with a log of its own), or it lies past the end.
TEST(IdeaChanges, AMarkThisLogDoesNotHoldIsNoPosition) {
  Marked m;
  testing::must(notes::capture(m.space.conn, m.space.clock, "又一个"));
  repo::ListMark other_op = m.mark;
  other_op.log_op_id = "01J00000000000000000000000";
  repo::ListMark past_the_end = m.mark;
  past_the_end.log_row += 100;
  for (const repo::ListMark& mark : {other_op, past_the_end}) {
    EXPECT_FALSE(testing::must(repo::changed_items_since(m.space.conn, mark, 10)).has_value());
  }
  EXPECT_TRUE(testing::must(repo::changed_items_since(m.space.conn, m.mark, 10)).has_value());
}

}  // namespace
}  // namespace quorvel::testing
