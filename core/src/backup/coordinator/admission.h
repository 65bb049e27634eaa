// Admission of the coordinator's jobs: at most one backup, sweep or restore
// runs at a time, across all threads. A job holds an Admitted guard for its
// whole run; the lock itself is taken only to claim and to give back.
#pragma once

#include <variant>

#include "backup/coordinator/inner.h"
#include "backup/coordinator/job_kind.h"

namespace quorvel::backup::coordinator {

// Proof that `busy` names the holder's job. Dropping it gives the
// coordinator back, also when the job returns early or an exception
// unwinds it, on whatever thread that happens. Movable, not copyable.
class Admitted {
 public:
  Admitted(Admitted&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
  Admitted& operator=(Admitted&&) = delete;
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  ~Admitted();

 private:
  friend std::variant<Admitted, JobKind> admit(GuardedInner& state, JobKind kind);
  explicit Admitted(GuardedInner& state) : state_(&state) {}

  GuardedInner* state_;  // null once moved from
};

// Claims the coordinator for `kind`, or hands back the kind of the job that
// already holds it (each caller turns that into its own refusal).
std::variant<Admitted, JobKind> admit(GuardedInner& state, JobKind kind);

}  // namespace quorvel::backup::coordinator
