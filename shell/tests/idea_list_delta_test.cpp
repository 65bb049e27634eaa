// "list_ideas" asked with the token of the list the caller holds: after
// every kind of change, the held list merged with the answer is exactly
// the whole list; a token that is not the latest one answered for the
// space (an older one, one of another space, one from before a restart)
// gets the whole list; switching the foreground space drops the other
// spaces' lists; the plain form answers as it always did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "held_list.h"
#include "idea_topic_fixture.h"
#include "setup/managed_state.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;

class IdeaListDelta : public ::testing::Test {
 public:
  void SetUp() override {
    app.start(app.test_mode_paths());
    seed_notebook(app);
  }

  Json whole(const std::string& space = "main") { return app.call_ok("list_ideas", {{"spaceId", space}}); }

  // Writes straight to the main space's database (what a sync would bring).
  void write(const std::string& sql) {
    auto locks = app.main_runtime()->write_locks();
    must_ok(locks.conn.exec(sql));
  }

  ShellApp app;
};

struct Change {
  const char* name;
  std::function<void(IdeaListDelta&)> apply;
  const char* kind;
  std::vector<std::string> changed;  // "*" for the one new idea
  std::vector<std::string> gone;
  bool reordered;
};

TEST_F(IdeaListDelta, TheHeldListMergedWithEachAnswerIsTheWholeList) {
  const std::vector<Change> changes = {
      {"nothing changed", [](IdeaListDelta&) {}, "unchanged", {}, {}, false},
      {"a new idea", [](IdeaListDelta& t) { t.app.call_ok("capture_note", in_main({{"content", "新的"}})); },
       "delta", {"*"}, {}, true},
      {"an edit", [](IdeaListDelta& t) { t.app.call_ok("edit_note", in_main({{"id", "IN1"}, {"content", "买豆浆"}})); },
       "delta", {"IN1"}, {}, false},
      {"a removal", [](IdeaListDelta& t) { t.app.call_ok("archive_note", in_main({{"id", "IN2"}})); },
       "delta", {}, {"IN2"}, true},
      {"a reorder (an older idea arriving newest)",
       [](IdeaListDelta& t) { t.write("UPDATE items SET created_at = '2026-09-09T08:00:00.000Z' WHERE id = 'IN1'"); },
       "delta", {"IN1"}, {}, true},
      {"an inbox idea filed under a topic",
       [](IdeaListDelta& t) { t.app.call_ok("file_note_to_topic", in_main({{"id", "IN3"}, {"topicId", "TWORK"}})); },
       "delta", {"IN3"}, {}, false},
      {"a filed idea leaving the ideas for the board",
       [](IdeaListDelta& t) { t.app.call_ok("promote_note_to_task", in_main({{"id", "FI3"}, {"title", "做第三篇"}})); },
       "delta", {}, {"FI3"}, true},
      {"a topic renamed under its ideas",
       [](IdeaListDelta& t) { t.app.call_ok("update_topic", in_main({{"id", "THOME"}, {"title", "家里"}})); },
       "delta", {"FI2", "FI1"}, {}, false},
      {"a removal and a new idea at once",
       [](IdeaListDelta& t) {
         t.app.call_ok("archive_note", in_main({{"id", "FI2"}}));
         t.app.call_ok("capture_note", in_main({{"content", "又一个"}}));
       },
       "delta", {"*"}, {"FI2"}, true},
  };
  Held held;
  ASSERT_EQ(held.read(app, "main"), "whole");
  ASSERT_EQ(held.list, whole());
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(*this);
    ASSERT_EQ(held.read(app, "main"), change.kind);
    EXPECT_EQ(held.list, whole());
    if (std::string(change.kind) != "delta") continue;
    std::vector<std::string> changed = held.ids("changed");
    if (change.changed == std::vector<std::string>{"*"}) {
      EXPECT_EQ(changed.size(), 1u);
    } else {
      EXPECT_EQ(changed, change.changed);
    }
    EXPECT_EQ(held.ids("gone"), change.gone);
    EXPECT_EQ(!held.last.at("order").is_null(), change.reordered);
  }
}

