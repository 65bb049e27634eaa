/*
 * Claims and frees the coordinator through `busy`, testing and setting it under one lock so that
 * two threads can't both claim it.
 */
#include "backup/coordinator/admission.h"

namespace quorvel::backup::coordinator {

Admitted::~Admitted() {
  // A moved-from guard must not clear the claim its successor holds.
  if (state_ == nullptr) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->inner.busy.reset();
}

std::variant<Admitted, JobKind> admit(GuardedInner& state, JobKind kind) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.inner.busy) return *state.inner.busy;
  state.inner.busy = kind;
  return Admitted(state);
}

}  // namespace quorvel::backup::coordinator
