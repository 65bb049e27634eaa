#include "sync/engine/peer_caps.h"

namespace quorvel::sync::engine {

void PeerCaps::record_hello(std::string_view device,
                            const std::vector<std::string>& capabilities) {
  std::set<std::string, std::less<>> announced(capabilities.begin(), capabilities.end());
  std::lock_guard lock(mutex_);
  auto entry = announced_.find(device);
  if (entry == announced_.end()) {
    announced_.emplace(std::string(device), std::move(announced));
  } else {
    entry->second = std::move(announced);
  }
}

bool PeerCaps::supports(std::string_view device) const {
  std::lock_guard lock(mutex_);
  auto entry = announced_.find(device);
  return entry != announced_.end() && entry->second.contains(BOARD_COLUMNS_V1);
}

void PeerCaps::clear() {
  std::lock_guard lock(mutex_);
  announced_.clear();
}

}  // namespace quorvel::sync::engine
