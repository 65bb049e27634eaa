#include "sync/transport/common/free_space.h"

#include <sys/statvfs.h>

#include <string>

namespace quorvel::sync::transport {

std::optional<uint64_t> free_space(std::string_view path) {
  // A NUL would silently cut the path short for the system call.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  struct statvfs stats {};
  if (statvfs(std::string(path).c_str(), &stats) != 0) return std::nullopt;
  return static_cast<uint64_t>(stats.f_bavail) * static_cast<uint64_t>(stats.f_frsize);
}

}  // namespace quorvel::sync::transport
