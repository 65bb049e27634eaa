#include "commands/sync.h"

#include "commands/space_frame.h"
#include "commands/unavailable.h"

namespace quorvel::app_lib::sync_cmd {

CommandResult sync_status(App& app, const std::string& space_id) {
  QV_ASSIGN(auto runtime, find_space(app, space_id));
  return sync::transport::to_json(runtime->status_copy());
}

boost::asio::awaitable<CommandResult> sync_create_account(App&, const std::string&,
                                                          const std::string&) {
  co_return not_in_this_version("sync_create_account");
}

boost::asio::awaitable<CommandResult> sync_pair_start(App&, const std::string&) {
  co_return not_in_this_version("sync_pair_start");
}

boost::asio::awaitable<CommandResult> sync_device_admin(App&, const std::string&, const std::string&,
                                                        DeviceAction) {
  co_return not_in_this_version("sync_device_admin");
}

boost::asio::awaitable<CommandResult> sync_roster_refresh(App&, const std::string&) {
  co_return not_in_this_version("sync_roster_refresh");
}

boost::asio::awaitable<CommandResult> sync_pair_join(App&, const std::string&, const std::string&,
                                                     const std::string&) {
  co_return not_in_this_version("sync_pair_join");
}

boost::asio::awaitable<CommandResult> sync_set_server(App&, const std::string&, const std::string&) {
  co_return not_in_this_version("sync_set_server");
}

CommandResult sync_recovery_code(App&, const std::string&) {
  return not_in_this_version("sync_recovery_code");
}

}  // namespace quorvel::app_lib::sync_cmd
