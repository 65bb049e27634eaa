#include "repo/search.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <unordered_map>

#include "repo/stages.h"
#include "repo/topic_order.h"

namespace quorvel::repo {
namespace {

// The status word of a hit, from the row's seal, recycle-bin mark and stage.
std::string status_of(bool sealed, bool archived, const std::string& stage) {
  if (sealed) return "sealed";
  if (archived) return "archived";
  if (stage == "inbox") return "inbox";
  if (stage == "filed") return "processed";
  return "task";
}

// How one text column of the hits statement is matched against ?1. The
// escaped LIKE pattern is the rule; SQLite refuses a pattern longer than the
// connection's limit ("LIKE or GLOB pattern too complex": 50,000 bytes by
// default, every escaped character counting twice), yet a pasted passage
// can be a longer query than that. Such a query is matched by instr() over
// both texts folded by SQLite's lower(): as literal as the escaped pattern,
// and folding the letters that LIKE folds (the ASCII ones). The two agree
// except on a text holding U+0000, which LIKE reads only up to that
// character.
std::string like_match(std::string_view column) {
  return fmt::format("{} LIKE ?1 ESCAPE '\\'", column);
}
std::string instr_match(std::string_view column) {
  return fmt::format("instr(lower({}), lower(?1)) > 0", column);
}

// Fixed texts of the code: nothing from outside is spliced in.
std::string hits_sql(std::string (*match)(std::string_view)) {
  return fmt::format(R"sql(SELECT i.id, i.content, i.created_at, i.stage,
       i.archived_at IS NOT NULL, i.sealed_at IS NOT NULL
FROM items i
WHERE {}
   OR EXISTS (SELECT 1 FROM item_revisions r
              WHERE r.item_id = i.id AND {})
ORDER BY i.created_at DESC)sql",
                     match("i.content"), match("r.content"));
}

}  // namespace

std::string escape_like(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Result<std::vector<SearchHit>> search_items(db::Connection& conn, std::string_view query) {
  std::string pattern = "%";
  pattern += escape_like(query);
  pattern += '%';
  const int limit = sqlite3_limit(conn.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  const bool like_fits = pattern.size() <= static_cast<size_t>(limit);
  QV_ASSIGN(db::Statement hits_stmt, conn.prepare(hits_sql(like_fits ? like_match : instr_match)));
  QV_TRY(hits_stmt.bind_all(like_fits ? std::string_view(pattern) : query));
  std::vector<SearchHit> hits;
  for (;;) {
    QV_ASSIGN(bool has_row, hits_stmt.step());
    if (!has_row) break;
    SearchHit hit;
    QV_ASSIGN(hit.id, hits_stmt.text_at(0));
    QV_ASSIGN(hit.content, hits_stmt.text_at(1));
    QV_ASSIGN(hit.created_at, hits_stmt.text_at(2));
    QV_ASSIGN(std::string stage, hits_stmt.text_at(3));
    hit.status = status_of(hits_stmt.column_int64(5) != 0, hits_stmt.column_int64(4) != 0, stage);
    hits.push_back(std::move(hit));
  }
  if (hits.empty()) return hits;

  // One pass over the links of the hits: their ids travel as one bound JSON
  // array, so the pass costs what the hits need, not what the notebook holds.
  nlohmann::json ids = nlohmann::json::array();
  for (const SearchHit& hit : hits) ids.push_back(hit.id);
  QV_ASSIGN(db::Statement topics_stmt,
            conn.prepare(std::string("SELECT it.item_id, t.title FROM item_topic it "
                                     "JOIN topics t ON t.id = it.topic_id "
                                     "WHERE it.item_id IN (SELECT value FROM json_each(?1)) "
                                     "ORDER BY ") +
                         TOPIC_ORDER_T));
  // Ids are ASCII ULIDs; the replacing handler only keeps a damaged id from
  // throwing (such an id would then simply show no topics).
  QV_TRY(topics_stmt.bind_all(ids.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  std::unordered_map<std::string, std::vector<std::string>> titles;
  for (;;) {
    QV_ASSIGN(bool has_row, topics_stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::string item_id, topics_stmt.text_at(0));
    QV_ASSIGN(std::string title, topics_stmt.text_at(1));
    titles[std::move(item_id)].push_back(std::move(title));
  }
  for (SearchHit& hit : hits) {
    auto found = titles.find(hit.id);
    if (found != titles.end()) hit.topics = std::move(found->second);
  }
  return hits;
}

Result<std::vector<RevisionRow>> item_revisions(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT content, archived_at FROM item_revisions WHERE item_id = ?1 "
                         "ORDER BY revision_id DESC"));
  QV_TRY(stmt.bind_all(item_id));
  std::vector<RevisionRow> rows;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    RevisionRow row;
    QV_ASSIGN(row.content, stmt.text_at(0));
    QV_ASSIGN(row.archived_at, stmt.text_at(1));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The converted count is a statement of its own: there the stage set picks
// the task rows through the stage index, where as a filter of the one pass
// over every item it was tested row by row, the most of this read's time.
Result<IdeaStats> idea_stats(db::Connection& conn, std::string_view since) {
  static const std::string sql =
      std::string("SELECT COUNT(*) FILTER (WHERE created_at >= ?1), COUNT(*), "
                  "(SELECT COUNT(*) FROM items WHERE born_stage = 'inbox' AND stage IN ") +
      TASK_STAGES + ") FROM items WHERE born_stage = 'inbox'";
  QV_ASSIGN(db::Statement row, conn.query_row(sql, since));
  return IdeaStats{row.column_int64(0), row.column_int64(1), row.column_int64(2)};
}

}  // namespace quorvel::repo