// The order comes as runs of the previous one: a new idea on top of ten
// thousand costs one id and one run, not the whole order.
TEST_F(IdeaListDelta, ANewIdeaOnTopSendsOneIdAndOneRun) {
  Held held;
  held.read(app, "main");
  Json id = app.call_ok("capture_note", in_main({{"content", "最新"}}));
  ASSERT_EQ(held.read(app, "main"), "delta");
  EXPECT_EQ(held.last.at("order"), Json::array({id, Json::array({0, 6})}));
}

TEST_F(IdeaListDelta, ATokenThatIsNotTheLatestGetsTheWholeList) {
  Held first;
  first.read(app, "main");
  Held second;
  second.read(app, "main");  // answered after `first`: its token is the latest
  app.call_ok("capture_note", in_main({{"content", "之后"}}));

  struct Case {
    const char* name;
    std::string token;
  };
  ShellApp restarted;  // another process's memory: its counter is where ours is
  restarted.start(restarted.test_mode_paths());
  Held before_restart;
  before_restart.read(restarted, "main");
  before_restart.read(restarted, "main");
  // The restart comes first, while both counters stand at two.
  for (const Case& c : std::vector<Case>{{"a token from before a restart", before_restart.token},
                                         {"an older token of this space", first.token},
                                         {"a token never answered", "not-a-token"}}) {
    SCOPED_TRACE(c.name);
    Held held;
    held.token = c.token;
    ASSERT_EQ(held.read(app, "main"), "whole");
    EXPECT_EQ(held.list, whole());
  }
}

TEST_F(IdeaListDelta, ThePlainListAnswersAsBeforeAndKeepsTheTokenValid) {
  Held held;
  held.read(app, "main");
  Json plain = whole();
  EXPECT_TRUE(plain.is_array());
  EXPECT_EQ(plain, held.list);
  EXPECT_EQ(held.read(app, "main"), "unchanged");
}

TEST(IdeaListDeltaSpaces, ListsAreKeptPerSpaceAndASwitchDropsTheOthers) {
  ShellApp app;
  std::string other = start_with_two_spaces(app);
  app.call_ok("capture_note", {{"spaceId", "main"}, {"content", "主空间的"}});
  ASSERT_EQ(app.call("set_foreground_space", {{"spaceId", other}}), "null");
  app.call_ok("capture_note", {{"spaceId", other}, {"content", "另一个空间的"}});
  ASSERT_EQ(app.call("set_foreground_space", {{"spaceId", "main"}}), "null");

  Held main_list;
  Held other_list;
  ASSERT_EQ(main_list.read(app, "main"), "whole");
  ASSERT_EQ(other_list.read(app, other), "whole");
  // Each space answers against its own list.
  EXPECT_EQ(main_list.read(app, "main"), "unchanged");
  EXPECT_EQ(other_list.read(app, other), "unchanged");
  EXPECT_EQ(other_list.list, app.call_ok("list_ideas", {{"spaceId", other}}));

  // One space's token means nothing to another.
  Held crossed;
  crossed.token = main_list.token;
  EXPECT_EQ(crossed.read(app, other), "whole");
  EXPECT_EQ(crossed.list, app.call_ok("list_ideas", {{"spaceId", other}}));

  auto& memory = app.app.state->idea_lists;
  EXPECT_EQ(memory.kept_for_tests(), 2u);
  ASSERT_EQ(app.call("set_foreground_space", {{"spaceId", other}}), "null");
  EXPECT_EQ(memory.kept_for_tests(), 1u);
  EXPECT_EQ(main_list.read(app, "main"), "whole");
  EXPECT_EQ(main_list.list, app.call_ok("list_ideas", {{"spaceId", "main"}}));
}

}  // namespace
}  // namespace quorvel::testing
