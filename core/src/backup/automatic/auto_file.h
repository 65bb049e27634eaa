// The automatic-backup state file ".backup-auto.json": whether automatic
// backups run, how often, how many copies of each space they keep, the
// ledger of the automatic backup files that rotation manages, and the notes
// about files that rotation gave back to the user or must try again. It
// holds no key, so it can be reset to its defaults at any time; a damaged
// file only stops automatic backups, never manual ones.
//
// On disk (format, never change it): one UTF-8 JSON object whose keys are
// written in the order of the fields below (LedgerEntry and Released
// likewise), pretty-printed with two-space indentation and no newline at the
// end. Every key of AutoFile may be missing and then takes its default;
// LedgerEntry and Released need all of theirs; an unknown key or a key given
// twice in one record makes the whole file unreadable. Saves go through a
// sibling ".backup-auto.json.tmp-<ULID>" (that prefix whatever the state
// file is called), created with the bits 0600 and renamed over the file.
//
// Plain values; safe to pass between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::backup::automatic {

inline constexpr std::string_view TEMP_PREFIX = ".backup-auto.json.tmp-";

inline constexpr std::uint32_t DEFAULT_EVERY_MINUTES = 1440;
inline constexpr std::uint32_t DEFAULT_KEEP = 3;
// Keeping a single copy would replace a space's whole history by the newest
// backup, which may be of a space whose data was just deleted.
inline constexpr std::uint32_t MIN_KEEP = 2;
inline constexpr size_t MAX_RELEASED = 50;

// One automatic backup file that rotation manages.
struct LedgerEntry {
  std::string file;  // a plain file name of its space's automatic naming form
  std::string dir;   // canonical path of the directory it was made in
  std::string salt;  // the file's 16-byte salt as 32 hexadecimal digits
  std::uint64_t seq = 0;  // unique within its space, below next_seq

  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// A file that rotation gave back to the user or keeps for another attempt.
struct Released {
  std::string file;  // a plain file name
  std::string dir;   // not blank
  std::string why;   // shown to the user

  friend bool operator==(const Released&, const Released&) = default;
};

struct AutoFile {
  bool enabled = false;
  std::uint32_t every_minutes = DEFAULT_EVERY_MINUTES;  // at least 1
  std::uint32_t keep = DEFAULT_KEEP;                    // at least MIN_KEEP
  std::uint64_t next_seq = 0;
  std::optional<std::string> last_success_at;  // RFC 3339, UTC
  std::optional<std::string> last_result;
  // Space id ("main" or a ULID) to its files, each ordered by seq. A space
  // id given twice in the file keeps the array given last.
  std::map<std::string, std::vector<LedgerEntry>> ledger;
  std::vector<Released> released;  // at most MAX_RELEASED
  std::vector<Released> last_retry;

  friend bool operator==(const AutoFile&, const AutoFile&) = default;
};

}  // namespace quorvel::backup::automatic
