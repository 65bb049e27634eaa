// The process-wide admission table of the shared LAN listener: one seat per
// running space runtime that has a sync account, and, per space, the highest
// runtime generation (the supervisor's runtime ticket) whose seat was
// revoked for good. Start-up creates it once and hands it to the space
// supervisor, which revokes a space's seat when it resets the space.
//
// What stands so far is the table and the revocation; registering seats, the
// listener and the admission of inbound connections grow here with the LAN
// work.
//
// Thread safety: shared by reference counting; every member takes the
// table's one mutex for its whole body and takes no other lock under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::sync::lan_net {

// One registered seat of a space (the key of its table entry).
struct SpaceEntry {
  // The generation of the runtime that registered the seat.
  uint64_t generation = 0;
  // Which registration of the seat this is; a handshake started under one
  // registration may not finish under another.
  uint64_t seat_epoch = 0;
};

struct Table {
  // Space id -> its registered seat.
  std::map<std::string, SpaceEntry, std::less<>> spaces;
  // Space id -> the highest generation whose seat was revoked; a seat of
  // that generation or an older one is never registered again. Entries are
  // never removed.
  std::map<std::string, uint64_t, std::less<>> revoked;
};

class LanAdmission {
 public:
  // An empty table. Binds nothing.
  static std::shared_ptr<LanAdmission> create();

  // Marks `generation` of the space as finished for good, then removes the
  // space's seat if it belongs to that generation (a seat of a newer runtime
  // stays). A space without a seat only has its revocation recorded.
  void revoke(std::string_view space_id, uint64_t generation);

  // True when a seat of `generation` may no longer be registered for the
  // space, because that generation or a newer one was revoked.
  bool is_revoked(std::string_view space_id, uint64_t generation) const;

 private:
  LanAdmission() = default;

  mutable std::mutex mutex_;
  Table table_;  // guarded by mutex_
};

}  // namespace quorvel::sync::lan_net
