#include "commands/columns.h"

#include "board/columns.h"
#include "board/gate/gate.h"
#include "commands/delta_list.h"
#include "commands/gated_frame.h"
#include "commands/kept_answer_memory.h"
#include "repo/idea_changes.h"
#include "setup/managed_state.h"

namespace quorvel::app_lib::column_cmd {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// The position stays behind: the list's order carries it.
Json to_json(board::BoardColumnRow&& row) {
  Json item;
  item["id"] = std::move(row.id);
  item["title"] = std::move(row.title);
  item["kind"] = std::move(row.kind);
  item["system"] = row.system;
  item["title_overridden"] = row.title_overridden;
  item["deleted"] = row.tombstoned;
  item["live_items"] = row.live_items;
  item["deletable"] = row.deletable;
  return item;
}

Json to_json(board::gate::Explanation explanation) {
  Json gate;
  switch (explanation) {
    case board::gate::Explanation::allowed:
      gate["can_manage"] = true;
      gate["reason"] = nullptr;
      gate["blocked_by"] = nullptr;
      break;
    case board::gate::Explanation::config_transition:
      gate["can_manage"] = false;
      gate["reason"] = board::gate::CONFIG_TRANSITION_TEXT;
      gate["blocked_by"] = "config_transition";
      break;
    case board::gate::Explanation::peers:
      gate["can_manage"] = false;
      gate["reason"] = board::gate::PEERS_NOT_READY_TEXT;
      gate["blocked_by"] = "peers";
      break;
  }
  return gate;
}

// A column change whose answer is `null`: `op(conn, clock, facts)` returns
// a Status.
}  // namespace

// The live counts are a pass over every item of each column: the answer
// kept from the last read holds while the op log names no item since (a
// topic renamed, a comment), and is read again otherwise, or when the log
// cannot tell (a column op, another connection's write).
CommandResult list_board_columns(App& app, const std::string& space_id) {
  QV_ASSIGN(ManagedState * state, managed(app, "list_board_columns", "board_columns"));
  QV_ASSIGN(auto runtime, find_space(app, space_id));
  kept_answer::KeptAnswerMemory& memory = state->board_columns;
  auto lock = runtime->read_lock();
  if (std::optional<kept_answer::KeptAnswer> kept = memory.kept(space_id, runtime)) {
    QV_ASSIGN(auto changes,
              repo::changed_items_since(lock.conn, kept->mark, kMostChangedRows, repo::TopicOps::Told));
    if (changes && changes->item_ids.empty()) {
      memory.renew(space_id, runtime, std::move(changes->now));
      return std::move(kept->answer);
    }
  }
  // The mark first: both are read under the lock, so no write of this
  // connection comes between them.
  QV_ASSIGN(repo::ListMark mark, repo::list_mark(lock.conn));
  QV_ASSIGN(std::vector<board::BoardColumnRow> rows, board::list_columns(lock.conn));
  Json list = Json::array();
  for (board::BoardColumnRow& row : rows) list.push_back(to_json(std::move(row)));
  memory.keep(space_id, runtime, {list, {}, std::move(mark)});
  return list;
}

CommandResult create_board_column(App& app, const std::string& space_id, const std::string& title) {
  return in_gated_write_frame(
      app, space_id,
      [&](db::Connection& conn, clock::Clock& clock,
          const board::gate::RuntimeFacts& facts) -> CommandResult {
        QV_ASSIGN(std::string id, board::create_column(conn, clock, title, facts));
        return Json(std::move(id));
      });
}

CommandResult rename_board_column(App& app, const std::string& space_id, const std::string& id,
                                  const std::string& title) {
  return in_gated_change(app, space_id, [&](auto& conn, auto& clock, const auto& facts) {
    return board::rename_column(conn, clock, id, title, facts);
  });
}

CommandResult reorder_board_column(App& app, const std::string& space_id, const std::string& id,
                                   const std::optional<std::string>& prev_id,
                                   const std::optional<std::string>& next_id) {
  return in_gated_change(app, space_id, [&](auto& conn, auto& clock, const auto& facts) {
    return board::reorder_column(conn, clock, id, view_of(prev_id), view_of(next_id), facts);
  });
}

CommandResult delete_board_column(App& app, const std::string& space_id, const std::string& id) {
  return in_gated_change(app, space_id, [&](auto& conn, auto& clock, const auto& facts) {
    return board::delete_column(conn, clock, id, facts);
  });
}

CommandResult board_column_gate(App& app, const std::string& space_id) {
  return in_gate_read_frame(
      app, space_id,
      [](db::Connection& conn, const board::gate::RuntimeFacts& facts) -> CommandResult {
        QV_ASSIGN(board::gate::Explanation explanation, board::gate::explain(conn, facts));
        return to_json(explanation);
      });
}

}  // namespace quorvel::app_lib::column_cmd
