/*
 * Proves that the backup directory can take files by writing one: it creates the directory, puts
 * one byte into a probe file under a fresh name, syncs it and removes it. A failed step up to the
 * sync comes back as a TargetDir fatal.
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "backup/engine/backup_all.h"
#include "backup/byte_stream.h"
#include "backup/file_io.h"
#include "clock/ulid.h"

namespace quorvel::backup::engine {

OrError<void, BatchFatal> prepare_target(const std::filesystem::path& dir) {
  auto target_dir = [](std::string text) { return BatchFatal{BatchFatal::Kind::TargetDir, std::move(text)}; };
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return target_dir(fmt::format("建不出 {}:{}", io::display_text(dir), error.message()));

  const std::filesystem::path probe = dir / (std::string(PROBE_PREFIX) + clock::new_ulid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return target_dir(fmt::format("写不进 {}:{}", io::display_text(dir), io::error_text(errno)));
  const std::array<std::uint8_t, 1> x = {0x78};
  int err = fd_writer(fd)(x);
  // A disk can accept a write and report the failure only at the flush, so the probe is synced
  // too.
  if (err == 0) err = io::sync_fd(fd);
  ::close(fd);
  (void)io::remove_if_present(probe);
  if (err != 0) return target_dir(fmt::format("写不进 {}:{}", io::display_text(dir), io::error_text(err)));
  return {};
}

}  // namespace quorvel::backup::engine
