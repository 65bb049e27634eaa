/*
 * Looks a device up under the gate's mutex, so that no roster swap runs meanwhile.
 */
#include "sync/lan_net/gate_allows.h"

#include <mutex>

namespace quorvel::sync::lan_net {

bool gate_allows(lan::SharedRosterGate& gate, std::string_view device) {
  std::lock_guard lock(gate.mutex);
  return lan::set_allows(gate.gate.allowed, device);
}

}  // namespace quorvel::sync::lan_net
