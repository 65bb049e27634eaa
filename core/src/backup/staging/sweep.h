// The sweep of the plaintext staging directory ".backup-staging": the one
// place where unencrypted copies of space databases exist while a backup or
// a restore runs. The sweep deletes the plaintext files it recognises by
// name ("<ULID>.sqlite3" and its "-journal", "-wal", "-shm" companions, as
// regular files) and reports everything else; it never follows a symbolic
// link and never deletes what it does not recognise.
//
// No locks and no state. The coordinator admits one job at a time, so a
// sweep never runs beside the backup whose snapshot it would delete.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

#include "backup/staging/cleanliness.h"
#include "base/result.h"

namespace quorvel::backup::staging {

// The staging directory's name in the data directory.
inline constexpr std::string_view STAGING_DIR_NAME = ".backup-staging";

// Succeeds when the path itself (not followed through a symbolic link) is a
// directory. Fails with "看不到备份暂存目录 …" when its metadata can't be
// read, or with the "不是一个真实目录" sentence for a link or anything else.
Status ensure_real_dir(const std::filesystem::path& dir);

// Cleans the staging directory. A directory that does not exist is Clean.
// Every recognised plaintext file is deleted; an entry that can't be deleted
// or read is listed as undeletable, an entry that is not ours as
// unrecognised. Clean exactly when both lists are empty, however many files
// were removed. An entry that can't be read does not end the sweep: the
// entries after it are swept (base/dir_walk.h). Never fails as a whole.
Cleanliness sweep(const std::filesystem::path& dir);

// The same sweep where the directory reads for which `fails(read)` holds
// fail with `errnum` (base/dir_walk.h numbers the reads).
Cleanliness sweep_failing_reads_for_testing(const std::filesystem::path& dir, const std::function<bool(size_t)>& fails,
                                            int errnum);

}  // namespace quorvel::backup::staging
