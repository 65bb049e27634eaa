#include "sync/transport/boot/boot_jobs.h"

#include <mutex>
#include <system_error>

#include <sqlite3.h>

#include "sync/boot/make_snapshot.h"

namespace quorvel::sync::transport {

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void OwnedFile::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

MadeSnapshot make_snapshot_job(const std::filesystem::path& space_db, const std::filesystem::path& dir) {
  MadeSnapshot result;
  result.made = boot::make_snapshot(space_db, dir);
  if (result.made) result.file = OwnedFile(result.made->path);
  return result;
}

namespace {

// SQLite asks every 1,000 virtual machine steps: a stop asked between two
// statements still interrupts the next one, which sqlite3_interrupt alone
// would not once no statement runs.
int stop_asked(void* cancel) { return static_cast<ImportCancel*>(cancel)->stop.load() ? 1 : 0; }

bool is_disk_full(const Error& error) {
  if ((error.sqlite_code & 0xff) == SQLITE_FULL) return true;
  // The import words some database failures in its own sentence around
  // SQLite's message, which then no longer carries the code.
  return error.message.find(sqlite3_errstr(SQLITE_FULL)) != std::string::npos;
}

}  // namespace

ImportedSnapshot import_job(const spaces::SharedConnection& db, const spaces::SharedClock& clock,
                            OwnedFile received, const std::shared_ptr<ImportCancel>& cancel) {
  ImportedSnapshot result;
  {
    std::lock_guard db_lock(db->mutex);
    std::lock_guard clock_lock(clock->mutex);
    sqlite3* raw = db->value.raw();
    sqlite3_progress_handler(raw, 1000, stop_asked, cancel.get());
    if (cancel->stop) {
      result.imported = fail("初始同步的导入被中止(运行时正在退出)");
    } else {
      result.imported = boot::import_snapshot(db->value, clock->value, received.path());
    }
    sqlite3_progress_handler(raw, 0, nullptr, nullptr);
  }
  if (!result.imported) result.disk_full = is_disk_full(result.imported.error());
  received.remove();
  return result;
}

}  // namespace quorvel::sync::transport
