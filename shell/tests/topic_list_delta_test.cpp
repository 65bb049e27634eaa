// "list_topics_full" asked with the token of the list the caller holds:
// after every kind of change, made on this device or applied from another
// one, the held list merged with the answer is exactly the whole list, read
// from the topics the op log's changes touch where it can tell them and
// whole where it cannot; the answer names exactly the topics that changed.
#include <gtest/gtest.h>

#include <functional>

#include "change_site.h"
#include "held_list.h"
#include "idea_topic_fixture.h"
#include "setup/managed_state.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;

struct TopicChange {
  const char* name;
  std::function<void(ShellApp& on, std::string& born)> apply;
  const char* kind;
  std::vector<std::string> changed;  // "*": the topic the latest "a new topic" made
  std::vector<std::string> gone;
  bool reordered;
  // Whether the answer was made from the changes the op log names.
  bool from_changes = true;
};

const std::vector<TopicChange>& every_topic_change() {
  static const std::vector<TopicChange> changes = {
      {"nothing changed", [](ShellApp&, std::string&) {}, "unchanged", {}, {}, false},
      {"a new topic",
       [](ShellApp& on, std::string& born) { born = call_in(on, "create_topic", {{"title", "新话题"}}).get<std::string>(); },
       "delta", {"*"}, {}, true},
      {"a topic renamed", [](ShellApp& on, std::string&) { call_in(on, "update_topic", {{"id", "THOME"}, {"title", "家里"}}); },
       "delta", {"THOME"}, {}, false},
      {"a topic's colour and kind cleared",
       [](ShellApp& on, std::string&) {
         call_in(on, "set_topic_color", {{"id", "TWORK"}, {"color", nullptr}});
         call_in(on, "set_topic_kind", {{"id", "TWORK"}, {"kind", nullptr}});
       },
       "delta", {"TWORK"}, {}, false},
      {"a topic moved between two others",
       [](ShellApp& on, std::string&) {
         call_in(on, "reorder_topic", {{"id", "TLOOSE"}, {"prevId", "TWORK"}, {"nextId", "THOME"}});
       },
       "delta", {"TLOOSE"}, {}, true},
      {"an inbox idea filed under a topic",
       [](ShellApp& on, std::string&) { call_in(on, "file_note_to_topic", {{"id", "IN3"}, {"topicId", "TBOARD"}}); },
       "delta", {"TBOARD"}, {}, false},
      {"a note edited", [](ShellApp& on, std::string&) { call_in(on, "edit_note", {{"id", "FI2"}, {"content", "又改了"}}); },
       "delta", {"THOME"}, {}, false},
      {"a topic taken off a note",
       [](ShellApp& on, std::string&) { call_in(on, "remove_note_topic", {{"id", "FI1"}, {"topicId", "TLOOSE"}}); },
       "delta", {"TLOOSE"}, {}, false},
      {"a note to the trash", [](ShellApp& on, std::string&) { call_in(on, "archive_note", {{"id", "FI3"}}); },
       "delta", {"TWORK"}, {}, false},
      {"a note made a task, leaving both its topics",
       [](ShellApp& on, std::string&) { call_in(on, "promote_note_to_task", {{"id", "FI1"}, {"title", "整理"}}); },
       "delta", {"TWORK", "THOME"}, {}, false},
      {"a capture and a comment (no topic's notes)",
       [](ShellApp& on, std::string&) {
         std::string id = call_in(on, "capture_note", {{"content", "新想法"}}).get<std::string>();
         call_in(on, "add_item_comment", {{"itemId", id}, {"content", "评一句"}});
       },
       "unchanged", {}, {}, false},
      {"a topic deleted", [](ShellApp& on, std::string&) { call_in(on, "delete_topic", {{"id", "TLATE"}}); },
       "delta", {}, {"TLATE"}, true},
      {"a topic merged into another",
       [](ShellApp& on, std::string&) {
         call_in(on, "merge_topics", {{"sourceIds", {"THOME"}}, {"targetId", "TWORK"}});
       },
       "delta", {"TWORK"}, {"THOME"}, true},
      {"a board column made (the log cannot tell it by topic)",
       [](ShellApp& on, std::string&) { call_in(on, "create_board_column", {{"title", "新列"}}); },
       "unchanged", {}, {}, false, false},
  };
  return changes;
}

TEST(TopicListDelta, TheHeldListMergedWithEachAnswerIsTheWholeList) {
  at_each_site([&](ShellApp& local, ChangeSite& site) {
    auto& memory = local.app.state->topic_lists;
    Held held{"list_topics_full", "topics"};
    ASSERT_EQ(held.read(local, "main"), "whole");
    ASSERT_EQ(held.list, local.call_ok("list_topics_full", in_main()));
    std::string born;
    for (const TopicChange& change : every_topic_change()) {
      SCOPED_TRACE(change.name);
      change.apply(site.writer(), born);
      site.deliver();
      size_t from_changes = memory.answers_from_changes_for_tests();
      ASSERT_EQ(held.read(local, "main"), change.kind);
      EXPECT_EQ(held.list, local.call_ok("list_topics_full", in_main()));
      EXPECT_EQ(memory.answers_from_changes_for_tests() - from_changes, change.from_changes ? 1u : 0u);
      if (std::string(change.kind) != "delta") continue;
      auto expected = [&](const std::vector<std::string>& ids) {
        return ids == std::vector<std::string>{"*"} ? std::vector<std::string>{born} : ids;
      };
      EXPECT_EQ(held.ids("changed"), expected(change.changed));
      EXPECT_EQ(held.ids("gone"), expected(change.gone));
      EXPECT_EQ(!held.last.at("order").is_null(), change.reordered);
    }
  });
}

// A write past the op log (another connection to the file) cannot be told
// by topic: the whole list is read again, and the answer is still the delta
// against the held one.
TEST(TopicListDelta, AWritePastTheOpLogIsReadWhole) {
  ShellApp app;
  app.start(app.test_mode_paths());
  seed_notebook(app);
  Held held{"list_topics_full", "topics"};
  held.read(app, "main");
  auto& memory = app.app.state->topic_lists;
  size_t from_changes = memory.answers_from_changes_for_tests();
  {
    db::Connection other = must(db::Connection::open(app.main_runtime()->db_path.string()));
    must_ok(other.exec("UPDATE topics SET title = '别处改的' WHERE id = 'TLATE'"));
  }
  ASSERT_EQ(held.read(app, "main"), "delta");
  EXPECT_EQ(held.ids("changed"), std::vector<std::string>{"TLATE"});
  EXPECT_EQ(held.list, app.call_ok("list_topics_full", in_main()));
  EXPECT_EQ(memory.answers_from_changes_for_tests(), from_changes);
}

}  // namespace
}  // namespace quorvel::testing
