/*
 * Reduces each device's Hello to one flag under one mutex: record_hello stores it, supports reads
 * it, and clear empties the table.
 */
#include "sync/engine/peer_caps.h"

#include "sync_proto/capabilities.h"

namespace quorvel::sync::engine {

void PeerCaps::record_hello(std::string_view device,
                            const std::optional<std::vector<std::string>>& capabilities) {
  // Worked out before the lock is taken, so scanning the list doesn't hold up other callers.
  const bool board_columns =
      capabilities && sync_proto::has_capability(*capabilities, BOARD_COLUMNS_V1);
  std::lock_guard lock(mutex_);
  auto entry = announced_.find(device);
  if (entry != announced_.end()) {
    entry->second = board_columns;
  } else if (announced_.size() < kMaxPeers) {
    // The map owns its keys, so the view is copied into a string.
    announced_.emplace(std::string(device), board_columns);
  }
}

bool PeerCaps::supports(std::string_view device) const {
  std::lock_guard lock(mutex_);
  auto entry = announced_.find(device);
  return entry != announced_.end() && entry->second;
}

void PeerCaps::clear() {
  std::lock_guard lock(mutex_);
  announced_.clear();
}

}  // namespace quorvel::sync::engine
