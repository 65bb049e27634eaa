/*
 * Works out what each inbox-born item adds to the idea statistics and folds those shares into
 * counts. Both queries select id, period flag and stage in the same order, so shares_of can read
 * either one; it loads the task stages first and looks each row's stage up in that set. Counts
 * change through add_share alone, whether a whole map is summed or one share is put in or taken
 * out.
 */
#include "repo/idea_stat_shares.h"

#include <nlohmann/json.hpp>

#include <set>

#include "repo/stages.h"

namespace quorvel::repo {
namespace {

// Fixed texts of the code; the ids are bound as one JSON array.
const std::string SHARES_SQL = "SELECT id, created_at >= ?1, stage FROM items WHERE born_stage = 'inbox'";
// json_each turns the one bound array into rows, so the SQL text is the same for any number of ids
// and suits the statement cache.
const std::string AMONG_SQL = SHARES_SQL + " AND id IN (SELECT value FROM json_each(?2))";

// The task columns are read once: testing each row's column against the
// stage set in SQL costs more than the rest of the pass.
Result<std::set<std::string, std::less<>>> task_stages(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt, conn.prepare_cached(std::string("SELECT id FROM ") + TASK_STAGES + " AS t"));
  std::set<std::string, std::less<>> stages;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::string stage, stmt.text_at(0));
    stages.insert(std::move(stage));
  }
  return stages;
}

Result<IdeaStatShares> shares_of(db::Connection& conn, db::Statement& stmt) {
  QV_ASSIGN(auto tasks, task_stages(conn));
  IdeaStatShares shares;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::string id, stmt.text_at(0));
    QV_ASSIGN(std::string stage, stmt.text_at(2));
    shares.insert_or_assign(std::move(id), IdeaStatShare{stmt.column_int64(1) != 0, tasks.contains(stage)});
  }
  return shares;
}

}  // namespace

Result<IdeaStatShares> idea_stat_shares(db::Connection& conn, std::string_view since) {
  QV_ASSIGN(db::Statement stmt, conn.prepare_cached(SHARES_SQL));
  QV_TRY(stmt.bind_all(since));
  return shares_of(conn, stmt);
}

Result<IdeaStatShares> idea_stat_shares_among(db::Connection& conn, std::string_view since,
                                              const std::vector<std::string>& item_ids) {
  if (item_ids.empty()) return IdeaStatShares{};
  QV_ASSIGN(db::Statement stmt, conn.prepare_cached(AMONG_SQL));
  QV_TRY(stmt.bind_all(since, nlohmann::json(item_ids).dump()));
  return shares_of(conn, stmt);
}

void add_share(IdeaStats& stats, const IdeaStatShare& share, int sign) {
  // Taking back a share with in_period true and converted false lowers born_inbox and
  // captured_week by 1 and leaves converted alone.
  stats.born_inbox += sign;
  stats.captured_week += share.in_period ? sign : 0;
  stats.converted += share.converted ? sign : 0;
}

IdeaStats counted(const IdeaStatShares& shares) {
  IdeaStats stats;
  for (const auto& [id, share] : shares) add_share(stats, share, +1);
  return stats;
}

}  // namespace quorvel::repo
