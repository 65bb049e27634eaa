#include "board/gate/runtime_facts.h"

#include <algorithm>
#include <memory>

#include "sync/supervisor/space_supervisor.h"

namespace quorvel::board::gate {

bool all_peers_ready(const std::optional<std::string>& own_device_id,
                 const std::optional<std::vector<sync_proto::RosterEntry>>& roster,
                 const sync::engine::PeerCaps& peer_caps) {
  if (!own_device_id || !roster) return false;
  const bool listed = std::any_of(roster->begin(), roster->end(), [&](const auto& entry) {
    return entry.device == *own_device_id;
  });
  if (!listed) return false;
  for (const sync_proto::RosterEntry& entry : *roster) {
    if (entry.device == *own_device_id) continue;
    if (!peer_caps.supports(entry.device)) return false;
  }
  return true;
}

RuntimeFacts RuntimeFacts::observe(const sync::transport::ConfigTransitionFlag& config_transition,
                                   const SpaceSlot& slot) {
  RuntimeFacts facts;
  if (std::holds_alternative<SlotUnavailable>(slot)) {
    // A runtime that is starting, stopping or resetting may have an engine
    // at any moment: count it as live, and its peers as unknown.
    facts.engine_live = true;
  } else if (const auto* runtime = std::get_if<RuntimeView>(&slot)) {
    facts.engine_live = runtime->engine.is_live();
    std::optional<std::string> own_id;
    std::optional<std::vector<sync_proto::RosterEntry>> roster;
    {
      // Copy out and let go: the peer table has a lock of its own.
      std::lock_guard lock(runtime->status_mutex);
      own_id = runtime->status.device_id;
      roster = runtime->status.roster;
    }
    facts.peers_ready = all_peers_ready(own_id, roster, runtime->peer_caps);
  }
  facts.config_transition = config_transition.is_set();
  return facts;
}

RuntimeFacts RuntimeFacts::observe(const sync::supervisor::SpaceSupervisor& supervisor,
                                   std::string_view space_id) {
  if (supervisor.is_stopped(space_id)) return observe(supervisor.config_transition(), NoSlot{});
  auto runtime = supervisor.get(space_id);
  if (!runtime.ok()) return observe(supervisor.config_transition(), SlotUnavailable{});
  // The reference keeps the runtime's parts alive while they are read.
  const std::shared_ptr<sync::supervisor::ActiveRuntime>& held = *runtime;
  return observe(supervisor.config_transition(),
                 RuntimeView{*held->gate_flag, held->status->mutex, held->status->value, *held->caps});
}

}  // namespace quorvel::board::gate
