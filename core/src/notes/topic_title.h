// The checks of a topic title typed by the user that need no database: text
// that is not UTF-8 refused, white space removed at both ends, an empty
// result refused with the caller's sentence, the byte limit of content
// applied to what is left. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::notes {

Result<std::string> checked_topic_title(std::string_view typed, std::string_view empty_message);

}  // namespace quorvel::notes
