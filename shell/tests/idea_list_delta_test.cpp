// "list_ideas" asked with the token of the list the caller holds: after
// every kind of change, made on this device or applied from another one,
// the held list merged with the answer is exactly the whole list, read
// from the changes the op log names where it can tell them by idea and
// whole where it cannot; a token that is not the latest one answered for the
// space (an older one, one of another space, one from before a restart)
// gets the whole list; switching the foreground space drops the other
// spaces' lists; the plain form answers as it always did. The recycle bin
// and the statistics the inbox reads beside the list follow the same
// changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "change_site.h"
#include "commands/records.h"
#include "held_list.h"
#include "idea_topic_fixture.h"
#include "replay/apply.h"
#include "repo/ideas.h"
#include "repo/search.h"
#include "setup/managed_state.h"
#include "support/remote_ops.h"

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

  ShellApp app;
};

// One change, made in `on` (the writing application); `born` carries the
// id of the idea the latest capture made to the rows after it ("*" in the
// expected ids).
struct Change {
  const char* name;
  std::function<void(ShellApp& on, std::string& born)> apply;
  const char* kind;
  std::vector<std::string> changed;
  std::vector<std::string> gone;
  bool reordered;
  // How the answer was made: from the changes the op log names, or from
  // the whole list read again (a change the log cannot tell by idea).
  bool from_changes;
  // Whether "list_archived" answered the recycle bin it kept, unread: the
  // change touched nothing in the bin, before or after.
  bool bin_kept;
};

// The main space's recycle bin of ideas read whole, past what the shell
// keeps of it.
Json whole_bin(ShellApp& on) {
  auto lock = on.main_runtime()->read_lock();
  std::vector<repo::OrganizedRow> rows = must(repo::idea_trash(lock.conn));
  return app_lib::records::list_of(rows, app_lib::records::processed_item);
}

// The period the inbox asks its statistics for.
constexpr const char* kWeekStart = "2026-09-02T00:00:00.000Z";

// The main space's statistics counted whole, past what the shell keeps.
Json whole_stats(ShellApp& on) {
  auto lock = on.main_runtime()->read_lock();
  repo::IdeaStats stats = must(repo::idea_stats(lock.conn, kWeekStart));
  return {{"captured_week", stats.captured_week}, {"born_inbox", stats.born_inbox}, {"converted", stats.converted}};
}

Json stats_of(ShellApp& on) { return call_in(on, "idea_stats", {{"weekStart", kWeekStart}}); }

