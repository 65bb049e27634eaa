// Placeholder bodies until the tasks commands are written.
#include "commands/tasks.h"
#include "commands/unavailable.h"

namespace quorvel::app_lib::task_cmd {

CommandResult list_tasks(App& , const std::string& ) { return not_in_this_version("list_tasks"); }
CommandResult list_archived_tasks(App& , const std::string& ) { return not_in_this_version("list_archived_tasks"); }
CommandResult update_task_status(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("update_task_status"); }
CommandResult reorder_task(App& , const std::string& , const std::string& , const std::string& , const std::string& , const std::vector<std::string>& , const std::vector<std::string>& ) { return not_in_this_version("reorder_task"); }
CommandResult reorder_task_visible(App& , const std::string& , const std::string& , const std::string& , const std::string& , const std::vector<std::string>& , const std::vector<std::string>& ) { return not_in_this_version("reorder_task_visible"); }
CommandResult archive_task(App& , const std::string& , const std::string& ) { return not_in_this_version("archive_task"); }
CommandResult restore_task(App& , const std::string& , const std::string& ) { return not_in_this_version("restore_task"); }
CommandResult purge_task(App& , const std::string& , const std::string& ) { return not_in_this_version("purge_task"); }
CommandResult purge_archived_tasks(App& , const std::string& ) { return not_in_this_version("purge_archived_tasks"); }
CommandResult seal_task(App& , const std::string& , const std::string& ) { return not_in_this_version("seal_task"); }
CommandResult seal_done_tasks(App& , const std::string& ) { return not_in_this_version("seal_done_tasks"); }
CommandResult unseal_task(App& , const std::string& , const std::string& ) { return not_in_this_version("unseal_task"); }
CommandResult list_sealed_tasks(App& , const std::string& ) { return not_in_this_version("list_sealed_tasks"); }
CommandResult create_task(App& , const std::string& , const std::string& , const std::optional<std::string>& , std::optional<int64_t> , const std::optional<std::string>& ) { return not_in_this_version("create_task"); }
CommandResult rename_task(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("rename_task"); }
CommandResult set_task_due(App& , const std::string& , const std::string& , const std::optional<std::string>& ) { return not_in_this_version("set_task_due"); }
CommandResult set_task_priority(App& , const std::string& , const std::string& , std::optional<int64_t> ) { return not_in_this_version("set_task_priority"); }
CommandResult add_task_topic(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("add_task_topic"); }
CommandResult add_task_topic_by_title(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("add_task_topic_by_title"); }
CommandResult remove_task_topic(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("remove_task_topic"); }

}  // namespace quorvel::app_lib::task_cmd
