/*
 * Lists the backup files of the configured directory and verifies a single one. Both operations
 * load the settings first, for the directory and, when verifying, the key, so neither works before
 * setup. They share one test of the file name, and neither takes the busy flag, so they can run
 * beside a backup.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "backup/coordinator/backup_coordinator.h"
#include "backup/file_io.h"
#include "backup/read_backup.h"

namespace quorvel::backup::coordinator {
namespace {

constexpr std::string_view SUFFIX = ".qvbak";

// The strict comparison refuses a file called just ".qvbak", which has no name before the suffix.
bool is_backup_name(std::string_view name) { return name.size() > SUFFIX.size() && name.ends_with(SUFFIX); }

std::optional<std::uint64_t> modified_ms(const struct stat& info) {
  // A time before 1970 can't be held in the unsigned result, so it counts as unknown.
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  // Whole milliseconds, rounded down: 1700000000 s and 123456789 ns give 1700000000123.
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// The path made canonical, or as given where that fails.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

OrError<std::vector<BackupEntry>, BackupError> BackupCoordinator::list_backups() const {
  auto loaded = settings();
  if (!loaded) return loaded.error();
  const std::filesystem::path& dir = loaded->dir;
  std::vector<BackupEntry> entries;
  io::DirVisit visit = io::visit_dir(dir, [&](std::string_view stored) {
    const std::string name = io::display_text(std::filesystem::path(stored));
    if (!is_backup_name(name)) return;
    // Joined from the stored name, not the display text, which may differ from the bytes on disk.
    const std::filesystem::path path = dir / stored;
    struct stat info {};
    // lstat doesn't follow links, so a symbolic link is left out, as are directories and entries
    // that vanished since they were read.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    entries.push_back({io::display_text(path), name, static_cast<std::uint64_t>(info.st_size), modified_ms(info)});
  });
  // A backup directory that doesn't exist gives an empty list, not an error.
  if (visit.open_errnum == ENOENT) return entries;
  if (visit.open_errnum != 0) {
    return BackupError::of(BackupError::Kind::Target, fmt::format("读不了备份目录 {}:{}", io::display_text(dir),
                                                                  io::error_text(visit.open_errnum)));
  }
  // An entry that can't be read ends the visit; what came before is listed.
  std::stable_sort(entries.begin(), entries.end(), [](const BackupEntry& a, const BackupEntry& b) {
    // Files with a known time come before those without one; equal or unknown times fall back to
    // the file name in ascending order, which keeps the listing stable between calls.
    if (a.modified_ms.has_value() != b.modified_ms.has_value()) return a.modified_ms.has_value();
    if (a.modified_ms && *a.modified_ms != *b.modified_ms) return *a.modified_ms > *b.modified_ms;
    return a.file_name < b.file_name;
  });
  return entries;
}

OrError<Verified, BackupError> BackupCoordinator::verify_backup(std::string_view text) const {
  auto loaded = settings();
  if (!loaded) return loaded.error();
  const std::filesystem::path path(text);
  // Both sides are resolved, so another spelling of the directory or a link to it is accepted. A
  // file in a subdirectory has a different parent and is refused, as is a bare file name, whose
  // parent is empty.
  if (resolved(path.parent_path()) != resolved(loaded->dir)) {
    return BackupError::of(BackupError::Kind::Target,
                           fmt::format("只能验备份目录({})里的文件", io::display_text(loaded->dir)));
  }
  if (!is_backup_name(path.filename().native())) {
    return BackupError::of(BackupError::Kind::Target, "这不是一个 .qvbak 文件");
  }
  ReadResult<Verified> verified = verify_file(path, loaded->key);
  if (!verified) return BackupError::of(BackupError::Kind::Verify, verified.error().display_text());
  return std::move(verified).value();
}

}  // namespace quorvel::backup::coordinator
