// Placeholder bodies until the columns commands are written.
#include "commands/columns.h"
#include "commands/unavailable.h"

namespace quorvel::app_lib::column_cmd {

CommandResult list_board_columns(App& , const std::string& ) { return not_in_this_version("list_board_columns"); }
CommandResult create_board_column(App& , const std::string& , const std::string& ) { return not_in_this_version("create_board_column"); }
CommandResult rename_board_column(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("rename_board_column"); }
CommandResult reorder_board_column(App& , const std::string& , const std::string& , const std::optional<std::string>& , const std::optional<std::string>& ) { return not_in_this_version("reorder_board_column"); }
CommandResult delete_board_column(App& , const std::string& , const std::string& ) { return not_in_this_version("delete_board_column"); }
CommandResult board_column_gate(App& , const std::string& ) { return not_in_this_version("board_column_gate"); }

}  // namespace quorvel::app_lib::column_cmd
