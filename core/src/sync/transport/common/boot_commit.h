// What a runtime tells the one waiting for a space's initial sync (the
// join flow) once a received snapshot is committed: the counts of the
// import, the notice text it leaves for the user, and whether the sync
// session must be started again before the space syncs.
//
// The slot holds the one-shot reply at most once; the runtime takes it out
// when it answers. Plain values; the slot sits behind its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "spaces/shared_handle.h"
#include "sync/transport/common/control.h"

namespace quorvel::sync::transport {

struct BootCommitNotice {
  uint64_t topic_count = 0;
  uint64_t item_count = 0;
  uint64_t link_count = 0;
  uint64_t image_count = 0;
  uint64_t revision_count = 0;
  uint64_t op_count = 0;
  // Stored as the status's error as well.
  std::optional<std::string> notice;
  // The import committed, but a new session is needed first.
  bool restart = false;
};

using BootCommitSlot = std::shared_ptr<spaces::Locked<std::optional<Reply<BootCommitNotice>>>>;

}  // namespace quorvel::sync::transport
