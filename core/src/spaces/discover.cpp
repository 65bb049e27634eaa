/*
 * Lists the spaces by file name, without opening a database. The main space is put in
 * unconditionally, then the directory's names are filtered, sorted by id and appended. The
 * optional limit is applied to the finished list, so its message can name every space found.
 */
#include "spaces/discover.h"

#include <algorithm>

#include <fmt/format.h>

#include "spaces/file_ops.h"
#include "spaces/space_files.h"
#include "text/unicode.h"

namespace quorvel::spaces {
namespace {

// The id of a space file name, or nothing for any other entry.
std::optional<std::string> space_id_of(std::string_view name) {
  // The suffix test also keeps the subtraction below from wrapping round on short names.
  if (!text::is_valid_utf8(name) || !name.ends_with(DB_SUFFIX)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - DB_SUFFIX.size());
  // Staging files share the suffix, but their stem ".creating-<id>" is no ULID. The same test
  // drops "notebook.sqlite3", so the main database is not listed twice.
  if (!is_ulid_name(stem)) return std::nullopt;
  return std::string(stem);
}

}  // namespace

Result<std::vector<DiscoveredSpace>> discover(const std::filesystem::path& main_db,
                                              const std::optional<std::filesystem::path>& data_dir,
                                              std::optional<size_t> max_spaces) {
  std::vector<DiscoveredSpace> found{{std::string(MAIN_SPACE_ID), main_db}};

  if (data_dir) {
    files::DirListing listing = files::list_dir(*data_dir);
    if (listing.open_error) {
      return fail(fmt::format("读空间目录失败 {}:{}", data_dir->string(), *listing.open_error));
    }
    // A partial listing is refused, since a space could otherwise go missing unnoticed.
    if (listing.entry_error) return fail(fmt::format("读空间目录项失败:{}", *listing.entry_error));

    std::vector<DiscoveredSpace> others;
    for (const std::string& name : listing.names) {
      if (auto id = space_id_of(name)) others.push_back({*id, *data_dir / name});
    }
    // The system returns directory entries in no promised order.
    std::sort(others.begin(), others.end(),
              [](const DiscoveredSpace& a, const DiscoveredSpace& b) { return a.id < b.id; });
    found.insert(found.end(), others.begin(), others.end());
  }

  // With a limit of 1, the main space plus one other makes 2 and is refused.
  if (max_spaces && found.size() > *max_spaces) {
    std::string ids;
    for (const DiscoveredSpace& space : found) {
      if (!ids.empty()) ids += ", ";
      ids += space.id;
    }
    return fail(fmt::format(
        "发现 {} 个空间库,超过本版本上限 {}:{}。多出的库文件不是本版本创建的——"
        "请把多余的 <ULID>.sqlite3 移出数据目录再启动",
        found.size(), *max_spaces, ids));
  }
  return found;
}

}  // namespace quorvel::spaces
