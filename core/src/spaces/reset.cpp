/*
 * Replaces the main database through a marker, deletion, rebuild and marker removal, or deletes
 * another space's files directly. The main reset writes its marker and then enters the same
 * completion routine that start-up uses to resume, so both follow one path. An early return before
 * the marker is unlinked leaves it for the next start. The public functions run these steps
 * without an observer.
 */
#include "spaces/reset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "spaces/create.h"
#include "spaces/file_ops.h"
#include "spaces/reset_steps.h"
#include "spaces/space_files.h"

namespace quorvel::spaces {
namespace reset_steps {
namespace {

void report(const Observer& after, Step step) {
  if (after) after(step);
}

// Creates or truncates the marker and flushes it, and the directory entry
// that names it, to disk.
Status write_marker(const std::filesystem::path& data_dir) {
  std::filesystem::path marker = data_dir / RESET_MAIN_MARKER;
  // Only the marker's existence matters, so it stays empty, and one left by an earlier attempt is
  // simply reused.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    return fail(fmt::format("写重置 journal 失败 {}:{}", marker.string(),
                            files::system_error_text(err)));
  }
  int synced = ::fsync(fd);
  // Saved before close(), which could overwrite errno; it is read only when fsync failed.
  int err = errno;
  ::close(fd);
  if (synced != 0) return fail(fmt::format("journal fsync 失败:{}", files::system_error_text(err)));
  // Without its directory entry on disk, a crash after the deletions below
  // could lose the marker and with it the rest of the reset.
  if (auto dir_error = files::sync_path(data_dir)) {
    return fail(fmt::format("journal fsync 失败:{}", *dir_error));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> reset_main_files(const std::filesystem::path& data_dir,
                                               const Observer& after) {
  QV_TRY(write_marker(data_dir));
  report(after, Step::MarkerWritten);
  return complete_main_reset(data_dir, after);
}

Result<std::filesystem::path> complete_main_reset(const std::filesystem::path& data_dir,
                                                  const Observer& after) {
  std::filesystem::path main_db = data_dir / MAIN_DB_FILE;
  // The companions must go as well: a leftover "-wal" would bear the very name SQLite looks for
  // beside the fresh database.
  for (const std::filesystem::path& file :
       {main_db, with_suffix(main_db, WAL_SUFFIX), with_suffix(main_db, SHM_SUFFIX)}) {
    if (auto error = files::remove_if_present(file)) {
      return fail(fmt::format("删旧主库失败 {}:{}", file.string(), *error));
    }
  }
  (void)files::remove_if_present(data_dir / creating_file(MAIN_SPACE_ID));
  report(after, Step::OldFilesDeleted);

  QV_ASSIGN(std::filesystem::path fresh, create_main_db(data_dir));
  report(after, Step::NewDbPublished);

  // A failure here is returned although the new database is in place. If the marker is still
  // there, the next start deletes that database and builds another.
  if (::unlink((data_dir / RESET_MAIN_MARKER).c_str()) != 0) {
    int err = errno;
    return fail(fmt::format("清重置 journal 失败:{}", files::system_error_text(err)));
  }
  // The marker must not come back after a crash: it would reset again the
  // database that is in use by then.
  files::sync_dir_best_effort(data_dir);
  return fresh;
}

}  // namespace reset_steps

Result<std::filesystem::path> reset_main_files(const std::filesystem::path& data_dir) {
  // The null pointer becomes an empty std::function, which report() skips.
  return reset_steps::reset_main_files(data_dir, nullptr);
}

Result<std::filesystem::path> complete_main_reset(const std::filesystem::path& data_dir) {
  return reset_steps::complete_main_reset(data_dir, nullptr);
}

Result<bool> resume_main_reset(const std::filesystem::path& data_dir) {
  // The marker alone decides; whether a main database exists is not looked at.
  if (!files::exists(data_dir / RESET_MAIN_MARKER)) return false;
  QV_TRY(complete_main_reset(data_dir));
  return true;
}

Status reset_space_files(const std::filesystem::path& data_dir, std::string_view space_id) {
  // "main" would fail the id check below as well; testing it first gives a message that names the
  // right function.
  if (space_id == MAIN_SPACE_ID) return fail("main 空间走 reset_main_files(原地重建空库,不可摘除)");
  // The check also keeps path separators out of the file name built from the id: "../x" is
  // refused.
  if (!is_ulid_name(space_id)) return fail(fmt::format("空间 id 形态不对:{}", space_id));

  std::filesystem::path db_path = data_dir / space_db_file(space_id);
  // No marker is written for these spaces. After a failure the call can be repeated, since files
  // already gone are passed over.
  if (auto error = files::remove_if_present(db_path)) {
    return fail(fmt::format("删空间库失败 {}:{}", db_path.string(), *error));
  }
  for (std::string_view suffix : {WAL_SUFFIX, SHM_SUFFIX}) {
    std::filesystem::path companion = with_suffix(db_path, suffix);
    if (auto error = files::remove_if_present(companion)) {
      return fail(fmt::format("删空间附属文件失败 {}:{}", companion.string(), *error));
    }
  }
  return {};
}

}  // namespace quorvel::spaces
