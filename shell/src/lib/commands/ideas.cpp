// Placeholder bodies until the ideas commands are written.
#include "commands/ideas.h"
#include "commands/unavailable.h"

namespace quorvel::app_lib::idea_cmd {

CommandResult capture_note(App& , const std::string& , const std::string& ) { return not_in_this_version("capture_note"); }
CommandResult list_inbox(App& , const std::string& ) { return not_in_this_version("list_inbox"); }
CommandResult list_processed(App& , const std::string& ) { return not_in_this_version("list_processed"); }
CommandResult list_ideas(App& , const std::string& ) { return not_in_this_version("list_ideas"); }
CommandResult idea_stats(App& , const std::string& , const std::string& ) { return not_in_this_version("idea_stats"); }
CommandResult locate_item(App& , const std::string& , const std::string& ) { return not_in_this_version("locate_item"); }
CommandResult list_archived(App& , const std::string& ) { return not_in_this_version("list_archived"); }
CommandResult search_notes(App& , const std::string& , const std::string& ) { return not_in_this_version("search_notes"); }
CommandResult delete_note(App& , const std::string& , const std::string& ) { return not_in_this_version("delete_note"); }
CommandResult archive_note(App& , const std::string& , const std::string& ) { return not_in_this_version("archive_note"); }
CommandResult restore_note(App& , const std::string& , const std::string& ) { return not_in_this_version("restore_note"); }
CommandResult purge_note(App& , const std::string& , const std::string& ) { return not_in_this_version("purge_note"); }
CommandResult purge_archived(App& , const std::string& ) { return not_in_this_version("purge_archived"); }
CommandResult edit_note(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("edit_note"); }
CommandResult list_note_history(App& , const std::string& , const std::string& ) { return not_in_this_version("list_note_history"); }
CommandResult promote_note_to_task(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("promote_note_to_task"); }
CommandResult revert_task_to_inbox(App& , const std::string& , const std::string& ) { return not_in_this_version("revert_task_to_inbox"); }

}  // namespace quorvel::app_lib::idea_cmd
