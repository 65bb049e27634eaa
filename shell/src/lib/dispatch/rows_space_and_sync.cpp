// The command table rows of one area. Each entry reads the command's
// arguments in the table's order, stopping at the first that fails, and
// only then calls the body.
#include <utility>

#include "dispatch/command.h"
#include "commands/spaces.h"
#include "commands/sync.h"

namespace quorvel::app_lib::dispatch {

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
      auto name_read = a.text("name");
      if (!name_read.ok()) co_return name_read.error();
      auto name = std::move(name_read).value();
      co_return co_await space_cmd::create_space(app, name);
    }},
    {"reset_space", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      auto space_id_read = a.text("spaceId");
      if (!space_id_read.ok()) co_return space_id_read.error();
      auto space_id = std::move(space_id_read).value();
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
      QV_ASSIGN(auto alias, a.optional_text("alias"));
      return space_cmd::set_device_alias(app, space_id, device_id, alias);
    }},
    {"move_item_to_space", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      auto space_id_read = a.text("spaceId");
      if (!space_id_read.ok()) co_return space_id_read.error();
      auto space_id = std::move(space_id_read).value();
      auto target_space_id_read = a.text("targetSpaceId");
      if (!target_space_id_read.ok()) co_return target_space_id_read.error();
      auto target_space_id = std::move(target_space_id_read).value();
      auto item_id_read = a.text("itemId");
      if (!item_id_read.ok()) co_return item_id_read.error();
      auto item_id = std::move(item_id_read).value();
      co_return co_await space_cmd::move_item_to_space(app, space_id, target_space_id, item_id);
    }},
    {"join_space", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      auto server_url_read = a.text("serverUrl");
      if (!server_url_read.ok()) co_return server_url_read.error();
      auto server_url = std::move(server_url_read).value();
      auto code_read = a.text("code");
      if (!code_read.ok()) co_return code_read.error();
      auto code = std::move(code_read).value();
      auto attempt_id_read = a.text("attemptId");
      if (!attempt_id_read.ok()) co_return attempt_id_read.error();
      auto attempt_id = std::move(attempt_id_read).value();
      co_return co_await space_cmd::join_space(app, server_url, code, attempt_id);
    }},
    {"join_space_cancel", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return space_cmd::join_space_cancel(app);
    }},
    // sync
    {"sync_status", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return sync_cmd::sync_status(app, space_id);
    }},
    {"sync_create_account", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      auto space_id_read = a.text("spaceId");
      if (!space_id_read.ok()) co_return space_id_read.error();
      auto space_id = std::move(space_id_read).value();
      auto server_url_read = a.text("serverUrl");
      if (!server_url_read.ok()) co_return server_url_read.error();
      auto server_url = std::move(server_url_read).value();
      co_return co_await sync_cmd::sync_create_account(app, space_id, server_url);
    }},
    {"sync_pair_start", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      auto space_id_read = a.text("spaceId");
      if (!space_id_read.ok()) co_return space_id_read.error();
      auto space_id = std::move(space_id_read).value();
      co_return co_await sync_cmd::sync_pair_start(app, space_id);
    }},
    {"sync_device_admin", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      auto space_id_read = a.text("spaceId");
      if (!space_id_read.ok()) co_return space_id_read.error();
      auto space_id = std::move(space_id_read).value();
      auto device_id_read = a.text("deviceId");
      if (!device_id_read.ok()) co_return device_id_read.error();
      auto device_id = std::move(device_id_read).value();
      auto action_read = a.device_action("action");
      if (!action_read.ok()) co_return action_read.error();
      auto action = std::move(action_read).value();
      co_return co_await sync_cmd::sync_device_admin(app, space_id, device_id, action);
    }},
    {"sync_roster_refresh", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      auto space_id_read = a.text("spaceId");
      if (!space_id_read.ok()) co_return space_id_read.error();
      auto space_id = std::move(space_id_read).value();
      co_return co_await sync_cmd::sync_roster_refresh(app, space_id);
    }},
    {"sync_pair_join", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      auto space_id_read = a.text("spaceId");
      if (!space_id_read.ok()) co_return space_id_read.error();
      auto space_id = std::move(space_id_read).value();
      auto server_url_read = a.text("serverUrl");
      if (!server_url_read.ok()) co_return server_url_read.error();
      auto server_url = std::move(server_url_read).value();
      auto code_read = a.text("code");
      if (!code_read.ok()) co_return code_read.error();
      auto code = std::move(code_read).value();
      co_return co_await sync_cmd::sync_pair_join(app, space_id, server_url, code);
    }},
    {"sync_set_server", Runs::Task, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      auto space_id_read = a.text("spaceId");
      if (!space_id_read.ok()) co_return space_id_read.error();
      auto space_id = std::move(space_id_read).value();
      auto server_url_read = a.text("serverUrl");
      if (!server_url_read.ok()) co_return server_url_read.error();
      auto server_url = std::move(server_url_read).value();
      co_return co_await sync_cmd::sync_set_server(app, space_id, server_url);
    }},
    {"sync_recovery_code", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto space_id, a.text("spaceId"));
      return sync_cmd::sync_recovery_code(app, space_id);
    }},
  };
  return rows;
}

}  // namespace quorvel::app_lib::dispatch
