// The size limit of item and comment content: bytes of UTF-8, not characters.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace quorvel::repo {

inline constexpr size_t CONTENT_MAX_BYTES = 204'800;

// Succeeds when the content is at most CONTENT_MAX_BYTES bytes long, else
// fails with the sentence that names the length and the limit.
Status ensure_content_fits(std::string_view content);

}  // namespace quorvel::repo
