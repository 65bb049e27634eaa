// The guard a command holds while it changes a sync configuration (account
// creation, a pairing join, the join of a new space, a backup restore):
// while any guard lives the supervisor's configuration-transition flag is
// set, and the board column gate refuses column changes.
//
// Move-only; a guard may be dropped on any thread.
#pragma once

namespace quorvel::sync::supervisor {

class SpaceSupervisor;

class ConfigTransition {
 public:
  ConfigTransition(ConfigTransition&& other) noexcept;
  ConfigTransition& operator=(ConfigTransition&&) = delete;
  ConfigTransition(const ConfigTransition&) = delete;
  ConfigTransition& operator=(const ConfigTransition&) = delete;
  // Clears the flag unless another guard still lives.
  ~ConfigTransition();

 private:
  friend class SpaceSupervisor;
  explicit ConfigTransition(SpaceSupervisor& supervisor) : supervisor_(&supervisor) {}

  SpaceSupervisor* supervisor_;  // null once moved from
};

}  // namespace quorvel::sync::supervisor
