// The command table rows of one area. Each entry reads the command's
// arguments in the table's order, stopping at the first that fails, and
// only then calls the body.
#include <utility>

#include "dispatch/command.h"
#include "commands/spaces.h"
#include "commands/sync.h"

namespace quorvel::app_lib::dispatch {

// Second part in table()'s joining order. Main and Task rows are mixed here, so while a Task row
// is waiting, the main thread can run other commands on the same App; a body must not assume that
// nothing changed across a suspension.
std::span<const CommandRow> space_and_sync_rows() {
  static const CommandRow rows[] = {
    // spaces
    {"set_foreground_space", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return space_cmd::set_foreground_space(app, space_id);
    }},
    {"get_foreground_space", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return space_cmd::get_foreground_space(app);
    }},
    {"list_spaces", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return space_cmd::list_spaces(app);
    }},
    {"create_space", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      // The read happens inside the coroutine, so even an argument error is answered from a
      // run-time thread, not from within `dispatch` as in a Main row.
      QV_CO_ASSIGN(auto name, a.text("name"));
      co_return co_await space_cmd::create_space(app, name);
    }},
    {"reset_space", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      QV_CO_ASSIGN(auto space_id, a.text("spaceId"));
      co_return co_await space_cmd::reset_space(app, space_id);
    }},
    {"rename_space", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto name, a.text("name"));
      return space_cmd::rename_space(app, space_id, name);
    }},
    {"device_identity", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return space_cmd::device_identity(app, space_id);
    }},
    {"set_device_alias", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      QV_ASSIGN(auto device_id, a.text("deviceId"));
      // A call without an alias reaches the body, which decides whether that clears an earlier
      // one.
      QV_ASSIGN(auto alias, a.optional_text("alias"));
      return space_cmd::set_device_alias(app, space_id, device_id, alias);
    }},
    {"move_item_to_space", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      QV_CO_ASSIGN(auto space_id, a.text("spaceId"));
      QV_CO_ASSIGN(auto target_space_id, a.text("targetSpaceId"));
      QV_CO_ASSIGN(auto item_id, a.text("itemId"));
      // With spaceId "A", targetSpaceId "B" and itemId "i7" the body gets "A", "B", "i7". All
      // three have one type, so swapping the spaces would compile and ask for the opposite move.
      // The entry does not check that they differ.
      co_return co_await space_cmd::move_item_to_space(app, space_id, target_space_id, item_id);
    }},
    {"join_space", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      QV_CO_ASSIGN(auto server_url, a.text("serverUrl"));
      QV_CO_ASSIGN(auto code, a.text("code"));
      // The page chooses this id and sends it with the join, but join_space_cancel reads no
      // arguments.
      QV_CO_ASSIGN(auto attempt_id, a.text("attemptId"));
      co_return co_await space_cmd::join_space(app, server_url, code, attempt_id);
    }},
    {"join_space_cancel", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      // A Main row, so it can run while join_space is still suspended; as a Task row it would have
      // to wait for a run-time thread. The page cannot say which attempt it means, so the body has
      // to know the current one from App.
      return space_cmd::join_space_cancel(app);
    }},
    // sync
    {"sync_status", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return sync_cmd::sync_status(app, space_id);
    }},
    {"sync_create_account", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      QV_CO_ASSIGN(auto space_id, a.text("spaceId"));
      QV_CO_ASSIGN(auto server_url, a.text("serverUrl"));
      co_return co_await sync_cmd::sync_create_account(app, space_id, server_url);
    }},
    {"sync_pair_start", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      QV_CO_ASSIGN(auto space_id, a.text("spaceId"));
      co_return co_await sync_cmd::sync_pair_start(app, space_id);
    }},
    {"sync_device_admin", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      QV_CO_ASSIGN(auto space_id, a.text("spaceId"));
      QV_CO_ASSIGN(auto device_id, a.text("deviceId"));
      // Read by a reader for device actions, not as text, so a value that it refuses is answered
      // before any of sync_device_admin runs.
      QV_CO_ASSIGN(auto action, a.device_action("action"));
      co_return co_await sync_cmd::sync_device_admin(app, space_id, device_id, action);
    }},
    {"sync_roster_refresh", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      QV_CO_ASSIGN(auto space_id, a.text("spaceId"));
      co_return co_await sync_cmd::sync_roster_refresh(app, space_id);
    }},
    {"sync_pair_join", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      QV_CO_ASSIGN(auto space_id, a.text("spaceId"));
      QV_CO_ASSIGN(auto server_url, a.text("serverUrl"));
      QV_CO_ASSIGN(auto code, a.text("code"));
      // Unlike join_space, this takes the id of a space and puts it before the server, and it has
      // no attemptId.
      co_return co_await sync_cmd::sync_pair_join(app, space_id, server_url, code);
    }},
    {"sync_set_server", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      QV_CO_ASSIGN(auto space_id, a.text("spaceId"));
      QV_CO_ASSIGN(auto server_url, a.text("serverUrl"));
      co_return co_await sync_cmd::sync_set_server(app, space_id, server_url);
    }},
    {"sync_recovery_code", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      // The code is returned as the direct result of a Main row, so the body cannot await anything
      // before it answers.
      return sync_cmd::sync_recovery_code(app, space_id);
    }},
  };
  return rows;
}

}  // namespace quorvel::app_lib::dispatch
