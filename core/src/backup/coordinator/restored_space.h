// The answer of a restore on the coordinator: the new space as the shell
// integrates it and shows it. Plain value; safe to pass between threads.
#pragma once

#include <optional>
#include <string>

#include "backup/restore/restore_failure.h"

namespace quorvel::backup::coordinator {

struct RestoredSpace {
  std::string space_id;  // a fresh ULID
  std::string path;      // display form of "<ULID>.sqlite3" in the data directory
  std::string created_at;
  std::string device_id;  // the new device id the restored database carries
  std::optional<std::string> source_space_name;
  // Published, but the staging name could not be removed: that failure's text.
  std::optional<std::string> staging_leftover;

  friend bool operator==(const RestoredSpace&, const RestoredSpace&) = default;
};

// What the user reads of a failed restore: a wrong code has its own
// sentence, every other failure its message.
std::string restore_message(const restore::RestoreFailure& failure);

}  // namespace quorvel::backup::coordinator
