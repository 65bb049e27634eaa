#include "spaces/reset_space.h"

#include "db/open.h"
#include "spaces/identity.h"
#include "spaces/reset.h"
#include "spaces/space_files.h"

namespace quorvel::app_lib::spaces {
namespace {

// The file step: the main database rebuilt empty, any other space's files
// deleted.
Status reset_files(const std::filesystem::path& data_dir, const std::string& space_id,
                   const quorvel::spaces::reset_steps::Observer& after) {
  if (space_id != quorvel::spaces::MAIN_SPACE_ID) return quorvel::spaces::reset_space_files(data_dir, space_id);
  QV_TRY(quorvel::spaces::reset_steps::reset_main_files(data_dir, after));
  return {};
}

}  // namespace

Status reset_space(App& app, Spaces& spaces, const std::filesystem::path& data_dir, const std::string& space_id,
                   const quorvel::spaces::reset_steps::Observer& after) {
  QV_ASSIGN(sync::supervisor::ResetStart start, spaces.supervisor->begin_reset(space_id, spaces.reset_timing));
  // The space's last connection: closed before its files go.
  start.conn.reset();
  if (Status files = reset_files(data_dir, space_id, after); !files.ok()) {
    return fail("重置文件步失败(空间已封锁,重启应用后自动恢复):" + files.error().message);
  }
  spaces.supervisor->finish_reset(std::move(start.token));
  if (space_id != quorvel::spaces::MAIN_SPACE_ID) return {};

  const std::filesystem::path path = data_dir / std::string(quorvel::spaces::MAIN_DB_FILE);
  auto opened = db::open(path.string());
  if (!opened.ok()) return fail("重开新主库失败:" + opened.error().message);
  auto clock = clock::Clock::load(*opened);
  if (!clock.ok()) return fail("新主库时钟失败:" + clock.error().message);
  // The activation checks that the connection is on the file just opened.
  QV_ASSIGN(auto identity, quorvel::spaces::read_identity(space_id, path, *opened, *clock));
  QV_TRY(activate_space(app, spaces, space_id, path, std::move(opened).value(), std::move(clock).value(),
                        std::nullopt, identity.file_key));
  return {};
}

}  // namespace quorvel::app_lib::spaces
