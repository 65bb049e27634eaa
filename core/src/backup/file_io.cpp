#include "backup/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "text/unicode.h"

namespace quorvel::backup::io {

std::string error_text(int errnum) { return std::strerror(errnum); }

FileRead read_file(const std::filesystem::path& path) {
  FileRead read;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    read.errnum = errno;
    return read;
  }
  std::array<char, 16384> buffer{};
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      read.errnum = errno;
      read.bytes.clear();
      break;
    }
    if (got == 0) break;
    read.bytes.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return read;
}

DirVisit visit_dir(const std::filesystem::path& dir,
                   const std::function<void(std::string_view name)>& visit) {
  DirVisit outcome;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    outcome.open_errnum = errno;
    return outcome;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      // Not retried: the stream's position after a failed read is
      // unspecified, and a retry could loop for ever on a bad block.
      outcome.entry_errnum = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    visit(name);
  }
  ::closedir(handle);
  return outcome;
}

int remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

std::string display_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string shown;
  shown.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t start = pos;
    if (text::decode_utf8(bytes, pos)) {
      shown.append(bytes, start, pos - start);
    } else {
      text::append_utf8(shown, U'\uFFFD');
    }
  }
  return shown;
}

}  // namespace quorvel::backup::io
