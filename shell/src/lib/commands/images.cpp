// Placeholder bodies until the images commands are written.
#include "commands/images.h"
#include "commands/unavailable.h"

namespace quorvel::app_lib::image_cmd {

CommandResult add_item_image(App& , const std::string& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("add_item_image"); }
CommandResult list_item_images(App& , const std::string& , const std::string& ) { return not_in_this_version("list_item_images"); }
CommandResult get_item_image(App& , const std::string& , const std::string& ) { return not_in_this_version("get_item_image"); }
CommandResult get_item_thumb(App& , const std::string& , const std::string& ) { return not_in_this_version("get_item_thumb"); }
CommandResult put_item_thumb(App& , const std::string& , const std::string& , const std::string& ) { return not_in_this_version("put_item_thumb"); }
CommandResult delete_item_image(App& , const std::string& , const std::string& ) { return not_in_this_version("delete_item_image"); }

}  // namespace quorvel::app_lib::image_cmd
