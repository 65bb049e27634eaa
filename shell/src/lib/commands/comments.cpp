// Placeholder bodies until the comments commands are written.
#include "commands/comments.h"
#include "commands/unavailable.h"

namespace quorvel::app_lib::comment_cmd {

CommandResult add_item_comment(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("add_item_comment"); }
CommandResult delete_item_comment(App& , const std::string& , const std::string& ) { return not_in_this_version("delete_item_comment"); }
CommandResult list_item_comments(App& , const std::string& , const std::string& , const std::optional<CommentCursor>& ) { return not_in_this_version("list_item_comments"); }
CommandResult item_comment_counts(App& , const std::string& ) { return not_in_this_version("item_comment_counts"); }

}  // namespace quorvel::app_lib::comment_cmd
