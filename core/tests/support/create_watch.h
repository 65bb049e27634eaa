// Names created in a directory while a watch is open: the snapshot and
// backup tests show with it that no plaintext escapes into a temporary
// directory.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing {

class CreateWatch {
 public:
  explicit CreateWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  CreateWatch(const CreateWatch&) = delete;
  CreateWatch& operator=(const CreateWatch&) = delete;
  ~CreateWatch() { ::close(fd_); }
  std::vector<std::string> created() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        names.emplace_back(event->len ? event->name : "");
        p += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

}  // namespace quorvel::testing
