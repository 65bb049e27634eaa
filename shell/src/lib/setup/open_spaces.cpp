/*
 * Brings the data directory from whatever the last run left to a filled ManagedState. open_spaces
 * locates the files, takes the writer lease, prepares the private directories and clears or
 * finishes interrupted work before it discovers spaces. A first pass opens the spaces and collects
 * their identities; a second, once the vetoes over the whole set are known, activates those that
 * may load. A refused space ends in the registry's dead list or runs without sync. Other failures
 * mostly go to fatal or expectation; the code after them dereferences the result, so it relies on
 * neither returning.
 */
#include "setup/open_spaces.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "app_context.h"
#include "app_dirs.h"
#include "clock/clock.h"
#include "db/open.h"
#include "db/private_temp_dir.h"
#include "fatal.h"
#include "links/deep_links.h"
#include "notes/topics.h"
#include "backup/coordinator/backup_paths.h"
#include "backup/file_io.h"
#include "spaces/data_dir.h"
#include "spaces/discover.h"
#include "spaces/identity.h"
#include "spaces/joining_files.h"
#include "spaces/reset.h"
#include "spaces/space_files.h"
#include "spaces/space_name.h"
#include "spaces/sweep.h"
#include "sync/lan_net/listener.h"
#include "sync/transport/boot/boot_sweep.h"
#include "sync/transport/session/run.h"
#include "test_mode.h"

