// A forked child process that can be stopped at a chosen point and killed,
// as a crash would stop the program: the kill tests of space files and of
// backups run the code under test in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace quorvel::testing {

// A forked copy of the test process running `body`. The body calls `halt()`
// at the point where it should be stopped: the parent learns that the point
// was reached, and the child waits there until it is killed. The child never
// returns into the test: it leaves with _exit, running no destructors.
class Child {
 public:
  using Halt = std::function<void()>;
  explicit Child(const std::function<void(const Halt&)>& body);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // True once the child has halted; false when it ended without halting.
  bool wait_until_halted();
  // SIGKILL, then reaps the child.
  void kill();
  // The child's wait status once it has ended by itself, waiting at most
  // `limit` (a hang detector, never a measure); none while it still runs.
  std::optional<int> exit_status_within(std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
};

}  // namespace quorvel::testing
