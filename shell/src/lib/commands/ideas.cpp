#include "commands/ideas.h"

#include <algorithm>

#include "commands/delta_list.h"
#include "commands/kept_answer_memory.h"
#include "commands/records.h"
#include "commands/space_frame.h"
#include "notes/ideas.h"
#include "notes/promotion.h"
#include "repo/idea_changes.h"
#include "repo/idea_stat_shares.h"
#include "repo/ideas.h"
#include "repo/search.h"
#include "setup/managed_state.h"
#include "text/unicode.h"

namespace quorvel::app_lib::idea_cmd {
namespace {

using records::inbox_item;
using records::list_of;
using records::processed_item;

// Past this many changed ideas the whole list is read again: one pass over
// it costs less than as many lookups.
constexpr size_t kMostChangedIdeas = 256;

// A write whose core operation answers nothing.
template <class Op>
CommandResult write_null(App& app, const std::string& space_id, Op&& op) {
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_TRY(op(conn, clock));
    return Json(nullptr);
  });
}

// One of the idea lists: a read of organized rows, in the read's order.
CommandResult organized_list(App& app, const std::string& space_id,
                             Result<std::vector<repo::OrganizedRow>> (*read)(db::Connection&)) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto rows, read(conn));
    return list_of(rows, processed_item);
  });
}

Json search_hit(repo::SearchHit hit) {
  Json item;
  item["id"] = std::move(hit.id);
  item["content"] = std::move(hit.content);
  item["created_at"] = std::move(hit.created_at);
  item["status"] = std::move(hit.status);
  Json topics = Json::array();
  for (std::string& title : hit.topics) topics.push_back(std::move(title));
  item["topics"] = std::move(topics);
  return item;
}

Json revision_item(repo::RevisionRow row) {
  Json item;
  item["content"] = std::move(row.content);
  item["archived_at"] = std::move(row.archived_at);
  return item;
}

// Which view holds the item; the stage is compared with the two idea
// columns literally.
Json location_of(const std::optional<repo::ItemAxes>& axes) {
  if (!axes) return nullptr;
  bool idea = axes->stage == "inbox" || axes->stage == "filed";
  if (axes->sealed) return "sealed";
  if (axes->archived) return idea ? "trash-idea" : "trash-task";
  return idea ? "inbox" : "task";
}

}  // namespace

CommandResult capture_note(App& app, const std::string& space_id, const std::string& content) {
  QV_TRY(check_foreground(app, space_id));
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(std::string id, notes::capture(conn, clock, content));
    return Json(std::move(id));
  });
}

// The read gives the oldest first; the page shows the newest first.
CommandResult list_inbox(App& app, const std::string& space_id) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto rows, repo::inbox_items(conn));
    std::reverse(rows.begin(), rows.end());
    return list_of(rows, inbox_item);
  });
}

CommandResult list_processed(App& app, const std::string& space_id) {
  return organized_list(app, space_id, repo::filed_items);
}

// Without `since` the whole list as ever; with it (the token of the list
// the caller holds, "" for none) the answer of the space's list memory,
// which may carry only what changed. The rows a change may touch are the
// ideas its ops name.
CommandResult list_ideas(App& app, const std::string& space_id, const std::optional<std::string>& since) {
  if (!since) return organized_list(app, space_id, repo::live_ideas);
  auto named_ideas = [](db::Connection&, const repo::ChangedItems& changes, const auto&) {
    return Result<std::vector<std::string>>(changes.item_ids);
  };
  static const ListReads<repo::OrganizedRow> reads{repo::live_ideas, repo::live_ideas_among,
                                                   repo::before_in_live_ideas};
  return delta_list(app, space_id, "list_ideas", &ManagedState::idea_lists, *since, reads, repo::TopicOps::Untold,
                    named_ideas);
}

