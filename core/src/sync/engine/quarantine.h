// The limits of the quarantine table and the cut of its reason texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::sync::engine {

inline constexpr size_t kReasonLimit = 512;
inline constexpr size_t kOpBlobLimit = 262'144;
inline constexpr int64_t kQuarantineRowQuota = 63;
inline constexpr int64_t kQuarantineByteQuota = 16'777'215;
inline constexpr int64_t kReverifyBatch = 16;

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a UTF-8 character.
std::string_view cut_on_char_boundary(std::string_view text, size_t limit);

}  // namespace quorvel::sync::engine
