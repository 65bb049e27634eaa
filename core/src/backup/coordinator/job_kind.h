// The kinds of job that can hold the backup coordinator, one at a time: a
// backup batch (manual or automatic, and the changes of the automatic-backup
// state), a sweep of the plaintext staging directory, or a restore.
#pragma once

#include <string_view>

namespace quorvel::backup::coordinator {

enum class JobKind { Backup, Sweep, Restore };

// The name the pages know the running job by: "backup", "cleanup" or
// "restore" (the "busy" key of the backup status).
std::string_view job_kind_key(JobKind kind);

}  // namespace quorvel::backup::coordinator
