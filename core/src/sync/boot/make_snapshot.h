// Making the snapshot that a serving device streams to a device joining the
// space: a transaction-consistent copy of the space database, certified by
// the strict battery, without the serving device's keys and without derived
// data, measured and hashed.
//
// The copy is taken through a connection of its own to the space file that
// only reads: in WAL mode a reader never blocks the space's writer, so local
// writes go on while the snapshot is made, and the battery certifies the
// copy itself, exactly the bytes that will be served. The caller holds no
// lock of the space for the call. Safe from any thread.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "sync/boot/snapshot_file.h"

namespace quorvel::sync::boot {

// Copies the space at `space_db` (a file in WAL mode) into a new
// "boot-snapshot-{ULID}.sqlite3" of `snapshot_dir`, created exclusively
// with the bits 0600 before SQLite fills it; the copy is in rollback-journal
// mode. Then, on the copy: the strict battery (refusal "本空间尚未通过纪元
// 认证,不能作为引导源(严格审计:…)——先在锚点执行压实/认证"), removal of
// "k_acc", "device_key" and "pending_device_key" from its sync_meta, the
// strip of derived data, and the size and SHA-256 of the result. The caller
// owns the file that comes back; on any failure no file is left.
Result<SnapshotFile> make_snapshot(const std::filesystem::path& space_db,
                                   const std::filesystem::path& snapshot_dir);

}  // namespace quorvel::sync::boot
