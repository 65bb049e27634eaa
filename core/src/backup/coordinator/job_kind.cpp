/*
 * Maps each job kind to its fixed page key; a value outside the enum gives "backup".
 */
#include "backup/coordinator/job_kind.h"

namespace quorvel::backup::coordinator {

std::string_view job_kind_key(JobKind kind) {
  switch (kind) {
    case JobKind::Backup: return "backup";
    case JobKind::Sweep: return "cleanup";
    case JobKind::Restore: return "restore";
  }
  return "backup";
}

}  // namespace quorvel::backup::coordinator
