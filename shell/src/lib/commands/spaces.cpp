/*
 * Runs the commands on spaces as a whole and on their devices. Quick reads and writes go through
 * the read and write frames of one space, while creating, resetting and moving first take the
 * registry's lifecycle lock and then do their work on the blocking pool. Since these three share
 * that lock, none of them overlaps another. Events are sent only after the change they announce
 * has succeeded.
 */
#include "commands/spaces.h"

#include <algorithm>

#include "app_context.h"
#include "blocking_work.h"
#include "commands/space_frame.h"
#include "commands/records.h"
#include "identity/device_roster.h"
#include "move_item/move_result.h"
#include "setup/managed_state.h"
#include "spaces/create.h"
#include "spaces/integrate.h"
#include "spaces/move_between.h"
#include "spaces/reset_space.h"
#include "spaces/space_name.h"
#include "text/unicode.h"

namespace quorvel::app_lib::space_cmd {
namespace {

using sync::supervisor::ActiveRuntime;

using records::optional_text;

// The description of one running space: its stored name (read under the
// database lock) and a copy of its status (under the status lock), never
// both locks at once.
Result<Json> space_info(const ActiveRuntime& runtime) {
  // Declared outside the block so that the name outlives the read lock, which is released before
  // status_copy takes its own.
  std::optional<std::string> name;
  {
    auto lock = runtime.read_lock();
    QV_ASSIGN(name, quorvel::spaces::space_name(lock.conn));
  }
  Json info;
  info["id"] = runtime.id;
  info["name"] = optional_text(name);
  info["status"] = sync::transport::to_json(runtime.status_copy());
  info["alive"] = true;
  return info;
}

// Gives a space that has no runtime the same keys as a running one: the status is a default one
// with the state "off" and the reason as its error, and the name is null because no database is
// read here.
Json dead_space_info(const spaces::DeadSpace& dead) {
  sync::transport::SyncStatus status;
  status.state = "off";
  status.error = dead.reason;
  Json info;
  info["id"] = dead.id;
  info["name"] = nullptr;
  info["status"] = sync::transport::to_json(status);
  info["alive"] = false;
  return info;
}

// The answer of "create_space": the new space with the trimmed name.
Json created_info(const ActiveRuntime& runtime, const std::string& name) {
  Json info;
  info["id"] = runtime.id;
  info["name"] = name;
  info["status"] = sync::transport::to_json(runtime.status_copy());
  info["alive"] = true;
  return info;
}

// Puts "main" first and the rest in byte order of their ids: "work", "main", "home" become "main",
// "home", "work". Two equal ids compare false both ways, as the sort requires.
bool listed_before(const std::shared_ptr<ActiveRuntime>& a, const std::shared_ptr<ActiveRuntime>& b) {
  bool a_main = a->id == "main";
  bool b_main = b->id == "main";
  if (a_main != b_main) return a_main;
  return a->id < b->id;
}

}  // namespace

CommandResult set_foreground_space(App& app, const std::string& space_id) {
  QV_ASSIGN(ManagedState * state, managed(app, "set_foreground_space", "fg"));
  // Only the check matters here, the runtime itself is dropped. An id the supervisor refuses
  // leaves the foreground and the kept lists as they were.
  QV_TRY(state->spaces->supervisor->get(space_id));
  state->foreground.set(space_id);
  // Each of these stores is narrowed to the new foreground space; a new per-space store of this
  // kind belongs in this group.
  state->idea_lists.keep_only(space_id);
  state->idea_trash.keep_only(space_id);
  state->board_columns.keep_only(space_id);
  state->idea_stats.keep_only(space_id);
  state->task_lists.keep_only(space_id);
  state->topic_lists.keep_only(space_id);
  // Sent last, so a listener that answers it with get_foreground_space already reads the new id.
  app.shell.send_event(std::nullopt, "space-foreground", Json(space_id).dump());
  return Json(nullptr);
}

CommandResult get_foreground_space(App& app) {
  QV_ASSIGN(ManagedState * state, managed(app, "get_foreground_space", "fg"));
  return Json(state->foreground.get());
}

CommandResult list_spaces(App& app) {
  QV_ASSIGN(ManagedState * state, managed(app, "list_spaces", "spaces"));
  auto running = state->spaces->supervisor->all();
  std::stable_sort(running.begin(), running.end(), listed_before);
  Json list = Json::array();
  for (const auto& runtime : running) {
    // A name that cannot be read fails the whole command; the space is not skipped.
    QV_ASSIGN(Json info, space_info(*runtime));
    list.push_back(std::move(info));
  }
  // Dead spaces follow all running ones, in the order the registry holds them, even if one of them
  // is "main".
  for (const spaces::DeadSpace& dead : state->spaces->dead) list.push_back(dead_space_info(dead));
  return list;
}

boost::asio::awaitable<CommandResult> create_space(App& app, const std::string& name) {
  QV_CO_ASSIGN(ManagedState * state, managed(app, "create_space", "spaces"));
  // A reference of its own keeps the registry alive while the coroutine is suspended.
  std::shared_ptr<spaces::Spaces> registry = state->spaces;
  if (!registry->data_dir) co_return fail("测试模式(VD_DB_PATH)不建空间");
  // Trimmed once, up front: the emptiness test, the stored name and the answer then all use the
  // same text, and a name of blanks alone is refused before any lock is taken.
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) co_return fail("给空间起个名字(比如「家庭」)");
  // Held until the coroutine returns, so it covers both creating the space and bringing it into
  // the running registry.
  auto lifecycle = co_await registry->lock_lifecycle();
  // Capturing by reference works because the coroutine waits for the work to finish, which keeps
  // its locals and the lifecycle lock in place.
  co_return co_await on_blocking_pool(app, [&]() -> CommandResult {
    QV_ASSIGN(quorvel::spaces::CreatedSpace created, quorvel::spaces::create_space(*registry->data_dir, trimmed));
    // Runs only after the space was created; the runtime it returns supplies the id and status of
    // the answer.
    QV_ASSIGN(auto runtime, spaces::integrate_created(app, *registry, created));
    return created_info(*runtime, trimmed);
  });
}

