/*
 * Checks text search over items, together with the revision list, the idea statistics and the
 * number of statements the list queries run. The search tests seed items, edit some of them, and
 * compare hit ids in order or whole hits. Short queries go through LIKE and queries whose escaped
 * pattern exceeds SQLite's limit take another path, so several tests run both and require the same
 * answers. The last test wraps each list call in a StatementCounter to show that its cost does not
 * depend on the number of rows.
 */
#include "repo/search.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>

#include "notes/notebook_fixture.h"
#include "repo/ideas.h"
#include "repo/statement_counter.h"
#include "repo/topics.h"

namespace quorvel::repo {
namespace {

using testing::ItemSeed;
using testing::TestSpace;

using testing::must;

// Keeps the order of the hits, so comparing the result with a vector also checks the sorting.
std::vector<std::string> hit_ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit.id);
  return ids;
}

TEST(LikeEscapeTest, BackslashesFirstThenWildcards) {
  EXPECT_EQ(escape_like(R"(50%_a\b)"), R"(50\%\_a\\b)");
  EXPECT_EQ(escape_like(R"(\%)"), R"(\\\%)");
  EXPECT_EQ(escape_like("plain 文本"), "plain 文本");
}

TEST(SearchTest, UserTextMatchesOnlyLiterally) {
  TestSpace space;
  // Several items are near twins that a query would catch if its special characters were not
  // literal: "500 items" for 50%, "axb" for a_b, and "c:dir" for c:\d, where an unescaped
  // backslash would vanish.
  const std::pair<const char*, const char*> items[] = {
      {"PCT", "50% off"},     {"FIFTY", "500 items"}, {"UNDER", "a_b"},
      {"AXB", "axb"},         {"BACK", R"(c:\dir)"},  {"NOBACK", "c:dir"},
      {"LOWER", "hello world"}, {"FULL", "ＡＢＣ全角"}, {"ACCENT", "café"},
  };
  int minute = 0;
  for (const auto& [id, content] : items) {
    // Each item gets its own minute, which makes the newest-first order at the end definite. The
    // minute is a single digit after a fixed 0, so this pattern holds for at most ten items.
    testing::seed_item(space, {.id = id, .content = content,
                               .created_at = "2026-09-01T08:0" + std::to_string(minute++) + ":00Z"});
  }
  struct Case {
    const char* query;
    std::set<std::string> expected;
  };
  // Case folding covers ASCII letters and nothing else. HELLO finds "hello world", but fullwidth
  // ａｂｃ does not find ＡＢＣ, and CAFÉ misses "café" because É is not folded, while CAF finds it.
  const Case cases[] = {
      {"50%", {"PCT"}},
      {"a_b", {"UNDER"}},
      {R"(\)", {"BACK"}},
      {R"(c:\d)", {"BACK"}},
      {"%", {"PCT"}},
      {"_", {"UNDER"}},
      {"HELLO", {"LOWER"}},
      {"ＡＢＣ", {"FULL"}},
      {"ａｂｃ", {}},
      {"abc", {}},
      {"CAFÉ", {}},
      {"CAF", {"ACCENT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto ids = hit_ids(must(search_items(space.conn, c.query)));
    // Compared as sets, since these cases are about which items match; the order is checked once,
    // on the empty query below.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.expected);
  }
  // An empty query matches everything, newest first.
  auto all = hit_ids(must(search_items(space.conn, "")));
  EXPECT_EQ(all, (std::vector<std::string>{"ACCENT", "FULL", "LOWER", "NOBACK", "BACK", "AXB",
                                           "UNDER", "FIFTY", "PCT"}));
}

TEST(SearchTest, EarlierVersionsMatchAndTheHitCarriesTheCurrentText) {
  TestSpace space;
  // After the three edits the superseded texts are "apple pie", "banana bread" and "apple
  // crumble", and the current one is "cherry tart". No searched word is in the current text, so
  // the matches have to come from the earlier versions.
  testing::seed_item(space, {.id = "EDITED", .content = "apple pie"});
  ASSERT_EQ(must(update_item_content(space.conn, "EDITED", "banana bread")), 1);
  ASSERT_EQ(must(update_item_content(space.conn, "EDITED", "apple crumble")), 1);
  ASSERT_EQ(must(update_item_content(space.conn, "EDITED", "cherry tart")), 1);

  auto hits = must(search_items(space.conn, "apple"));
  ASSERT_EQ(hits.size(), 1u);  // two old versions match, listed once
  EXPECT_EQ(hits[0].content, "cherry tart");
  // Case folding holds for superseded texts too.
  EXPECT_EQ(hit_ids(must(search_items(space.conn, "BANANA"))), (std::vector<std::string>{"EDITED"}));
  EXPECT_TRUE(must(search_items(space.conn, "durian")).empty());
}

TEST(SearchTest, StatusWordsFollowSealThenRecycleBinThenStage) {
  TestSpace space;
  testing::must_exec(space.conn,
                     "INSERT INTO board_column (id, title, kind, system, position, created_at) "
                     "VALUES ('CUSTOM', '评审', 'task', 0, 'a6', '2026-09-04T00:00:00.000Z')");
  // The seeds overlap on purpose. TASK_TRASH is archived while in a board column, and archived
  // wins over the stage; SEALED_TRASH is both archived and sealed, and sealed wins. A card in a
  // custom column still reads as task.
  const ItemSeed seeds[] = {
      {.id = "INBOX"},
      {.id = "FILED", .stage = "filed"},
      {.id = "IDEA_TRASH", .stage = "filed", .archived_at = "2026-09-02T00:00:00Z"},
      {.id = "TODO", .stage = "todo", .position = "a0"},
      {.id = "CUSTOM_CARD", .stage = "CUSTOM", .position = "a0"},
      {.id = "TASK_TRASH", .stage = "doing", .archived_at = "2026-09-02T00:00:00Z", .position = "a0"},
      {.id = "SEALED", .stage = "done", .sealed_at = "2026-09-03T00:00:00Z", .position = "a0"},
      {.id = "SEALED_TRASH", .stage = "done", .archived_at = "2026-09-02T00:00:00Z",
       .sealed_at = "2026-09-03T00:00:00Z", .position = "a1"},
  };
  for (const auto& seed : seeds) testing::seed_item(space, seed);
  std::map<std::string, std::string> status;
  // The empty query returns every item, archived and sealed ones included, so the map must hold
  // exactly one entry for each seed.
  for (const auto& hit : must(search_items(space.conn, ""))) status[hit.id] = hit.status;
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"INBOX", "inbox"},
                        {"FILED", "processed"},
                        {"IDEA_TRASH", "archived"},
                        {"TODO", "task"},
                        {"CUSTOM_CARD", "task"},
                        {"TASK_TRASH", "archived"},
                        {"SEALED", "sealed"},
                        {"SEALED_TRASH", "sealed"},
                    }));
}

