#include "spaces/joining_files.h"

#include <string>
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

}  // namespace

Status remove_joining_files(const std::filesystem::path& staging_path) {
  std::vector<std::string> failures;
  remove_recording(staging_path, failures);
  for (std::string_view suffix : {JOURNAL_SUFFIX, WAL_SUFFIX, SHM_SUFFIX}) {
    remove_recording(with_suffix(staging_path, suffix), failures);
  }
  return removal_outcome(failures);
}

Status sweep_stale_joining(const std::filesystem::path& data_dir) {
  files::DirListing listing = files::list_dir(data_dir);
  if (listing.open_error) {
    return fail(fmt::format("读空间目录失败 {}:{}", data_dir.string(), *listing.open_error));
  }
  if (listing.entry_error) return fail(fmt::format("读空间目录项失败:{}", *listing.entry_error));
  std::vector<std::string> failures;
  for (const std::string& name : listing.names) {
    if (text::is_valid_utf8(name) && std::string_view(name).starts_with(JOINING_PREFIX)) {
      remove_recording(data_dir / name, failures);
    }
  }
  return removal_outcome(failures);
}

}  // namespace quorvel::spaces