// The waits for the running space to let go sleep between their looks, so
// the reset runs on the blocking worker pool.
boost::asio::awaitable<CommandResult> reset_space(App& app, const std::string& space_id) {
  QV_CO_ASSIGN(ManagedState * state, managed(app, "reset_space", "spaces"));
  std::shared_ptr<spaces::Spaces> registry = state->spaces;
  if (!registry->data_dir) co_return fail("测试模式(VD_DB_PATH)不重置空间");
  const std::filesystem::path data_dir = *registry->data_dir;
  // Taken before the work is queued, so a reset waits for a create or move in progress without
  // occupying a pool thread.
  auto lifecycle = co_await registry->lock_lifecycle();
  co_return co_await on_blocking_pool(app, [&]() -> CommandResult {
    QV_TRY(spaces::reset_space(app, *registry, data_dir, space_id));
    return Json(nullptr);
  });
}

CommandResult rename_space(App& app, const std::string& space_id, const std::string& name) {
  // The frame has released the space's locks by the time it returns, so the events below are sent
  // with none held. A refusal or a failed write returns early and sends nothing.
  CommandResult stored =
      in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
        QV_TRY(quorvel::spaces::set_space_name(conn, clock, name));
        return Json(nullptr);
      });
  if (!stored.ok()) return stored;
  std::string payload = Json{{"space", space_id}}.dump();
  app.shell.send_event(NOTEBOOK_LABEL, "space-name-changed", payload);
  app.shell.send_event(CAPTURE_LABEL, "space-name-changed", payload);
  return Json(nullptr);
}

CommandResult device_identity(App& app, const std::string& space_id) {
  return in_read_frame(app, space_id, [](db::Connection& conn) -> CommandResult {
    // A clock of its own: the running space's clock is not touched.
    QV_ASSIGN(clock::Clock loaded, clock::Clock::load(conn));
    // Read under the same database lock as the clock above, so this_device and the roster describe
    // one state of the database.
    QV_ASSIGN(auto roster, identity::device_roster(conn));
    Json devices = Json::array();
    for (const identity::DeviceEntry& entry : roster) {
      Json item;
      item["device_id"] = entry.device_id;
      item["alias"] = optional_text(entry.alias);
      devices.push_back(std::move(item));
    }
    Json answer;
    answer["this_device"] = loaded.device_id;
    answer["devices"] = std::move(devices);
    return answer;
  });
}

CommandResult set_device_alias(App& app, const std::string& space_id, const std::string& device_id,
                               const std::optional<std::string>& alias) {
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    // An absent alias is passed on as absent, not turned into an empty text.
    QV_TRY(identity::set_device_alias(conn, clock, device_id, alias));
    return Json(nullptr);
  });
}

boost::asio::awaitable<CommandResult> move_item_to_space(App& app, const std::string& space_id,
                                                         const std::string& target_space_id,
                                                         const std::string& item_id) {
  QV_CO_ASSIGN(ManagedState * state, managed(app, "move_item_to_space", "spaces"));
  std::shared_ptr<spaces::Spaces> registry = state->spaces;
  // Two spaces take part, and this keeps a reset from removing either of them while the item is on
  // its way.
  auto lifecycle = co_await registry->lock_lifecycle();
  QV_CO_ASSIGN(move_item::MoveResult moved, co_await on_blocking_pool(app, [&] {
    return spaces::move_between(*registry->supervisor, space_id, target_space_id, item_id);
  }));
  // move_result_json yields text, so it is parsed back into the Json value that a command answers
  // with.
  co_return Json::parse(move_item::move_result_json(moved));
}

}  // namespace quorvel::app_lib::space_cmd
