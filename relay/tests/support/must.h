// The value of a call that must succeed; a failure ends the test with the
// backend's message and the line of the call.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/result.h"

namespace quorvel::relay::testing {

[[noreturn]] inline void fail_at(std::source_location where, const std::string& message) {
  throw std::runtime_error(std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                           ": " + message);
}

template <class T>
T must(Result<T> result, std::source_location where = std::source_location::current()) {
  if (!result.ok()) fail_at(where, result.error().message);
  return std::move(result).value();
}

inline void must(Status status, std::source_location where = std::source_location::current()) {
  if (!status.ok()) fail_at(where, status.error().message);
}

}  // namespace quorvel::relay::testing
