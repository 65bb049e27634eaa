/*
 * Lists the data directory once and judges each entry by its name: staging entries are removed
 * outright, SQLite companion files only after a look at their database.
 */
#include "spaces/sweep.h"

#include "spaces/file_ops.h"
#include "spaces/space_files.h"
#include "text/unicode.h"

namespace quorvel::spaces {

void sweep_stale_creating(const std::filesystem::path& data_dir) {
  files::DirListing listing = files::list_dir(data_dir);
  for (const std::string& name : listing.names) {
    if (name.size() < 4 || !text::is_valid_utf8(name)) continue;
    std::string_view view = name;
    std::filesystem::path path = data_dir / name;
    if (view.starts_with(CREATING_PREFIX)) {
      (void)files::remove_if_present(path);
      continue;
    }
    if (view.ends_with(WAL_SUFFIX) || view.ends_with(SHM_SUFFIX)) {
      // Both suffixes are four bytes long, so "a.sqlite3-wal" gives "a.sqlite3".
      std::string_view database = view.substr(0, view.size() - 4);
      if (files::certainly_absent(data_dir / database)) (void)files::remove_if_present(path);
    }
  }
}

}  // namespace quorvel::spaces
