// Placeholder bodies until the topics commands are written.
#include "commands/topics.h"
#include "commands/unavailable.h"

namespace quorvel::app_lib::topic_cmd {

CommandResult list_topic_tree(App& , const std::string& ) { return not_in_this_version("list_topic_tree"); }
CommandResult list_topics(App& , const std::string& ) { return not_in_this_version("list_topics"); }
CommandResult list_topics_full(App& , const std::string& ) { return not_in_this_version("list_topics_full"); }
CommandResult create_topic(App& , const std::string& , const std::string& ) { return not_in_this_version("create_topic"); }
CommandResult update_topic(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("update_topic"); }
CommandResult set_topic_color(App& , const std::string& , const std::string& , const std::optional<std::string>& ) { return not_in_this_version("set_topic_color"); }
CommandResult reorder_topic(App& , const std::string& , const std::string& , const std::optional<std::string>& , const std::optional<std::string>& ) { return not_in_this_version("reorder_topic"); }
CommandResult set_topic_kind(App& , const std::string& , const std::string& , const std::optional<std::string>& ) { return not_in_this_version("set_topic_kind"); }
CommandResult delete_topic(App& , const std::string& , const std::string& ) { return not_in_this_version("delete_topic"); }
CommandResult file_note_to_topic(App& , const std::string& , const std::string& , const std::optional<std::string>& , const std::optional<std::string>& ) { return not_in_this_version("file_note_to_topic"); }
CommandResult remove_note_topic(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("remove_note_topic"); }
CommandResult merge_topics(App& , const std::string& , const std::vector<std::string>& , const std::string& , const std::optional<std::string>& ) { return not_in_this_version("merge_topics"); }

}  // namespace quorvel::app_lib::topic_cmd
