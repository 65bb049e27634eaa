// The strict form of the ids of this system (ULID text): exactly 26
// upper-case Crockford base-32 digits, the first "0" to "7" so that the
// 128-bit value fits. Replay, compaction, pairing and the LAN handshake
// validate ids with it. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace quorvel::sync_proto {

// No lower case, no "I", "L", "O" or "U", no separators; bytes, not
// characters, are counted.
bool is_ulid(std::string_view text);

}  // namespace quorvel::sync_proto
