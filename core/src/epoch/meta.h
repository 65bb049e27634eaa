// The sync_meta accessors and the key hex of compaction: the same functions
// the sync configuration reads with, under the names compaction uses. Only
// unhex32 words its refusal for compaction's own texts. They run inside the
// caller's transaction and open none.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/result.h"
#include "db/sqlite.h"
#include "sync/transport/common/config.h"

namespace quorvel::epoch {

// The key sync_meta keeps the op-log epoch under, and its only value.
inline constexpr std::string_view kEpochKey = "epoch";
inline constexpr std::string_view kEpochValue = "2";

inline Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key) {
  return sync::transport::meta_get(conn, key);
}
inline Result<std::map<std::string, std::string>> meta_all(db::Connection& conn) {
  return sync::transport::meta_all(conn);
}
inline Status meta_upsert(db::Connection& conn, std::string_view key, std::string_view value) {
  return sync::transport::meta_put(conn, key, value);
}
inline std::string hex(std::span<const unsigned char, 32> bytes) { return hex_lower(bytes); }
// Fails with "十六进制 32B 形态不对" unless the text is 64 hex digits.
Result<std::array<unsigned char, 32>> unhex32(std::string_view text);

}  // namespace quorvel::epoch
