/*
 * Prepares one directory and makes it the place where SQLite writes temporary files. The steps
 * check, create, restrict and empty it before anything is published, so a failure returns with
 * SQLite's setting and the remembered path unchanged. The path is then held twice: as SQLite's
 * global C string, and in a function-local static that the getter copies.
 */
#include "db/private_temp_dir.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace quorvel::db {

namespace {

std::filesystem::path& in_effect() {
  static std::filesystem::path dir;
  return dir;
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<std::filesystem::path> use_private_temp_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dir, ec))) {
    return fail(fmt::format("SQLite 临时目录是符号链接,拒用:{}", dir.string()));
  }
  // EEXIST passes so that a restart can reuse the directory; mkdir leaves an existing one's bits
  // alone, hence the chmod.
  if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    return fail(fmt::format("建 SQLite 临时目录失败 {}:{}", dir.string(), os_text(errno)));
  }
  if (::chmod(dir.c_str(), S_IRWXU) != 0) {
    return fail(fmt::format("收紧 SQLite 临时目录权限失败 {}:{}", dir.string(), os_text(errno)));
  }
  // Left by a stopped process: plaintext nobody owns any more.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which carries the state of the iteration.
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    if (gone) {
      return fail(fmt::format("清空 SQLite 临时目录失败 {}:{}", it->path().string(), gone.message()));
    }
  }
  if (ec) return fail(fmt::format("读 SQLite 临时目录失败 {}:{}", dir.string(), ec.message()));
  // SQLite frees the previous value with sqlite3_free, so the text must come
  // from its allocator.
  char* text = sqlite3_mprintf("%s", dir.c_str());
  if (text == nullptr) return fail("设置 SQLite 临时目录失败:内存不足");
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = text;
  in_effect() = dir;
  return dir;
}

std::filesystem::path private_temp_dir() { return in_effect(); }

}  // namespace quorvel::db
