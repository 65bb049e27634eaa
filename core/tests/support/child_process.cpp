/*
 * Forks the test process and joins both sides with a pipe that carries one byte, written when the
 * child reaches its halt point. Once the child is reaped pid_ becomes -1, which makes a later
 * kill, status query or destructor leave that pid alone.
 */
#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {

Child::Child(const std::function<void(const Halt&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(fds[0]);
    int to_parent = fds[1];
    Halt halt = [to_parent] {
      char byte = 'h';
      (void)!::write(to_parent, &byte, 1);
      // pause() returns after a handled signal, so it is repeated until SIGKILL ends the child.
      for (;;) ::pause();
    };
    try {
      body(halt);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end has to be closed by now: left open, it would keep a child that died
  // early from showing as end of file.
  from_child_ = fds[0];
}

bool Child::wait_until_halted() {
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(from_child_, &byte, 1);
  } while (got < 0 && errno == EINTR);
  // Zero means end of file: the child ended without halting.
  return got == 1;
}

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<int> Child::exit_status_within(std::chrono::seconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    // WNOHANG yields 0 while the child runs, which falls through to the deadline check.
    if (ended == pid_) {
      pid_ = -1;
      return status;
    }
    if (ended < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Child::~Child() {
  kill();
  if (from_child_ >= 0) ::close(from_child_);
}

}  // namespace quorvel::testing
