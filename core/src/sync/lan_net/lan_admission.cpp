#include "sync/lan_net/lan_admission.h"

#include <algorithm>

namespace quorvel::sync::lan_net {

std::shared_ptr<LanAdmission> LanAdmission::create() {
  return std::shared_ptr<LanAdmission>(new LanAdmission());
}

void LanAdmission::revoke(std::string_view space_id, uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto floor = table_.revoked.find(space_id);
  if (floor == table_.revoked.end()) {
    table_.revoked.emplace(std::string(space_id), generation);
  } else {
    floor->second = std::max(floor->second, generation);
  }
  // A release by an older runtime never removes the seat of a newer one.
  auto seat = table_.spaces.find(space_id);
  if (seat != table_.spaces.end() && seat->second.generation == generation) table_.spaces.erase(seat);
}

bool LanAdmission::is_revoked(std::string_view space_id, uint64_t generation) const {
  std::lock_guard lock(mutex_);
  auto floor = table_.revoked.find(space_id);
  return floor != table_.revoked.end() && generation <= floor->second;
}

}  // namespace quorvel::sync::lan_net