// The counts kept from the last answer move on by the items the op log
// names since; otherwise (or when the log cannot tell, or the period is
// another) they are read whole.
CommandResult idea_stats(App& app, const std::string& space_id, const std::string& week_start) {
  QV_ASSIGN(ManagedState * state, managed(app, "idea_stats", "idea_stats"));
  QV_ASSIGN(auto runtime, find_space(app, space_id));
  idea_stats::IdeaStatsMemory& memory = state->idea_stats;
  auto lock = runtime->read_lock();
  std::optional<repo::IdeaStats> stats;
  if (std::optional<repo::ListMark> from = memory.mark_of(space_id, runtime, week_start)) {
    QV_ASSIGN(auto changes, repo::changed_items_since(lock.conn, *from, kMostChangedIdeas));
    if (changes) {
      QV_ASSIGN(auto fresh, repo::idea_stat_shares_among(lock.conn, week_start, changes->item_ids));
      stats = memory.advance(space_id, runtime, *from, *changes, fresh);
    }
  }
  if (!stats) {
    // The mark first: both are read under the lock, so no write of this
    // connection comes between them.
    QV_ASSIGN(repo::ListMark mark, repo::list_mark(lock.conn));
    QV_ASSIGN(auto shares, repo::idea_stat_shares(lock.conn, week_start));
    stats = memory.keep(space_id, runtime, week_start, std::move(mark), std::move(shares));
  }
  Json item;
  item["captured_week"] = stats->captured_week;
  item["born_inbox"] = stats->born_inbox;
  item["converted"] = stats->converted;
  return item;
}

CommandResult locate_item(App& app, const std::string& space_id, const std::string& item_id) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto axes, repo::item_axes(conn, item_id));
    return location_of(axes);
  });
}

// The bin kept from the last answer holds while the op log names none of
// its items and none of the items it names is in the bin now; otherwise
// (or when the log cannot tell) it is read whole.
CommandResult list_archived(App& app, const std::string& space_id) {
  QV_ASSIGN(ManagedState * state, managed(app, "list_archived", "idea_trash"));
  QV_ASSIGN(auto runtime, find_space(app, space_id));
  kept_answer::KeptAnswerMemory& memory = state->idea_trash;
  auto lock = runtime->read_lock();
  if (std::optional<kept_answer::KeptAnswer> kept = memory.kept(space_id, runtime)) {
    QV_ASSIGN(auto changes, repo::changed_items_since(lock.conn, kept->mark, kMostChangedIdeas));
    if (changes && !kept_answer::names_any_of(changes->item_ids, *kept)) {
      QV_ASSIGN(bool joined, repo::any_in_idea_trash(lock.conn, changes->item_ids));
      if (!joined) {
        memory.renew(space_id, runtime, std::move(changes->now));
        return std::move(kept->answer);
      }
    }
  }
  // The mark first: both are read under the lock, so no write of this
  // connection comes between them.
  QV_ASSIGN(repo::ListMark mark, repo::list_mark(lock.conn));
  QV_ASSIGN(auto rows, repo::idea_trash(lock.conn));
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  Json answer = list_of(rows, processed_item);
  memory.keep(space_id, runtime, {answer, std::move(ids), std::move(mark)});
  return answer;
}

// A blank query is refused before the space is looked up.
CommandResult search_notes(App& app, const std::string& space_id, const std::string& query) {
  std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return fail("搜索词不能为空");
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto hits, repo::search_items(conn, trimmed));
    return list_of(hits, search_hit);
  });
}

CommandResult delete_note(App& app, const std::string& space_id, const std::string& id) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::delete_inbox(conn, clock, id);
  });
}

CommandResult archive_note(App& app, const std::string& space_id, const std::string& id) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::archive(conn, clock, id);
  });
}

CommandResult restore_note(App& app, const std::string& space_id, const std::string& id) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::restore(conn, clock, id);
  });
}

CommandResult purge_note(App& app, const std::string& space_id, const std::string& id) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::purge(conn, clock, id);
  });
}

CommandResult purge_archived(App& app, const std::string& space_id) {
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(uint64_t removed, notes::purge_all_archived(conn, clock));
    return Json(removed);
  });
}

CommandResult edit_note(App& app, const std::string& space_id, const std::string& id,
                        const std::string& content) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::edit(conn, clock, id, content);
  });
}

CommandResult list_note_history(App& app, const std::string& space_id, const std::string& id) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto rows, repo::item_revisions(conn, id));
    return list_of(rows, revision_item);
  });
}

CommandResult promote_note_to_task(App& app, const std::string& space_id, const std::string& id,
                                   const std::string& title) {
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(std::string task_id, notes::promote_to_task(conn, clock, id, title));
    return Json(std::move(task_id));
  });
}

CommandResult revert_task_to_inbox(App& app, const std::string& space_id, const std::string& id) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::revert_task_to_inbox(conn, clock, id);
  });
}

}  // namespace quorvel::app_lib::idea_cmd
