// Where a test's change is made: on this device, or on another device of
// the space whose ops this one then applies as a sync brings them. Both
// applications start from the seeded notebook (idea_topic_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "idea_topic_fixture.h"
#include "replay/apply.h"
#include "support/remote_ops.h"

namespace quorvel::testing {

// A command of the main space in `on`, which must succeed.
inline app_lib::dispatch::Json call_in(ShellApp& on, const char* command, app_lib::dispatch::Json args) {
  return on.call_ok(command, in_main(std::move(args)));
}

class ChangeSite {
 public:
  ChangeSite(ShellApp& local, bool remote) : local_(local), remote_(remote) {
    if (!remote_) return;
    peer_.start(peer_.test_mode_paths());
    seed_notebook(peer_);
  }

  // The application the changes are made in.
  ShellApp& writer() { return remote_ ? peer_ : local_; }
  bool remote() const { return remote_; }

  // Applies the ops the peer wrote since the last call to the local space,
  // as another device's; nothing for local changes.
  void deliver() {
    if (!remote_) return;
    std::vector<replay::RemoteOp> ops;
    {
      auto lock = peer_.main_runtime()->read_lock();
      ops = logged_remote_ops(lock.conn);
    }
    auto locks = local_.main_runtime()->write_locks();
    for (const replay::RemoteOp& op : ops) {
      if (!delivered_.insert(op.op_id).second) continue;
      auto applied = replay::apply_remote_op(locks.conn, locks.clock, op);
      ASSERT_TRUE(applied.ok()) << op.entity << "/" << op.kind << ": " << applied.error().message;
    }
  }

 private:
  ShellApp& local_;
  bool remote_;
  ShellApp peer_;
  std::set<std::string> delivered_;
};

// Runs `body` twice, each time with an application of its own started on
// the seeded notebook: once with its changes made on this device, once
// with them applied from another one.
inline void at_each_site(const std::function<void(ShellApp& local, ChangeSite& site)>& body) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "changes applied from another device" : "changes made on this device");
    ShellApp local;
    local.start(local.test_mode_paths());
    seed_notebook(local);
    ChangeSite site(local, remote);
    body(local, site);
  }
}

}  // namespace quorvel::testing