TEST(SearchTest, HitsListTheirTopicTitlesInTopicOrder) {
  TestSpace space;
  testing::seed_item(space, {.id = "TAGGED", .content = "tagged note"});
  testing::seed_item(space, {.id = "BARE", .content = "bare note"});
  testing::seed_item(space, {.id = "OTHER", .content = "unrelated"});
  testing::seed_topic(space, {.id = "TN", .title = "unplaced"});
  testing::seed_topic(space, {.id = "T2", .title = "second", .position = "a2"});
  testing::seed_topic(space, {.id = "T1", .title = "first", .position = "a1"});
  // The links are made in the opposite order to the expected titles, so neither link order nor
  // topic creation order could pass. The topic without a position comes last.
  for (const char* topic : {"TN", "T2", "T1"}) testing::seed_link(space, "TAGGED", topic);
  testing::seed_link(space, "OTHER", "T1");

  std::map<std::string, std::vector<std::string>> topics;
  // OTHER shares topic T1 with TAGGED but its text lacks "note", so it must not appear. BARE must
  // appear, with an empty topic list.
  for (const auto& hit : must(search_items(space.conn, "note"))) topics[hit.id] = hit.topics;
  EXPECT_EQ(topics, (std::map<std::string, std::vector<std::string>>{
                        {"TAGGED", {"first", "second", "unplaced"}}, {"BARE", {}}}));
}

