/*
 * Restores one backup file as a new space, using the code the user typed instead of any stored
 * key. The call first becomes the one running job, then checks the block, the mode and both texts,
 * and only then starts the restore. When a failure leaves plaintext behind, it sets the block that
 * refuses later backups and restores.
 */
#include <fmt/format.h>

#include "backup/coordinator/admission.h"
#include "backup/coordinator/backup_coordinator.h"
#include "backup/engine/batch_result.h"
#include "backup/file_io.h"
#include "backup/restore/restore.h"
#include "sync/crypto/key_text.h"
#include "text/unicode.h"

namespace quorvel::backup::coordinator {

std::string restore_message(const restore::RestoreFailure& failure) {
  // Decryption can't tell a miscopied code from a wrongly chosen file, so the sentence offers both
  // causes.
  if (failure.kind == restore::RestoreFailure::Kind::WrongKey) {
    return "这份备份不是你输入的这个备份码的:码抄错了,或者选错了文件";
  }
  return failure.message;
}

OrError<RestoredSpace, BackupError> BackupCoordinator::restore_backup(std::string_view file_text,
                                                                      std::string_view code_text) {
  // The result stays in scope until the function returns, so the admission covers the whole
  // restore, including the update of `blocked`.
  auto admitted = admit(state_, JobKind::Restore);
  if (const auto* running = std::get_if<JobKind>(&admitted)) {
    return BackupError::busy(BackupError::Kind::BusyForRestore, *running);
  }
  {
    // Read after admission, when no other job can be running that might still set the block.
    std::lock_guard<std::mutex> lock(state_.mutex);
    if (state_.inner.blocked) return BackupError::of(BackupError::Kind::Blocked, *state_.inner.blocked);
  }
  if (!paths_.data_dir) return BackupError::of(BackupError::Kind::Target, "测试模式(VD_DB_PATH)不恢复空间");
  const std::string_view file = text::trim(file_text);
  if (file.empty()) return BackupError::of(BackupError::Kind::Target, "要恢复哪一份?先选一个 .qvbak 文件");
  // Catches only codes that are malformed; a well-formed code of another backup passes here and
  // comes back from the restore as WrongKey.
  auto decoded = sync::crypto::crockford_decode32(text::trim(code_text));
  if (!decoded) {
    return BackupError::of(BackupError::Kind::RestoreFailed,
                           fmt::format("备份码不对(抄漏了一位?):{}", sync::crypto::display_text(decoded.error())));
  }
  BackupKey key;
  key.bytes = *decoded;
  auto restored = restore_observer_
                      ? restore::restore(std::filesystem::path(std::string(file)), key, paths_.staging_dir,
                                         *paths_.data_dir, restore_observer_)
                      : restore::restore(std::filesystem::path(std::string(file)), key, paths_.staging_dir,
                                         *paths_.data_dir);
  if (!restored) {
    const restore::RestoreFailure& failure = restored.error();
    if (failure.leftover) {
      // Borrows the batch engine's fatal error for its wording, so the block reads the same
      // whether a backup or a restore left the plaintext.
      const engine::BatchFatal fatal{engine::BatchFatal::Kind::PlaintextUndeletable, *failure.leftover};
      std::lock_guard<std::mutex> lock(state_.mutex);
      state_.inner.blocked = fatal.display_text();
    }
    return BackupError::of(BackupError::Kind::RestoreFailed, restore_message(failure));
  }
  // A staging leftover after a successful restore is passed to the caller in the result and
  // doesn't set the block.
  return RestoredSpace{restored->space_id,         io::display_text(restored->path), restored->created_at,
                       restored->device_id,        restored->source_space_name,      restored->staging_leftover};
}

}  // namespace quorvel::backup::coordinator
