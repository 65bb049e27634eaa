// The image commands: attaching, listing, reading and removing an item's images, and the locally kept thumbnails.
//
// Each body takes the arguments the dispatcher read, in the command table's
// order, and answers the JSON result or the complete error sentence. Bodies
// of main-thread commands run on the main thread; the others on the shared
// run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/command.h"

namespace quorvel::app_lib::image_cmd {

using dispatch::CommandResult;
using dispatch::Json;
using dispatch::CommentCursor;
using dispatch::DeviceAction;

CommandResult add_item_image(App& app, const std::string& space_id, const std::string& item_id, const std::string& mime, const std::string& data_b64);
CommandResult list_item_images(App& app, const std::string& space_id, const std::string& item_id);
CommandResult get_item_image(App& app, const std::string& space_id, const std::string& image_id);
CommandResult get_item_thumb(App& app, const std::string& space_id, const std::string& image_id);
CommandResult put_item_thumb(App& app, const std::string& space_id, const std::string& image_id, const std::string& data_b64);
CommandResult delete_item_image(App& app, const std::string& space_id, const std::string& image_id);

}  // namespace quorvel::app_lib::image_cmd
