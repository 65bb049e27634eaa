/*
 * Replaces a file by way of a synced temporary sibling and reports the first failing step as one
 * sentence. Errors from the file calls travel as plain ints, 0 meaning success, until
 * save_atomically puts their text into that step's sentence. The order write, sync, rename, sync
 * directory must stay.
 */
#include "backup/atomic_save.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "backup/file_io.h"
#include "clock/ulid.h"

namespace quorvel::backup::io {
namespace {

// 0 or the error number of the first failed write.
int write_all(int fd, std::string_view bytes) {
  // A write may take only part of the bytes: if 4 of 10 go out, the view shrinks to the other 6
  // and the loop goes on.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string filled(std::string_view text, int errnum) {
  return fmt::format(fmt::runtime(text), error_text(errnum));
}

}  // namespace

std::optional<std::string> save_atomically(const std::filesystem::path& path, std::string_view temp_prefix,
                                           std::string_view bytes, const SaveTexts& texts,
                                           const std::function<void()>& before_rename) {
  const std::filesystem::path dir = path.parent_path();
  if (dir.empty()) return std::string("配置路径没有父目录");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fmt::format(fmt::runtime(texts.make_dir), ec.message());

  // A sibling shares the target's directory because rename cannot move a file across filesystems.
  const std::filesystem::path temp = dir / (std::string(temp_prefix) + clock::new_ulid());
  Opened opened = create_exclusive(temp, 0600);
  if (!opened.ok()) return filled(texts.create_temp, opened.errnum);
  int failed = write_all(opened.fd, bytes);
  if (failed == 0) failed = sync_fd(opened.fd);
  ::close(opened.fd);
  if (failed != 0) {
    (void)remove_if_present(temp);
    return filled(texts.write_temp, failed);
  }

  if (before_rename) before_rename();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, since removing the temporary file may overwrite errno.
    int err = errno;
    (void)remove_if_present(temp);
    return filled(texts.publish, err);
  }
  // Until the directory is synced the rename may be lost with the power,
  // and with the settings file the key of every backup.
  if (int err = sync_path(dir); err != 0) return filled(texts.sync_dir, err);
  return std::nullopt;
}

}  // namespace quorvel::backup::io