namespace quorvel::app_lib::setup {
namespace fs = std::filesystem;
namespace core_spaces = quorvel::spaces;

namespace {

struct Locations {
  fs::path main_db;
  fs::path lock_file;
  std::optional<fs::path> data_dir;  // none in test mode
};

Locations locate(const SetupPaths& paths) {
  // A test database brings its own lock path and leaves data_dir empty, which later skips the slot
  // sweeps and the config directory; the data directory is neither resolved nor made.
  if (paths.test_db) {
    return {*paths.test_db, core_spaces::test_writer_lock_path(*paths.test_db), std::nullopt};
  }
  auto data_dir = paths.data_dir();
  if (!data_dir.ok()) expectation("resolve app data dir", data_dir.error().message);
  if (auto made = core_spaces::ensure_data_dir(*data_dir); !made.ok()) {
    expectation("create app data dir", made.error().message);
  }
  return {*data_dir / std::string(core_spaces::MAIN_DB_FILE),
          core_spaces::writer_lock_path(*data_dir), *data_dir};
}

std::shared_ptr<backup::coordinator::BackupCoordinator> backup_service(const SetupPaths& paths,
                                                                       const Locations& where) {
  backup::coordinator::BackupPaths backup_paths = [&] {
    if (!where.data_dir) return backup::coordinator::BackupPaths::for_db(where.main_db);
    auto config_dir = paths.config_dir();
    if (!config_dir.ok()) expectation("resolve app config dir", config_dir.error().message);
    // The backup settings hold the backup key in the clear: the directory
    // is the owner's alone, also when an older version made it with the
    // umask's bits.
    if (auto made = core_spaces::ensure_data_dir(*config_dir); !made.ok()) {
      expectation("create app config dir", made.error().message);
    }
    return backup::coordinator::BackupPaths::production(*config_dir, *where.data_dir, where.main_db);
  }();
  auto coordinator = std::make_shared<backup::coordinator::BackupCoordinator>(
      std::move(backup_paths), std::string(APP_VERSION));
  // A failed sweep of backup leftovers is only a warning: the coordinator is returned and the
  // start goes on.
  if (auto swept = coordinator->sweep_on_start(); !swept.ok()) {
    std::cerr << "WARN " << swept.error().message << std::endl;
  }
  return coordinator;
}

fs::path prepare_boot_dir(const fs::path& main_db) {
  // A bare "x.db" has no parent path, and ".boot" would then land in the working directory;
  // "./x.db" passes with the parent ".".
  if (!main_db.has_parent_path()) fatal("库文件必有父目录");
  fs::path boot_dir = main_db.parent_path() / ".boot";
  // Snapshot files hold a whole space: the directory is the owner's alone,
  // also when an older version made it with the umask's bits.
  if (auto made = core_spaces::ensure_data_dir(boot_dir); !made.ok()) {
    expectation("create boot dir", made.error().message);
  }
  sync::transport::BootSweep swept = sync::transport::sweep_stale_boot_files(boot_dir);
  if (!swept.is_clean()) std::cerr << "WARN " << swept.report() << std::endl;
  return boot_dir;
}

// Must run before discovery and before main is opened: an interrupted reset of main is completed
// here, and the spaces are then looked up in the settled directory. A failure in the joining sweep
// or in the reset ends the start.
void sweep_slots(const fs::path& data_dir) {
  if (auto swept = core_spaces::sweep_stale_joining(data_dir); !swept.ok()) {
    fatal(swept.error().message);
  }
  core_spaces::sweep_stale_creating(data_dir);
  auto resumed = core_spaces::resume_main_reset(data_dir);
  if (!resumed.ok()) fatal(fmt::format("main 空间重置续完失败:{}", resumed.error().message));
  if (*resumed) std::cerr << "INFO 上次 main 空间重置未完成,已续完(fresh 空库)" << std::endl;
}

// Owns one opened space between the two passes of open_spaces. Activation moves the connection and
// the clock out, after which only found and identity may still be read.
struct OpenedSpace {
  core_spaces::DiscoveredSpace found;
  db::Connection conn;
  clock::Clock clock;
  core_spaces::SpaceIdentity identity;
};

// SQLite opens a space's file as it finds it, and a named pipe there would
// keep the start waiting for ever on its first read: what stands at the
// name is looked at first, without opening it. Gives the refusal, or
// nothing for a regular file or none at all (a missing main database is
// made).
std::optional<std::string> not_a_space_file(const core_spaces::DiscoveredSpace& found) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes, and a dangling link counts as
  // a missing file through ENOENT. Any other error, such as a denied directory, is a refusal.
  if (::stat(found.path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fmt::format("{} 查不了:{}", backup::io::display_text(found.path), backup::io::error_text(errno));
  }
  const backup::io::FileKind kind = backup::io::kind_of(info.st_mode);
  if (kind == backup::io::FileKind::Regular) return std::nullopt;
  return fmt::format("{} 不是普通文件,而是{},没有打开它", backup::io::display_text(found.path),
                     backup::io::kind_name(kind));
}

// The order matters: the clock is loaded from the open connection, both heal steps need the two
// together, and the identity is read last, from the healed database. A failure here ends the start
// for whichever space it hits, unlike a refusal by not_a_space_file, which only main cannot
// survive.
OpenedSpace open_one(const core_spaces::DiscoveredSpace& found) {
  auto conn = db::open(found.path.string());
  if (!conn.ok()) fatal(fmt::format("打开空间 {} 库失败:{}", found.id, conn.error().message));
  auto clock = clock::Clock::load(*conn);
  if (!clock.ok()) expectation("init sync clock", clock.error().message);
  if (auto healed = core_spaces::heal_legacy_space_name(*conn, *clock); !healed.ok()) {
    fatal(fmt::format("空间 {} 存量名补发失败:{}", found.id, healed.error().message));
  }
  if (auto healed = notes::heal_legacy_topic_positions(*conn, *clock); !healed.ok()) {
    fatal(fmt::format("空间 {} 存量标签排序自愈失败:{}", found.id, healed.error().message));
  }
  auto identity = core_spaces::read_identity(found.id, found.path, *conn, *clock);
  if (!identity.ok()) fatal(fmt::format("读空间 {} 身份失败:{}", found.id, identity.error().message));
  return OpenedSpace{found, std::move(*conn), std::move(*clock), std::move(*identity)};
}

}  // namespace

SetupPaths paths_from_environment() {
  Result<std::vector<std::string>> roots = test_roots_pem();
  if (!roots) fatal(roots.error().message);
  // The two directory functions are handed over uncalled, so a test run never has to resolve them.
  return SetupPaths{.test_db = test_db_path(),
                    .test_roots_pem = std::move(*roots),
                    .data_dir = app_data_dir,
                    .config_dir = app_config_dir};
}

std::optional<std::string> first_deep_link(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (links::is_deep_link(arg)) return arg;
  }
  return std::nullopt;
}

