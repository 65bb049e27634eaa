// The wake-up notice that tells a space's runtime the op log was written:
// the database update hook raises it for every op-log row (hook_oplog_writes)
// and the runtime waits on it before it looks for local ops to send.
//
// A raise wakes one waiter, or, when nobody waits, lets the next wait return
// at once; raises in between collapse into that one wake-up, so rows written
// while the runtime works count once and none is missed.
//
// Thread safety: raise and the waits may be called from any thread. raise
// takes the notice's own mutex only for a flag, so the update hook can call
// it with the database lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel::sync::transport {

class OpLogNotice {
 public:
  void raise();

  // Waits until raised, then takes the raise.
  void wait();
  // wait(), giving up after `timeout`: true when a raise was taken.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable raised_;
  bool pending_ = false;  // guarded by mutex_
};

}  // namespace quorvel::sync::transport
