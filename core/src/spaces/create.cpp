/*
 * Builds a new database under a temporary name and gives it its final name only once it is
 * complete. Both public creators go through stage_and_publish and differ in the id, the final name
 * and the init step they pass. The staging file is created, remembered by its native key, filled
 * and closed, checked against that key, linked, and then loses its temporary name. A guard object
 * covers the early returns after the key is known.
 */
#include "spaces/create.h"

#include <fmt/format.h>

#include "clock/ulid.h"
#include "db/migrations.h"
#include "spaces/file_ops.h"
#include "spaces/native_file_key.h"
#include "spaces/space_files.h"
#include "spaces/space_name.h"
#include "spaces/staging_db.h"
#include "text/unicode.h"

namespace quorvel::spaces {
namespace {

// The staging file from its exclusive creation on: removed on every way out
// that does not publish it, but only while the name still reaches the file
// created here.
class StagingFile {
 public:
  StagingFile(std::filesystem::path path, NativeFileKey key)
      : path_(std::move(path)), key_(key) {}
  // A copy would be a second owner that tries to remove the same name.
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() { discard(); }

  const std::filesystem::path& path() const { return path_; }

  // Whether the name still reaches the file created here.
  Status check_ours() const {
    QV_ASSIGN(NativeFileKey now, native_file_key(path_));
    if (now != key_) return fail(fmt::format("空间暂存库在建库途中被替换({})", path_.string()));
    return {};
  }

  // Removes the name; a failure is ignored: the start-up sweep removes
  // leftovers.
  void discard() {
    if (done_) return;
    // Set before the attempt, so the destructor does not try again after an explicit discard, even
    // when the removal failed.
    done_ = true;
    if (check_ours()) (void)files::remove_if_present(path_);
  }

 private:
  std::filesystem::path path_;
  NativeFileKey key_;
  bool done_ = false;
};

// Builds the database inside the created staging file and closes it again.
Status build(const std::filesystem::path& path, const StagingInit& init) {
  auto opened = staging::open(path);
  if (!opened) return fail(fmt::format("建空间库失败:{}", opened.error().message));
  db::Connection conn = std::move(opened).value();
  QV_TRY(staging::configure(conn));
  if (Status migrated = db::run_migrations(conn, db::ALL_MIGRATIONS); !migrated) {
    return fail(fmt::format("建空间库迁移失败:{}", migrated.error().message));
  }
  // The order matters to init: it receives a migrated schema and a clock loaded from the same
  // connection.
  QV_ASSIGN(clock::Clock clock, clock::Clock::load(conn));
  QV_TRY(init(conn, clock));
  // Closing explicitly turns a failed close into an error, which stops the file from being
  // published.
  if (Status closed = conn.close(); !closed) {
    return fail(fmt::format("关空间暂存库失败:{}", closed.error().message));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> stage_and_publish(const std::filesystem::path& data_dir,
                                                std::string_view space_id,
                                                std::string_view final_name,
                                                const StagingInit& init) {
  std::filesystem::path final_path = data_dir / final_name;
  std::filesystem::path staging_path = data_dir / creating_file(space_id);

  // Gives an early, clear message before any work is done. A name that appears after this check is
  // still refused by the hard link below.
  if (files::exists(final_path)) {
    return fail(fmt::format("空间库文件已存在 {}(撞名?)", final_path.string()));
  }
  if (auto error = files::create_exclusive(staging_path, files::PRIVATE_FILE_MODE)) {
    return fail(fmt::format("创建空间暂存库失败 {}:{}", staging_path.string(), *error));
  }
  // Taken before the database is opened by path, so later checks compare against the file just
  // created. The guard needs this key, so until it exists the name is removed by hand.
  auto created_key = native_file_key(staging_path);
  if (!created_key) {
    (void)files::remove_if_present(staging_path);
    return created_key.error();
  }
  StagingFile staging(staging_path, *created_key);

  QV_TRY(build(staging_path, init));

  // The build reached the file by name, so the name is checked once more before it is linked.
  QV_TRY(staging.check_ours());
  // A link fails when the target exists, where a rename would silently replace it.
  if (auto error = files::hard_link(staging_path, final_path)) {
    return fail(fmt::format("空间库归位失败 {} → {}:{}", staging_path.string(), final_path.string(),
                            *error));
  }
  // Flushes the directory while both names exist; the file is already published, so neither this
  // step nor the discard can fail the call.
  files::sync_dir_best_effort(data_dir);
  staging.discard();
  return final_path;
}

Result<CreatedSpace> create_space(const std::filesystem::path& data_dir, std::string_view name) {
  // A name of blanks alone trims to nothing and is refused before any file is made.
  std::string trimmed(text::trim(name));
  if (trimmed.empty()) return fail("空间名不能为空");
  // One id serves both the staging name and the final name.
  std::string id = clock::new_ulid();
  QV_ASSIGN(std::filesystem::path path,
            stage_and_publish(data_dir, id, space_db_file(id),
                              [&](db::Connection& conn, clock::Clock& clock) {
                                return set_space_name(conn, clock, trimmed);
                              }));
  return CreatedSpace{std::move(id), std::move(path)};
}

Result<std::filesystem::path> create_main_db(const std::filesystem::path& data_dir) {
  return stage_and_publish(data_dir, MAIN_SPACE_ID, MAIN_DB_FILE,
                           [](db::Connection&, clock::Clock&) { return Status{}; });
}

}  // namespace quorvel::spaces