const std::vector<Change>& every_change() {
  static const std::vector<Change> changes = {
      {"nothing changed", [](ShellApp&, std::string&) {}, "unchanged", {}, {}, false, true, true},
      {"a new idea",
       [](ShellApp& on, std::string& born) {
         born = call_in(on, "capture_note", {{"content", "新的"}}).get<std::string>();
       },
       "delta", {"*"}, {}, true, true, true},
      {"an edit", [](ShellApp& on, std::string&) { call_in(on, "edit_note", {{"id", "IN1"}, {"content", "买豆浆"}}); },
       "delta", {"IN1"}, {}, false, true, true},
      {"a removal", [](ShellApp& on, std::string&) { call_in(on, "archive_note", {{"id", "IN2"}}); },
       "delta", {}, {"IN2"}, true, true, false},
      {"a removed idea restored to its place among the others",
       [](ShellApp& on, std::string&) { call_in(on, "restore_note", {{"id", "IN2"}}); },
       "delta", {"IN2"}, {}, true, true, false},
      {"an inbox idea filed under a topic",
       [](ShellApp& on, std::string&) { call_in(on, "file_note_to_topic", {{"id", "IN3"}, {"topicId", "TWORK"}}); },
       "delta", {"IN3"}, {}, false, true, true},
      {"a topic taken off an idea",
       [](ShellApp& on, std::string&) { call_in(on, "remove_note_topic", {{"id", "FI1"}, {"topicId", "TLOOSE"}}); },
       "delta", {"FI1"}, {}, false, true, true},
      {"a filed idea leaving the ideas for the board",
       [](ShellApp& on, std::string&) { call_in(on, "promote_note_to_task", {{"id", "FI3"}, {"title", "做第三篇"}}); },
       "delta", {}, {"FI3"}, true, true, true},
      {"a task sent back to the inbox, older than every idea",
       [](ShellApp& on, std::string&) { call_in(on, "revert_task_to_inbox", {{"id", "TK1"}}); },
       "delta", {"TK1"}, {}, true, true, true},
      {"a comment on an idea (the list carries no comments)",
       [](ShellApp& on, std::string& born) { call_in(on, "add_item_comment", {{"itemId", born}, {"content", "评一句"}}); },
       "unchanged", {}, {}, false, true, true},
      {"an idea in the trash deleted for good",
       [](ShellApp& on, std::string&) { call_in(on, "purge_note", {{"id", "TR2"}}); },
       "unchanged", {}, {}, false, true, false},
      {"an inbox idea deleted",
       [](ShellApp& on, std::string& born) { call_in(on, "delete_note", {{"id", born}}); },
       "delta", {}, {"*"}, true, true, true},
      {"a topic renamed under its ideas",
       [](ShellApp& on, std::string&) { call_in(on, "update_topic", {{"id", "THOME"}, {"title", "家里"}}); },
       "delta", {"FI2", "FI1"}, {}, false, false, false},
      {"a topic deleted from under its ideas",
       [](ShellApp& on, std::string&) { call_in(on, "delete_topic", {{"id", "TWORK"}}); },
       "delta", {"IN3", "FI1"}, {}, false, false, false},
      {"a removal and a new idea at once",
       [](ShellApp& on, std::string& born) {
         call_in(on, "archive_note", {{"id", "FI2"}});
         born = call_in(on, "capture_note", {{"content", "又一个"}}).get<std::string>();
       },
       "delta", {"*"}, {"FI2"}, true, true, false},
  };
  return changes;
}

// Every change, made on this device and then on another one, leaves the
// held list merged with the answer equal to the whole list.
TEST_F(IdeaListDelta, TheHeldListMergedWithEachAnswerIsTheWholeList) {
  at_each_site([&](ShellApp& local, ChangeSite& site) {
    auto& memory = local.app.state->idea_lists;
    auto& bin = local.app.state->idea_trash;
    Held held;
    ASSERT_EQ(held.read(local, "main"), "whole");
    ASSERT_EQ(held.list, local.call_ok("list_ideas", in_main()));
    ASSERT_EQ(local.call_ok("list_archived", in_main()), whole_bin(local));
    ASSERT_EQ(stats_of(local), whole_stats(local));
    std::string born;
    for (const Change& change : every_change()) {
      SCOPED_TRACE(change.name);
      change.apply(site.writer(), born);
      site.deliver();
      size_t from_changes = memory.answers_from_changes_for_tests();
      ASSERT_EQ(held.read(local, "main"), change.kind);
      EXPECT_EQ(held.list, local.call_ok("list_ideas", in_main()));
      EXPECT_EQ(memory.answers_from_changes_for_tests() - from_changes, change.from_changes ? 1u : 0u);
      size_t bins_kept = bin.answers_kept_for_tests();
      EXPECT_EQ(local.call_ok("list_archived", in_main()), whole_bin(local));
      EXPECT_EQ(bin.answers_kept_for_tests() - bins_kept, change.bin_kept ? 1u : 0u);
      EXPECT_EQ(stats_of(local), whole_stats(local));
      if (std::string(change.kind) != "delta") continue;
      auto expect_ids = [&](const char* key, const std::vector<std::string>& expected) {
        std::vector<std::string> ids = held.ids(key);
        if (expected == std::vector<std::string>{"*"}) {
          EXPECT_EQ(ids, std::vector<std::string>{born}) << key;
        } else {
          EXPECT_EQ(ids, expected) << key;
        }
      };
      expect_ids("changed", change.changed);
      expect_ids("gone", change.gone);
      EXPECT_EQ(!held.last.at("order").is_null(), change.reordered);
    }
  });
}

