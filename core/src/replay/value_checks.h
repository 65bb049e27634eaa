// Checks of single values that ops carry, shared by replay (which refuses a
// remote op that fails them) and by the local writers (which run the same
// check before storing). They read no database and are safe on any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quorvel::replay {

inline constexpr size_t DEVICE_ALIAS_MAX_BYTES = 200;
inline constexpr size_t TOPIC_KIND_MAX_BYTES = 100;
inline constexpr size_t SPACE_NAME_MAX_BYTES = 200;

// A device's alias: null, or a trimmed, non-empty text of at most 200 bytes.
Status validate_device_alias_value(const nlohmann::json& value);
// A topic's kind: null, or a trimmed, non-empty text of at most 100 bytes
// without control characters.
Status validate_topic_kind_value(const nlohmann::json& value);
// A space's name: null, or a trimmed, non-empty text of at most 200 bytes.
Status validate_space_name_value(const nlohmann::json& value);

}  // namespace quorvel::replay
