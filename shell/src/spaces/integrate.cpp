/*
 * Takes a database file through opening, identity check and activation, then adapts the outcome to
 * two callers: a created space is undone on failure, a restored one is kept and explained.
 * open_and_adjudicate yields the connection, clock and file key, and integrate_space moves them on
 * into the activation, so the connection that was checked is the one that goes into service.
 * Errors travel as IntegrateError, whose kind matters only to the restore path, which picks its
 * advice from it.
 */
#include "spaces/integrate.h"

#include <fmt/format.h>

#include "app_context.h"
#include "db/open.h"
#include "spaces/identity.h"
#include "spaces/reset.h"

namespace quorvel::app_lib::spaces {
namespace {

IntegrateError failed(std::string text) { return IntegrateError{IntegrateError::Failed, std::move(text)}; }

}  // namespace

IntegrateResult<Adjudicated> open_and_adjudicate(const Spaces& spaces, const std::string& id,
                                                 const std::filesystem::path& db_path) {
  auto opened = db::open(db_path.string());
  if (!opened.ok()) return failed(fmt::format("打开新空间库失败:{}", opened.error().message));
  db::Connection conn = std::move(opened).value();
  // Every way out below drops `conn`, which closes it.
  auto loaded = clock::Clock::load(conn);
  if (!loaded.ok()) return failed(fmt::format("初始化空间时钟失败:{}", loaded.error().message));
  clock::Clock clock = std::move(loaded).value();
  auto live = live_identities(spaces);
  if (!live.ok()) return failed(live.error().message);
  auto identity = quorvel::spaces::read_identity(id, db_path, conn, clock);
  if (!identity.ok()) return failed(identity.error().message);
  // Taken before the identity is moved into the list below, because the activation still needs
  // this key afterwards.
  const quorvel::spaces::NativeFileKey file_key = identity->file_key;
  std::vector<quorvel::spaces::SpaceIdentity> all = std::move(live).value();
  all.push_back(std::move(identity).value());
  // The new space comes last, so it is the one vetoed by a collision.
  auto vetoes = quorvel::spaces::identity_vetoes(all);
  // Only a veto under the new id counts here. With A and B running and a new C that shares B's
  // account, the list is A, B, C, and C's entry supplies the reason.
  if (auto veto = vetoes.find(id); veto != vetoes.end()) {
    return IntegrateError{IntegrateError::Vetoed, veto->second.reason};
  }
  return Adjudicated{std::move(conn), std::move(clock), file_key};
}

IntegrateResult<std::shared_ptr<sync::supervisor::ActiveRuntime>> integrate_space(
    App& app, Spaces& spaces, const std::string& id, const std::filesystem::path& db_path) {
  auto adjudicated = open_and_adjudicate(spaces, id, db_path);
  if (auto* error = std::get_if<IntegrateError>(&adjudicated)) return std::move(*error);
  Adjudicated& space = std::get<Adjudicated>(adjudicated);
  // The key ties the activation to the file whose identity was checked, should the path lead to a
  // different one by now.
  auto runtime = activate_space(app, spaces, id, db_path, std::move(space.conn), std::move(space.clock),
                                std::nullopt, space.file_key);
  if (!runtime.ok()) return failed(runtime.error().message);
  return std::move(runtime).value();
}

Result<std::shared_ptr<sync::supervisor::ActiveRuntime>> integrate_created(
    App& app, Spaces& spaces, const quorvel::spaces::CreatedSpace& created) {
  auto integrated = integrate_space(app, spaces, created.id, created.path);
  if (auto* error = std::get_if<IntegrateError>(&integrated)) {
    // The connection is closed by now. A failed deletion is left to the
    // next start, which then finds an empty space.
    if (spaces.data_dir) (void)quorvel::spaces::reset_space_files(*spaces.data_dir, created.id);
    // The answer is the integration's error, whether or not the deletion worked.
    return fail(error->text);
  }
  return std::get<std::shared_ptr<sync::supervisor::ActiveRuntime>>(std::move(integrated));
}

RestoreIntegration integrate_restored(App& app, Spaces& spaces, const std::string& id,
                                      const std::filesystem::path& db_path,
                                      const std::optional<std::string>& staging_leftover) {
  RestoreIntegration outcome;
  if (staging_leftover) {
    outcome.warnings.push_back(fmt::format(
        "⚠ 空间已经恢复好了,只是暂存目录里那个名字没清掉:{}(库本体无损,下次启动会再清一次)", *staging_leftover));
  }
  auto integrated = integrate_space(app, spaces, id, db_path);
  if (const auto* error = std::get_if<IntegrateError>(&integrated)) {
    const std::string path = db_path.string();
    // A collision lies in the identity of the restored file, so the advice is to delete it and
    // restore again, which generates a new device identity. Other failures may pass by themselves,
    // so there a restart comes first.
    if (error->kind == IntegrateError::Vetoed) {
      outcome.warnings.push_back(fmt::format(
          "⚠ 恢复出来的库已经落在盘上({}),⛔ 没有覆盖任何东西 —— 但它的身份与已有空间撞上了,这一趟没装配进来:{}。"
          "出路:先删掉那个文件,再恢复一次(每一趟恢复都会重新生成一枚设备身份)",
          path, error->text));
    } else {
      outcome.warnings.push_back(fmt::format(
          "⚠ 恢复出来的库已经落在盘上({}),⛔ 没有覆盖任何东西 —— 但这一趟没装配进来:{}。"
          "先重启一次青札(启动时会重新装配一遍);若它仍然没出现在空间列表里,那就不是重启能修的,按上面那句原因处理那个文件",
          path, error->text));
    }
    return outcome;
  }
  outcome.integrated = true;
  // Doubled braces are fmt's escape for literal ones: the id "ab12" gives {"space":"ab12"}.
  const std::string payload = fmt::format(R"({{"space":"{}"}})", id);
  app.shell.send_event(NOTEBOOK_LABEL, "space-name-changed", payload);
  app.shell.send_event(CAPTURE_LABEL, "space-name-changed", payload);
  return outcome;
}

}  // namespace quorvel::app_lib::spaces