// Where the changes since the held list cannot be told by idea, the whole
// list is read again, and the answer is still the delta against it.
TEST_F(IdeaListDelta, WhatTheLogCannotTellIsReadWhole) {
  struct Case {
    const char* name;
    std::function<void(IdeaListDelta&)> apply;
    std::vector<std::string> changed;
  };
  const std::vector<Case> cases = {
      {"a write past the op log by another connection",
       [](IdeaListDelta& t) {
         db::Connection other = must(db::Connection::open(t.app.main_runtime()->db_path.string()));
         must_ok(other.exec("UPDATE items SET content = '别处写的' WHERE id = 'IN1'"));
       },
       {"IN1"}},
      {"more ideas at once than are worth reading one by one",
       [](IdeaListDelta& t) {
         for (int n = 0; n < 257; ++n) t.app.call_ok("capture_note", in_main({{"content", fmt::format("第 {} 个", n)}}));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held held;
    held.read(app, "main");
    auto& memory = app.app.state->idea_lists;
    size_t from_changes = memory.answers_from_changes_for_tests();
    c.apply(*this);
    ASSERT_EQ(held.read(app, "main"), "delta");
    EXPECT_EQ(held.list, whole());
    EXPECT_EQ(memory.answers_from_changes_for_tests(), from_changes);
    if (!c.changed.empty()) {
      EXPECT_EQ(held.ids("changed"), c.changed);
    }
  }
}

// The recycle bin kept from the last answer is read again when another
// connection wrote to the file: its op log cannot say what changed.
TEST_F(IdeaListDelta, TheBinIsReadAgainAfterAWritePastTheOpLog) {
  app.call_ok("list_archived", in_main());
  {
    db::Connection other = must(db::Connection::open(app.main_runtime()->db_path.string()));
    must_ok(other.exec("UPDATE items SET content = '别处改的' WHERE id = 'TR1'"));
  }
  size_t kept = app.app.state->idea_trash.answers_kept_for_tests();
  Json bin = app.call_ok("list_archived", in_main());
  EXPECT_EQ(bin, whole_bin(app));
  EXPECT_EQ(app.app.state->idea_trash.answers_kept_for_tests(), kept);
  EXPECT_THAT(bin.dump(), ::testing::HasSubstr("别处改的"));
}

// The order comes as runs of the previous one: a new idea on top of ten
// thousand costs one id and one run, not the whole order.
// The statistics kept from the last answer move on by the items a change
// names; a write past the op log, or another period, counts them whole.
TEST_F(IdeaListDelta, TheStatisticsFollowTheChangedItemsOrAreCountedWhole) {
  struct Case {
    const char* name;
    std::function<void(IdeaListDelta&)> apply;
    const char* week_start;
    bool moved_on;
  };
  const std::vector<Case> cases = {
      {"a capture", [](IdeaListDelta& t) { t.app.call_ok("capture_note", in_main({{"content", "新的"}})); },
       kWeekStart, true},
      {"an idea made a task",
       [](IdeaListDelta& t) { t.app.call_ok("promote_note_to_task", in_main({{"id", "IN1"}, {"title", "买"}})); },
       kWeekStart, true},
      {"a write past the op log by another connection",
       [](IdeaListDelta& t) {
         db::Connection other = must(db::Connection::open(t.app.main_runtime()->db_path.string()));
         must_ok(other.exec("UPDATE items SET stage = 'todo', position = 'a0' WHERE id = 'IN2'"));
       },
       kWeekStart, false},
      {"another period", [](IdeaListDelta&) {}, "2000-01-01T00:00:00.000Z", false},
  };
  auto& memory = app.app.state->idea_stats;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.call_ok("idea_stats", in_main({{"weekStart", kWeekStart}}));
    size_t advanced = memory.answers_advanced_for_tests();
    c.apply(*this);
    Json stats = app.call_ok("idea_stats", in_main({{"weekStart", c.week_start}}));
    auto lock = app.main_runtime()->read_lock();
    repo::IdeaStats whole = must(repo::idea_stats(lock.conn, c.week_start));
    EXPECT_EQ(stats, Json({{"captured_week", whole.captured_week}, {"born_inbox", whole.born_inbox},
                           {"converted", whole.converted}}));
    EXPECT_EQ(memory.answers_advanced_for_tests() - advanced, c.moved_on ? 1u : 0u);
  }
}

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
