// The bytes free for this program on the file system that holds a path:
// what an initial sync checks before it accepts a snapshot. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace quorvel::sync::transport {

// Available blocks times the fragment size of a statvfs query: the space an
// unprivileged user may still fill. nullopt when the path holds a NUL byte
// or the query fails (a missing path, say).
std::optional<uint64_t> free_space(std::string_view path);

// What a runtime asks instead, when set (tests give a disk of their own).
using FreeSpaceProbe = std::function<std::optional<uint64_t>(std::string_view)>;

}  // namespace quorvel::sync::transport
