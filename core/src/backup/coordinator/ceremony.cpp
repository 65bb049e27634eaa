/*
 * Takes backups from not set up to configured, and later changes their directory. begin_setup
 * checks a directory and keeps it with a fresh key in memory; confirm_setup compares the typed
 * code with that key and only then creates the settings file, so a key whose code was never typed
 * back is never stored. set_dir and settings work on the stored file. Both halves of the ceremony
 * hold the state mutex from start to end, so they can't interleave with each other or with
 * cancel_setup.
 */
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "backup/config/load.h"
#include "backup/config/save.h"
#include "backup/coordinator/backup_coordinator.h"
#include "backup/engine/backup_all.h"
#include "backup/file_io.h"
#include "sync/crypto/key_text.h"
#include "text/unicode.h"

namespace quorvel::backup::coordinator {
namespace {

BackupError settings_error(const config::ConfigError& error) {
  return BackupError::of(BackupError::Kind::Settings, config::display_text(error));
}

// Whether `inner` is `outer` or lies below it, both resolved as far as they
// exist (symbolic links and ".." included).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  std::error_code ec;
  std::filesystem::path a = std::filesystem::weakly_canonical(inner, ec);
  // When the file system can't resolve the path, a purely textual clean-up stands in, which
  // removes ".." but follows no links.
  if (ec) a = inner.lexically_normal();
  std::filesystem::path b = std::filesystem::weakly_canonical(outer, ec);
  if (ec) b = outer.lexically_normal();
  // Compares whole components, not characters: with outer "/u/cfg", inner "/u/cfg/b" uses up all
  // of outer and counts as within, while "/u/cfg2" differs at the last component and doesn't.
  auto [outer_end, inner_at] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  // A trailing separator leaves an empty last component.
  return outer_end == b.end() || (std::next(outer_end) == b.end() && outer_end->empty());
}

}  // namespace

OrError<std::filesystem::path, BackupError> validated_dir(std::string_view text, const BackupPaths& paths) {
  const std::string trimmed(text::trim(text));
  if (trimmed.empty()) return BackupError::of(BackupError::Kind::Target, "备份目录不能为空");
  const std::filesystem::path dir(trimmed);
  if (!dir.is_absolute()) {
    return BackupError::of(BackupError::Kind::Target, fmt::format("备份目录要给完整路径(现在是「{}」)", trimmed));
  }
  // In test mode the settings file and the default backup directory lie side by side, so this
  // check would refuse even the default directory.
  if (paths.data_dir) {
    const std::filesystem::path config_dir = paths.settings_file.parent_path();
    if (is_within(dir, config_dir)) {
      return BackupError::of(
          BackupError::Kind::Target,
          fmt::format("备份目录不能是配置目录({})或在它里面:备份钥就存在那里,不能和备份放在一起",
                      io::display_text(config_dir)));
    }
  }
  // Comes last because it may create the directory; text refused above leaves nothing on disk.
  if (auto prepared = engine::prepare_target(dir); !prepared) {
    return BackupError::of(BackupError::Kind::Target, prepared.error().display_text());
  }
  return dir;
}

OrError<std::string, BackupError> BackupCoordinator::begin_setup(const std::optional<std::string>& dir) {
  std::lock_guard<std::mutex> lock(state_.mutex);
  if (state_.inner.busy) return BackupError::busy(BackupError::Kind::BusyForBackup, *state_.inner.busy);
  auto loaded = config::load(paths_.settings_file);
  if (std::holds_alternative<config::BackupSettings>(loaded)) {
    return BackupError::of(BackupError::Kind::Settings,
                           "已经设置过备份了。换钥是另一件事(已有备份会解不开),v1 不提供");
  }
  // Setup goes on only when there is no settings file. One that exists but can't be used is
  // reported, since it may hold the key of existing backups.
  if (const auto& error = std::get<config::ConfigError>(loaded); error.kind != config::ConfigError::Kind::NotSetUp) {
    return settings_error(error);
  }

  std::filesystem::path chosen = paths_.default_dir;
  if (dir) {
    auto validated = validated_dir(*dir, paths_);
    if (!validated) return validated.error();
    chosen = *validated;
  } else if (auto prepared = engine::prepare_target(chosen); !prepared) {
    return BackupError::of(BackupError::Kind::Target, prepared.error().display_text());
  }

  auto key = config::random_key();
  if (!key) return settings_error(key.error());
  // Replaces any earlier pending ceremony, so a code shown before this call no longer matches.
  state_.inner.pending_setup = PendingSetup{chosen, *key};
  // The key's 256 bits at five bits a symbol need 52 symbols, the last one only partly used.
  return sync::crypto::crockford_encode32(key->bytes);
}

OrError<void, BackupError> BackupCoordinator::confirm_setup(std::string_view code) {
  std::lock_guard<std::mutex> lock(state_.mutex);
  if (!state_.inner.pending_setup) return BackupError::of(BackupError::Kind::NoPendingSetup);
  const PendingSetup& pending = *state_.inner.pending_setup;
  auto typed = sync::crypto::crockford_decode32(code);
  // Undecodable text and a well-formed but different code give the same error, and the ceremony
  // stays pending for another try.
  if (!typed || *typed != pending.key.bytes) return BackupError::of(BackupError::Kind::CodeMismatch);
  auto created = config::create(paths_.settings_file, pending.dir, pending.key);
  if (!created) return settings_error(created.error());
  // Must follow the successful write: `pending` refers into this optional, and a failed write
  // needs the key kept for a retry.
  state_.inner.pending_setup.reset();
  return {};
}

OrError<void, BackupError> BackupCoordinator::set_dir(std::string_view text) {
  // Checked before the lock is taken, so probing the directory doesn't hold up other callers. A
  // directory created here stays even if the call is then refused as busy.
  auto dir = validated_dir(text, paths_);
  if (!dir) return dir.error();
  std::lock_guard<std::mutex> lock(state_.mutex);
  if (state_.inner.busy) return BackupError::busy(BackupError::Kind::BusyForBackup, *state_.inner.busy);
  if (auto stored = config::set_dir(paths_.settings_file, *dir); !stored) return settings_error(stored.error());
  return {};
}

OrError<config::BackupSettings, BackupError> BackupCoordinator::settings() const {
  auto loaded = config::load(paths_.settings_file);
  if (auto* settings = std::get_if<config::BackupSettings>(&loaded)) return std::move(*settings);
  const auto& error = std::get<config::ConfigError>(loaded);
  // Given its own kind so that the user is told to set up backups rather than shown a file error.
  if (error.kind == config::ConfigError::Kind::NotSetUp) return BackupError::of(BackupError::Kind::NotSetUp);
  return settings_error(error);
}

}  // namespace quorvel::backup::coordinator
