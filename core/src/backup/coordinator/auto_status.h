// What the backup pane shows about automatic backups. The fields are those
// of the page's record, in its order. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/automatic/auto_file.h"

namespace quorvel::backup::coordinator {

// A file that rotation released or will try again: its full path as text,
// and the reason shown with it.
struct AutoNote {
  std::string path;
  std::string why;

  friend bool operator==(const AutoNote&, const AutoNote&) = default;
};

struct AutoStatus {
  bool enabled = false;
  std::uint32_t every_minutes = automatic::DEFAULT_EVERY_MINUTES;
  std::uint32_t keep = automatic::DEFAULT_KEEP;
  std::optional<std::string> last_success_at;  // RFC 3339
  std::optional<std::string> last_result;
  // Why the automatic-backup state could not be read; the other fields then
  // hold the defaults (automatic backups are stopped).
  std::optional<std::string> problem;
  // An automatic run whose result could not be saved; shown once.
  std::optional<std::string> pending_notice;
  // Files given back to the user that still exist.
  std::vector<AutoNote> released;
  // Files the last rotation keeps for another attempt.
  std::vector<AutoNote> retry;

  friend bool operator==(const AutoStatus&, const AutoStatus&) = default;
};

}  // namespace quorvel::backup::coordinator
