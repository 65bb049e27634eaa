#include "sync/boot/strip_derived.h"

#include <fmt/format.h>

#include "db/sqlite.h"

namespace quorvel::sync::boot {

Status strip_derived_from_snapshot(const std::filesystem::path& path) {
  // Without SQLITE_OPEN_CREATE: a missing file is an error here, never a new
  // empty database made with the umask's bits.
  auto conn = db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn.ok()) return fail(fmt::format("打开快照剥派生数据失败:{}", conn.error().message));
  if (Status stripped = conn->exec("DELETE FROM item_image_thumb; VACUUM;"); !stripped.ok()) {
    return fail(fmt::format("剥快照里的派生数据失败:{}", stripped.error().message));
  }
  if (Status closed = conn->close(); !closed.ok()) {
    return fail(fmt::format("剥快照里的派生数据失败:{}", closed.error().message));
  }
  return {};
}

}  // namespace quorvel::sync::boot