// The connection's LIKE pattern limit, lowered for one test so that every
// query takes the path of the queries that are too long for LIKE.
void set_like_pattern_limit(db::Connection& conn, int bytes) {
  // The limit belongs to this one connection, so it ends with the test's space and need not be put
  // back.
  sqlite3_limit(conn.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, bytes);
}

// Changes the bytes a to z alone. The bytes of multi-byte UTF-8 characters fall outside that range
// and pass through, which matches the ASCII-only folding of the search.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A pasted passage longer than SQLite's LIKE pattern limit (50,000 bytes,
// escaped wildcards counting twice) still finds the items that hold it, by
// the same rules: literal wildcards, ASCII-only case folding, earlier texts
// included, newest first.
TEST(SearchTest, QueriesLongerThanTheLikePatternLimitFindTheirItems) {
  // One line holds both wildcards, a backslash, a CJK character and a fullwidth letter, 23 bytes
  // in all, so every matching rule is exercised throughout the passage.
  const std::string line = R"(Line 50%_off \ 文Ａ; )";
  std::string passage;
  while (passage.size() + line.size() <= 60'000) passage += line;
  // The loop stops at 2,608 lines, which is 59,984 bytes, and 16 letters z bring the passage to
  // exactly 60,000 bytes.
  passage.append(60'000 - passage.size(), 'z');
  // The 2 stands for the percent sign at each end of a contains pattern. Three escaped characters
  // in each line raise the total to 67,826 bytes, well over the limit.
  ASSERT_GT(escape_like(passage).size() + 2, 50'000u);

  // The same length, with x in place of each wildcard and backslash. An item with this text must
  // not be found, because the query's special characters stand for themselves.
  std::string no_wildcards = passage;
  for (char& c : no_wildcards) {
    if (c == '%' || c == '_' || c == '\\') c = 'x';
  }
  // Differs from the passage in the last byte alone, so a comparison that stops early would
  // wrongly accept it. The condition makes sure the byte really changes, whatever the passage ends
  // with.
  std::string last_changed = passage;
  last_changed.back() = last_changed.back() == 'q' ? 'r' : 'q';
  // One fullwidth Ａ becomes ａ, also three bytes long. Folding case beyond ASCII would wrongly
  // match this text.
  std::string fullwidth_folded = passage;
  size_t wide = fullwidth_folded.find("Ａ");
  fullwidth_folded.replace(wide, std::string("Ａ").size(), "ａ");

  TestSpace space;
  testing::seed_item(space, {.id = "HOLDS", .content = "before " + passage + " after",
                             .created_at = "2026-09-01T08:01:00Z"});
  testing::seed_item(space, {.id = "UPPER", .content = ascii_upper(passage),
                             .created_at = "2026-09-01T08:02:00Z"});
  // Holds the passage until the edit that follows, after which just its superseded version does.
  // The hit must therefore come from the history and still show the current text.
  testing::seed_item(space, {.id = "EDITED", .content = passage, .stage = "filed",
                             .created_at = "2026-09-01T08:03:00Z"});
  ASSERT_EQ(must(update_item_content(space.conn, "EDITED", "short now")), 1);
  testing::seed_item(space, {.id = "LITERAL", .content = no_wildcards,
                             .created_at = "2026-09-01T08:04:00Z"});
  testing::seed_item(space, {.id = "NEAR", .content = last_changed,
                             .created_at = "2026-09-01T08:05:00Z"});
  // Cut after 1,000 whole lines, or 23,000 bytes, so no multi-byte character is split. An item
  // that holds merely a part of the query is not a hit.
  testing::seed_item(space, {.id = "HALF", .content = passage.substr(0, 1000 * line.size()),
                             .created_at = "2026-09-01T08:06:00Z"});
  testing::seed_item(space, {.id = "WIDE", .content = fullwidth_folded,
                             .created_at = "2026-09-01T08:07:00Z"});

  // The three matching items were created at 08:03, 08:02 and 08:01, hence this order. LITERAL,
  // NEAR, HALF and WIDE are newer than all of them and would come first if they were let in.
  auto hits = must(search_items(space.conn, passage));
  EXPECT_EQ(hit_ids(hits), (std::vector<std::string>{"EDITED", "UPPER", "HOLDS"}));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].content, "short now");
  EXPECT_EQ(hits[0].status, "processed");
  // The uppercase query must give the same result, so folding has to work on the query as well as
  // on the stored text.
  EXPECT_EQ(hit_ids(must(search_items(space.conn, ascii_upper(passage)))),
            (std::vector<std::string>{"EDITED", "UPPER", "HOLDS"}));
}

// Either side of the limit: a query whose pattern just fits goes to LIKE, one
// byte more does not; both find exactly the item that holds them.
TEST(SearchTest, QueriesAroundTheLikePatternLimit) {
  TestSpace space;
  // The angle brackets mark the ends of each long run, so a query can also test whether the match
  // respects what stands before and after it.
  testing::seed_item(space, {.id = "LETTERS", .content = "<" + std::string(60'000, 'a') + ">",
                             .created_at = "2026-09-01T08:01:00Z"});
  testing::seed_item(space, {.id = "PERCENT", .content = "<" + std::string(60'000, '%') + ">",
                             .created_at = "2026-09-01T08:02:00Z"});
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // With a percent sign at each end, 49,998 letters make a pattern of exactly 50,000 bytes, which
  // fits, and 49,999 do not. Escaping doubles each percent sign, so there 24,999 is the last count
  // that fits: 2 x 24,999 + 2 = 50,000. The last two cases find nothing: one run is longer than
  // the stored one, and the other has its bracket on the wrong side.
  const Case cases[] = {
      {std::string(49'998, 'A'), {"LETTERS"}},
      {std::string(49'999, 'A'), {"LETTERS"}},
      {"<" + std::string(60'000, 'a'), {"LETTERS"}},
      {std::string(24'999, '%'), {"PERCENT"}},
      {std::string(25'000, '%'), {"PERCENT"}},
      {std::string(60'001, '%'), {}},
      {std::string(60'000, 'a') + "<", {}},
  };
  for (const Case& c : cases) {
    // Names a case by its first character and length, so a failure does not print the whole query
    // of up to 60,001 bytes.
    SCOPED_TRACE(c.query.substr(0, 1) + " x" + std::to_string(c.query.size()));
    EXPECT_EQ(hit_ids(must(search_items(space.conn, c.query))), c.expected);
  }
}

// The long-query rule and LIKE give the same hits, records and order: one
// table run through LIKE, then again with the pattern limit lowered so that
// no query fits it (LIKE itself would then fail).
TEST(SearchTest, ShortAndLongQueryRulesAgree) {
  TestSpace space;
  const std::pair<const char*, const char*> items[] = {
      {"PCT", "50% off"},       {"FIFTY", "500 items"},  {"UNDER", "a_b"},
      {"AXB", "axb"},           {"BACK", R"(c:\dir)"},   {"NOBACK", "c:dir"},
      {"LOWER", "hello world"}, {"FULL", "ＡＢＣ全角"}, {"ACCENT", "café"},
      {"MIXED", "HeLLo 文字 World"},
  };
  int minute = 0;
  for (const auto& [id, content] : items) {
    testing::seed_item(space, {.id = id, .content = content,
                               .created_at = "2026-09-01T08:0" + std::to_string(minute++) + ":00Z"});
  }
  // From here "AXB" matches a superseded text and "renamed" the current one, and both rules must
  // find the item either way.
  ASSERT_EQ(must(update_item_content(space.conn, "AXB", "renamed")), 1);
  testing::seed_topic(space, {.id = "T2", .title = "second", .position = "a2"});
  testing::seed_topic(space, {.id = "T1", .title = "first", .position = "a1"});
  testing::seed_link(space, "LOWER", "T2");
  testing::seed_link(space, "LOWER", "T1");

  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // The position of a case matters: the last check of this test takes the hits of "hello WORLD" by
  // their index, 10, so a case added above it shifts that index. Doubled characters such as %%
  // find nothing, because no item holds two in a row.
  const Case cases[] = {
      {"", {"MIXED", "ACCENT", "FULL", "LOWER", "NOBACK", "BACK", "AXB", "UNDER", "FIFTY", "PCT"}},
      {"50%", {"PCT"}},
      {"a_b", {"UNDER"}},
      {R"(\)", {"BACK"}},
      {R"(c:\d)", {"BACK"}},
      {R"(\\)", {}},
      {"%", {"PCT"}},
      {"%%", {}},
      {"_", {"UNDER"}},
      {"HELLO", {"MIXED", "LOWER"}},
      {"hello WORLD", {"LOWER"}},
      {"文字 w", {"MIXED"}},
      {"ＡＢＣ", {"FULL"}},
      {"ａｂｃ", {}},
      {"CAFÉ", {}},
      {"CAF", {"ACCENT"}},
      {"AXB", {"AXB"}},
      {"renamed", {"AXB"}},
      {"zzz", {}},
  };
  // Keeps the full hits of the first pass as the reference for the second.
  std::vector<std::vector<SearchHit>> by_like;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    by_like.push_back(must(search_items(space.conn, c.query)));
    EXPECT_EQ(hit_ids(by_like.back()), c.expected);
  }
  // This has to come after the first pass. Even the empty query needs a pattern of two percent
  // signs, so with a limit of 1 byte no query fits.
  set_like_pattern_limit(space.conn, 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].query);
    // Compares whole hits, so text, status, topics and order must agree and not just the ids.
    EXPECT_EQ(must(search_items(space.conn, cases[i].query)), by_like[i]);
  }
  // The hit of "hello WORLD" carries its topic titles in topic order.
  EXPECT_EQ(by_like[10].at(0).topics, (std::vector<std::string>{"first", "second"}));
}

TEST(RevisionsTest, NewestSupersededTextFirst) {
  TestSpace space;
  testing::seed_item(space, {.id = "A", .content = "v1"});
  // An item that was never edited and an id that does not exist both give an empty list, not an
  // error.
  EXPECT_TRUE(must(item_revisions(space.conn, "A")).empty());
  EXPECT_TRUE(must(item_revisions(space.conn, "NOPE")).empty());
  ASSERT_EQ(must(update_item_content(space.conn, "A", "v2")), 1);
  ASSERT_EQ(must(update_item_content(space.conn, "A", "v3")), 1);
  // The current text v3 is not a revision. Two edits leave two entries, the text replaced last
  // coming first.
  auto revisions = must(item_revisions(space.conn, "A"));
  ASSERT_EQ(revisions.size(), 2u);
  EXPECT_EQ(revisions[0].content, "v2");
  EXPECT_EQ(revisions[1].content, "v1");
  // A timestamp with milliseconds, such as 2026-09-04T00:00:00.000Z, has 24 characters.
  EXPECT_EQ(revisions[0].archived_at.size(), 24u);
}

TEST(IdeaStatsTest, CountsItemsBornInTheInbox) {
  TestSpace space;
  EXPECT_EQ(must(idea_stats(space.conn, "2026-09-07T00:00:00Z")), (IdeaStats{0, 0, 0}));

  testing::seed_item(space, {.id = "OLD", .created_at = "2026-09-01T00:00:00Z"});
  testing::seed_item(space, {.id = "WEEK", .created_at = "2026-09-07T00:00:00Z"});
  testing::seed_item(space, {.id = "TRASHED", .created_at = "2026-09-08T00:00:00Z",
                             .archived_at = "2026-09-09T00:00:00Z"});
  testing::seed_item(space, {.id = "PROMOTED", .created_at = "2026-09-02T00:00:00Z"});
  // Moves the item by a plain UPDATE, so its birth stage stays the inbox and it still counts as an
  // idea.
  testing::must_exec(space.conn,
                     "UPDATE items SET stage = 'todo', position = 'a0' WHERE id = 'PROMOTED'");
  testing::seed_item(space, {.id = "BOARD", .stage = "todo", .created_at = "2026-09-08T00:00:00Z",
                             .position = "a1"});
  EXPECT_EQ(must(idea_stats(space.conn, "2026-09-07T00:00:00Z")), (IdeaStats{2, 4, 1}));
}

// The lists and the search run a fixed number of statements whatever the
// number of rows: never one per item or per topic.
TEST(StatementCountTest, ListsAndSearchDoNotGrowWithTheRows) {
  // Builds a fresh space with the given number of items and returns one statement count per call,
  // in the order of the calls below.
  auto counts_for = [](int items) {
    TestSpace space;
    for (int t = 0; t < 3; ++t) {
      testing::seed_topic(space, {.id = "T" + std::to_string(t), .title = "topic " + std::to_string(t),
                                  .position = "a" + std::to_string(t)});
    }
    for (int i = 0; i < items; ++i) {
      std::string id = "I" + std::to_string(i);
      // Stages and archive marks are spread so that no list is empty even with 6 items: I0 and I5
      // are in the bin, I3 is live in the inbox, and I1, I2 and I4 are live and filed. An empty
      // list could hide statements that are run for its rows.
      testing::seed_item(space, {.id = id, .content = "note " + id,
                                 .stage = i % 3 == 0 ? "inbox" : "filed",
                                 .archived_at = i % 5 == 0 ? std::optional<std::string>("2026-09-09T00:00:00Z")
                                                           : std::nullopt});
      testing::seed_link(space, id, "T" + std::to_string(i % 3));
      testing::seed_link(space, id, "T" + std::to_string((i + 1) % 3));
      EXPECT_EQ(must(update_item_content(space.conn, id, "edited " + id)), 1);
    }
    std::vector<int> counts;
    // The counter lives just for the one call, so seeding and the other calls are not counted. The
    // count has to be read before the counter is destroyed at the end of the lambda.
    auto count = [&](auto&& call) {
      testing::StatementCounter counter(space.conn);
      EXPECT_TRUE(call().ok());
      counts.push_back(counter.count());
    };
    count([&] { return live_ideas(space.conn); });
    count([&] { return filed_items(space.conn); });
    count([&] { return idea_trash(space.conn); });
    count([&] { return inbox_items(space.conn); });
    count([&] { return search_items(space.conn, "note"); });
    count([&] { return search_items(space.conn, "nothing matches this"); });
    count([&] { return all_topics_with_notes(space.conn); });
    count([&] { return topics_with_notes(space.conn); });
    count([&] { return all_topics(space.conn); });
    return counts;
  };
  // Follows the order of the count calls above. The two searches differ: one with hits takes two
  // statements, one without hits takes one.
  const std::vector<int> expected = {2, 2, 2, 1, 2, 1, 2, 2, 1};
  EXPECT_EQ(counts_for(6), expected);
  EXPECT_EQ(counts_for(60), expected);
}

}  // namespace
}  // namespace quorvel::repo
