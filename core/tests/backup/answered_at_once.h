// The cases of paths that are no regular file, and a call that must never
// wait on a named pipe run so that a case which does wait fails instead of
// hanging the suite.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

namespace quorvel::testing {

// A path that is no regular file, and the word the refusal gives for it.
struct NotAFileCase {
  const char* what;
  std::filesystem::path path;
  const char* kind;
};

// Runs `call` on a thread of its own; when it has not answered within
// 20 s (a reader waiting for a pipe's writer), a writer opens `fifo` so
// that the reader wakes, and the case fails.
template <class Call>
auto answered_at_once(const std::filesystem::path& fifo, Call call) -> std::optional<decltype(call())> {
  auto running = std::async(std::launch::async, call);
  if (running.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return running.get();
  // The reader's open returns once a writer came; with the writer gone
  // again, its reads find the end of the input.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  running.wait();
  return std::nullopt;
}

}  // namespace quorvel::testing
