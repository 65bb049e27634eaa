// Removing what every device derives for itself from a standalone copy of a
// space database before the copy leaves the device: the thumbnails (rows of
// item_image_thumb; the table stays, empty). Used on initial-sync snapshots
// and on the plaintext snapshots of the backup engine.
//
// Works on a connection of its own to a file no other connection uses; safe
// from any thread. SQLite's temporary files go where
// db::use_private_temp_dir pointed them.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quorvel::sync::boot {

// Deletes the thumbnails with secure_delete on, so that neither the pages
// that keep rows nor the pages freed hold a byte of them. The file must be a
// compacted copy (VACUUM INTO), whose free pages hold nothing, and exist; it
// keeps its journal mode in its header and its permission bits. Runs with
// journal_mode=OFF and synchronous=OFF: the copy is private and thrown away
// on any failure. Gives "打开快照剥派生数据失败:…" or "剥快照里的派生数据失
// 败:…" with SQLite's text.
Status strip_derived_from_snapshot(const std::filesystem::path& path);

}  // namespace quorvel::sync::boot
