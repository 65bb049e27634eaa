/*
 * Wraps POSIX file calls so that errno is taken right after the failing call and returned as a
 * value, with 0 for success. Reading a whole file goes through open_regular, which judges the path
 * both before and after opening it, and then loops until end of file. Moving a file without
 * replacing another tries three ways in turn, going on only when the system says a way is
 * unsupported. The text functions turn error numbers, file kinds and path bytes into words for
 * messages.
 */
#include "backup/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "text/unicode.h"

namespace quorvel::backup::io {

std::string error_text(int errnum) { return std::strerror(errnum); }

FileRead read_file(const std::filesystem::path& path) {
  FileRead read;
  const OpenedFile opened = open_regular(path);
  if (!opened.ok()) {
    // A directory keeps the system's own word for it.
    if (opened.refused == FileKind::Directory) {
      read.errnum = EISDIR;
    } else {
      read.errnum = opened.errnum;
      read.refused = opened.refused;
    }
    return read;
  }
  const int fd = opened.fd;
  std::array<char, 16384> buffer{};
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the call before it delivered a byte, so repeating it loses nothing.
      if (errno == EINTR) continue;
      read.errnum = errno;
      // The pieces read so far are dropped, so a caller can't take the start of a file for the
      // whole.
      read.bytes.clear();
      break;
    }
    if (got == 0) break;
    read.bytes.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return read;
}

std::string read_failure_text(const FileRead& read) {
  if (read.refused) return fmt::format("这不是一个普通文件,而是{},没有去读它", kind_name(*read.refused));
  return error_text(read.errnum);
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
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because the visitor may have left a value in it.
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
  // errno is looked at only when unlink failed; after a success it could still hold an older
  // error.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

Opened create_exclusive(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return {-1, errno};
  return {fd, 0};
}

Opened open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {-1, errno};
  return {fd, 0};
}

FileKind kind_of(unsigned st_mode) {
  const mode_t mode = static_cast<mode_t>(st_mode);
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISFIFO(mode)) return FileKind::Fifo;
  if (S_ISCHR(mode)) return FileKind::CharDevice;
  if (S_ISBLK(mode)) return FileKind::BlockDevice;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  return FileKind::Other;
}

std::string_view kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::Regular: return "普通文件";
    case FileKind::Directory: return "目录";
    case FileKind::Fifo: return "命名管道";
    case FileKind::CharDevice: return "字符设备";
    case FileKind::BlockDevice: return "块设备";
    case FileKind::Socket: return "套接字";
    case FileKind::Other: return "特殊文件";
  }
  return "特殊文件";
}

OpenedFile open_regular(const std::filesystem::path& path) {
  OpenedFile opened;
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes and a dangling one fails with
  // ENOENT.
  if (::stat(path.c_str(), &info) != 0) {
    opened.errnum = errno;
    return opened;
  }
  if (!S_ISREG(info.st_mode)) {
    opened.refused = kind_of(info.st_mode);
    return opened;
  }
  // O_NONBLOCK: a named pipe swapped in since the stat opens at once
  // instead of waiting for a writer, and is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    opened.errnum = errno;
    return opened;
  }
  // The descriptor stays tied to the file that was opened, whatever the path names by now, so this
  // second look is the one that decides.
  if (::fstat(fd, &info) != 0) {
    // Saved before the close below, which may change errno.
    opened.errnum = errno;
    ::close(fd);
    return opened;
  }
  if (!S_ISREG(info.st_mode)) {
    opened.refused = kind_of(info.st_mode);
    ::close(fd);
    return opened;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // The flag was wanted for the open alone. Only that bit is cleared; the other status flags are
  // written back as they were read.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    opened.errnum = errno;
    ::close(fd);
    return opened;
  }
  opened.fd = fd;
  return opened;
}

Opened open_dir(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {-1, errno};
  return {fd, 0};
}

int sync_fd(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

int sync_path(const std::filesystem::path& path) {
  // Opened without waiting: a named pipe at the name opens at once and
  // then fails the sync; a device is never made the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  Opened opened{fd, 0};
  int result = sync_fd(opened.fd);
  ::close(opened.fd);
  return result;
}

int hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_noreplace_by(NoReplace how, const std::filesystem::path& from,
                        const std::filesystem::path& to) {
  switch (how) {
    case NoReplace::Rename2:
      return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    case NoReplace::Link: {
      // link fails with EEXIST when the new name is taken, and the old name is then left as it
      // was.
      if (int linked = hard_link(from, to); linked != 0) return linked;
      // The file has its new name; an old name that stays is a leftover of
      // no value, removed by the next batch.
      (void)::unlink(from.c_str());
      return 0;
    }
    case NoReplace::CheckedRename: {
      struct stat info {};
      // lstat rather than stat: a dangling symbolic link at the new name counts as taken, where
      // stat would report ENOENT and the rename would replace the link.
      if (::lstat(to.c_str(), &info) == 0) return EEXIST;
      if (errno != ENOENT) return errno;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
  }
  // Reached only with a value outside the enumerators.
  return EINVAL;
}

// Each fallback runs only if the way before it moved nothing and failed as unsupported. Success,
// EEXIST and errors such as EACCES are returned at once.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  int result = rename_noreplace_by(NoReplace::Rename2, from, to);
  // EINVAL and ENOSYS: the file system or the kernel lacks the flag.
  if (result != EINVAL && result != ENOSYS) return result;
  result = rename_noreplace_by(NoReplace::Link, from, to);
  // EPERM is what link reports on a file system without hard links; it can also mean that linking
  // this file is forbidden, and the checked rename is tried then too.
  if (result != EPERM && result != EOPNOTSUPP && result != ENOSYS) return result;
  return rename_noreplace_by(NoReplace::CheckedRename, from, to);
}

// Valid sequences are copied unchanged and malformed ones replaced: the bytes 41 FF 42 become "A",
// U+FFFD, "B". The loop relies on decode_utf8 moving pos forward on malformed input as well.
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
