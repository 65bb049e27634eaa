// Read-only views of the notebook window: the text search over every item
// and its earlier versions, one item's version history and the capture
// statistics of the inbox. Each runs at most two statements whatever the
// number of rows, binds the user's text as a parameter and returns the
// database error unchanged. No state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::repo {

struct SearchHit {
  std::string id;
  std::string content;  // the current text, also when only an earlier one matched
  std::string created_at;
  std::string status;   // "sealed", "archived", "inbox", "processed" or "task"
  std::vector<std::string> topics;  // titles, in topic order

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

struct RevisionRow {
  std::string content;
  std::string archived_at;

  friend bool operator==(const RevisionRow&, const RevisionRow&) = default;
};

struct IdeaStats {
  int64_t captured_week = 0;  // born in the inbox at or after the period start
  int64_t born_inbox = 0;     // every stored item born in the inbox
  int64_t converted = 0;      // of those, the ones now in a task column

  friend bool operator==(const IdeaStats&, const IdeaStats&) = default;
};

// The query made literal for LIKE ... ESCAPE '\': backslashes doubled first,
// then "%" and "_" each preceded by a backslash.
std::string escape_like(std::string_view query);

// Every item (ideas and tasks, live, archived and sealed) whose current text
// or any earlier text contains the query, ASCII letters matched without
// regard to case; newest item first. An empty query matches every item; a
// query longer than SQLite's LIKE pattern limit is matched by the same rule.
Result<std::vector<SearchHit>> search_items(db::Connection& conn, std::string_view query);

// The item's superseded texts, the most recently superseded first.
Result<std::vector<RevisionRow>> item_revisions(db::Connection& conn, std::string_view item_id);

// Counts over the items born in the inbox; `since` is compared as text.
Result<IdeaStats> idea_stats(db::Connection& conn, std::string_view since);

}  // namespace quorvel::repo