OpenedSpaces open_spaces(App& app, const SetupPaths& paths, const std::vector<std::string>& args) {
  const Locations where = locate(paths);

  // Taken before the sweeps below, which remove or resume leftovers that a second running instance
  // could still be working on. locate has to come first because it makes the directory and names
  // the lock file.
  auto lease = core_spaces::WriterLease::acquire(where.lock_file);
  if (!lease.ok()) fatal(lease.error().message);
  // Before the first connection: SQLite's temporary files (a VACUUM's copy
  // of a space among them) stay beside the space databases.
  if (auto temp = db::use_private_temp_dir(where.main_db.parent_path() /
                                           std::string(db::kPrivateTempDirName));
      !temp.ok()) {
    fatal(temp.error().message);
  }

  auto backup = backup_service(paths, where);
  const fs::path boot_dir = prepare_boot_dir(where.main_db);
  if (where.data_dir) sweep_slots(*where.data_dir);

  auto discovered = core_spaces::discover(where.main_db, where.data_dir, std::nullopt);
  if (!discovered.ok()) fatal(fmt::format("空间发现失败:{}", discovered.error().message));

  std::vector<OpenedSpace> opened;
  std::vector<core_spaces::SpaceIdentity> identities;
  std::vector<spaces::DeadSpace> refused;
  for (const core_spaces::DiscoveredSpace& found : *discovered) {
    if (auto refusal = not_a_space_file(found)) {
      // The main space is the one the start cannot do without.
      if (found.id == "main") fatal(fmt::format("打开空间 main 库失败:{}", *refusal));
      std::cerr << "WARN 空间 " << found.id << " " << *refusal << std::endl;
      // The space is listed as dead with its reason and gets no identity, so it takes no part in
      // the vetoes.
      refused.push_back({found.id, fmt::format("{},此空间未装载;请把该文件移出数据目录", *refusal)});
      continue;
    }
    opened.push_back(open_one(found));
    // A copy, since the space keeps its own identity for the file key passed at activation.
    identities.push_back(opened.back().identity);
  }

  // Vetoes compare the spaces with one another, so every accepted space has to be open before the
  // first is activated.
  std::map<std::string, core_spaces::Veto> vetoes = core_spaces::identity_vetoes(identities);
  auto registry = std::make_shared<spaces::Spaces>();
  // Every space without veto runs its sync runtime: idle with the "off"
  // record while it has no account, else in session with its server.
  registry->supervisor = std::make_shared<sync::supervisor::SpaceSupervisor>(
      app.runtime.async.get_executor(), std::numeric_limits<size_t>::max(),
      sync::lan_net::make_lan_admission(app.runtime.async.get_executor(), sync::lan_net::ListenerOptions{}),
      sync::supervisor::RuntimeSetup{paths.runtime_body ? paths.runtime_body : sync::transport::run_body, {}, {},
                                     app.runtime.blocking.get_executor(), {}, paths.test_roots_pem});
  registry->data_dir = where.data_dir;
  registry->boot_dir = boot_dir;
  registry->extra_roots_pem = paths.test_roots_pem;
  // This assignment replaces the list, so it must come before the loop below appends the spaces
  // vetoed as the same file.
  registry->dead = std::move(refused);

  struct LiveSpace {
    // Points into `opened`, which must not grow from here on: a reallocation would leave the
    // pointer dangling.
    OpenedSpace* space;
    std::optional<std::string> veto;
  };
  std::vector<LiveSpace> live;
  for (OpenedSpace& space : opened) {
    auto veto = vetoes.find(space.found.id);
    // There are three outcomes: no veto loads the space fully, SameFile closes its connection and
    // lists it as dead, and any other veto still loads it for local use but hands the reason to
    // activation.
    if (veto == vetoes.end()) {
      live.push_back({&space, std::nullopt});
    } else if (veto->second.kind == core_spaces::Veto::SameFile) {
      (void)space.conn.close();
      registry->dead.push_back(
          {space.found.id, fmt::format("{},此空间未装载;请把该文件移出数据目录", veto->second.reason)});
    } else {
      live.push_back({&space, fmt::format("{};已停用此空间的同步(本地照常可用)", veto->second.reason)});
    }
  }

  OpenedSpaces result;
  for (LiveSpace& entry : live) {
    OpenedSpace& space = *entry.space;
    // Once one space has an item, the remaining ones are not queried: with an empty, a filled and
    // a third space, the second makes this false and the third is skipped. The query has to
    // precede activation, which moves the connection away.
    if (result.all_empty) {
      auto has_item = spaces::space_has_item(space.conn);
      if (!has_item.ok()) {
        fatal(fmt::format("查空间 {} 有无条目失败:{}", space.found.id, has_item.error().message));
      }
      result.all_empty = !*has_item;
    }
    auto activated = spaces::activate_space(app, *registry, space.found.id, space.found.path,
                                            std::move(space.conn), std::move(space.clock),
                                            std::move(entry.veto), space.identity.file_key);
    if (!activated.ok()) fatal(fmt::format("装配空间 runtime 失败:{}", activated.error().message));
  }

  // The lease moves into the state, so the lock outlasts this function. The registry is moved only
  // now because the activations above still use it.
  result.state = std::make_unique<ManagedState>(std::move(*lease), std::move(backup),
                                                std::move(registry));
  // Only stored here; announce_start_link later shows the notebook if the slot is filled. Without
  // a link among the arguments the slot is set to empty.
  result.state->pending_deep_link.set(first_deep_link(args));
  return result;
}

}  // namespace quorvel::app_lib::setup
