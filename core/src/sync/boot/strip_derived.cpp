#include "sync/boot/strip_derived.h"

#include <fmt/format.h>

#include "db/sqlite.h"

namespace quorvel::sync::boot {

Status strip_derived_from_snapshot(const std::filesystem::path& path) {
  // Without SQLITE_OPEN_CREATE: a missing file is an error here, never a new
  // empty database made with the umask's bits.
  auto conn = db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn.ok()) return fail(fmt::format("打开快照剥派生数据失败:{}", conn.error().message));
  // The copy is private and thrown away on any failure, so it needs no
  // journal and no syncs of its own. The rows are overwritten with zeros
  // where they lay, and so is every page they free: no free page holds a
  // thumbnail. A rebuild (VACUUM) would prove the same at the cost of
  // rewriting the whole copy, twice over in rollback-journal mode, just
  // after VACUUM INTO wrote it compacted.
  if (Status stripped = conn->exec(
          "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA secure_delete = ON; "
          "DELETE FROM item_image_thumb;");
      !stripped.ok()) {
    return fail(fmt::format("剥快照里的派生数据失败:{}", stripped.error().message));
  }
  if (Status closed = conn->close(); !closed.ok()) {
    return fail(fmt::format("剥快照里的派生数据失败:{}", closed.error().message));
  }
  return {};
}

}  // namespace quorvel::sync::boot
