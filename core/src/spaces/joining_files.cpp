/*
 * Deletes staging databases by name: one slot's database with its companions, or every directory
 * entry that carries the joining prefix. Both routes collect removal failures in a list instead of
 * stopping at the first, and one helper turns that list into the final status. The two sweeps
 * differ only in the visitor they pass to the shared loop, so the test hook runs the same removal
 * and reporting code as the start-up sweep.
 */
#include "spaces/joining_files.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "spaces/file_ops.h"
#include "spaces/space_files.h"
#include "text/unicode.h"

namespace quorvel::spaces {
namespace {

// Removes one name, recording "<path>:<system error>" on failure.
void remove_recording(const std::filesystem::path& path, std::vector<std::string>& failures) {
  if (auto error = files::remove_if_present(path)) {
    failures.push_back(fmt::format("{}:{}", path.string(), *error));
  }
}

Status removal_outcome(const std::vector<std::string>& failures) {
  if (failures.empty()) return {};
  return fail(fmt::format("加入空间的暂存库删除失败(含账户密钥材料,不可残留):{}",
                          fmt::join(failures, ";")));
}

// Removes each ".joining-…" name as the visit hands it over; see the
// header for the order in which failures are reported.
Status sweep_joining_names(const std::filesystem::path& data_dir,
                           const std::function<files::DirVisit(const files::NameVisitor&)>& visit_dir) {
  std::vector<std::string> failures;
  files::DirVisit visit = visit_dir([&](std::string_view name) {
    // The prefix alone decides, so ".joining-X.sqlite3-wal" matches as well as the database
    // itself. A name that is not valid UTF-8 is passed over.
    if (text::is_valid_utf8(name) && name.starts_with(JOINING_PREFIX)) {
      remove_recording(data_dir / name, failures);
    }
  });
  if (visit.open_error) {
    return fail(fmt::format("读空间目录失败 {}:{}", data_dir.string(), *visit.open_error));
  }
  if (!failures.empty()) return removal_outcome(failures);
  // Reached only when no removal failed, so a read error reported here hides no removal failure.
  if (visit.entry_error) return fail(fmt::format("读空间目录项失败:{}", *visit.entry_error));
  return {};
}

}  // namespace

Status remove_joining_files(const std::filesystem::path& staging_path) {
  std::vector<std::string> failures;
  remove_recording(staging_path, failures);
  // For "x.sqlite3" these are "x.sqlite3-journal", "x.sqlite3-wal" and "x.sqlite3-shm".
  for (std::string_view suffix : {JOURNAL_SUFFIX, WAL_SUFFIX, SHM_SUFFIX}) {
    remove_recording(with_suffix(staging_path, suffix), failures);
  }
  return removal_outcome(failures);
}

Status sweep_stale_joining(const std::filesystem::path& data_dir) {
  return sweep_joining_names(data_dir, [&](const files::NameVisitor& visit) {
    return files::visit_dir(data_dir, visit);
  });
}

Status sweep_stale_joining_failing_after_for_testing(const std::filesystem::path& data_dir,
                                                     size_t readable, int errnum) {
  return sweep_joining_names(data_dir, [&](const files::NameVisitor& visit) {
    return files::visit_dir_failing_after_for_testing(data_dir, readable, errnum, visit);
  });
}

}  // namespace quorvel::spaces
