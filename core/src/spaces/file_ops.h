// The file-system steps shared by the spaces module: POSIX calls whose
// failures come back as the system's own error text, for the callers to put
// into their sentences. Internal to the module. Stateless; safe from any
// thread (each call is one or a few system calls).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::spaces::files {

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int errnum);

// A system error text, or nothing when the call succeeded.
using SysStatus = std::optional<std::string>;

// Creates the file exclusively (fails when the name exists, symbolic links
// included) with exactly the given permission bits, and closes it at once.
SysStatus create_exclusive(const std::filesystem::path& path, unsigned mode);

// Owner-only bits for files that hold a space's data or keys.
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

// Removes one name; a name that does not exist is no failure.
SysStatus remove_if_present(const std::filesystem::path& path);

// Whether the name's metadata can be read (symbolic links followed).
bool exists(const std::filesystem::path& path);

// True only when the name certainly does not exist (the system said so); a
// name whose metadata cannot be read for another reason is not absent.
bool certainly_absent(const std::filesystem::path& path);

// A second name for the file; never replaces an existing name.
SysStatus hard_link(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the file or directory to stable storage.
SysStatus sync_path(const std::filesystem::path& path);

// Makes the names just created or removed in a directory durable; for steps
// whose outcome is already decided, so a failure is not reported.
void sync_dir_best_effort(const std::filesystem::path& dir);

// The names in a directory ("." and ".." left out), as stored bytes.
struct DirListing {
  std::vector<std::string> names;
  // Set when opening the directory failed: nothing was listed.
  SysStatus open_error;
  // Set when reading an entry failed: the names before it are listed.
  SysStatus entry_error;
};
DirListing list_dir(const std::filesystem::path& dir);

// How a visit of a directory ended.
struct DirVisit {
  // Set when opening the directory failed: no name was visited.
  SysStatus open_error;
  // Set when reading an entry failed: the names before it were visited, and
  // the visit stopped there.
  SysStatus entry_error;
};

// Receives one name of a directory ("." and ".." never), as stored bytes.
using NameVisitor = std::function<void(std::string_view name)>;

// Hands each name of the directory to `visit` in the order the system reads
// them, each one before the next entry is read. So the work done for the
// names read so far is already done when a later entry turns out unreadable.
// The visitor may remove the name it was given; names created meanwhile may
// or may not be visited.
DirVisit visit_dir(const std::filesystem::path& dir, const NameVisitor& visit);

// Test hook: visit_dir, except that reading the entry after the first
// `readable` names fails with the system error `errnum`, the way an entry
// that the system cannot read ends a visit.
DirVisit visit_dir_failing_after_for_testing(const std::filesystem::path& dir, size_t readable,
                                             int errnum, const NameVisitor& visit);

}  // namespace quorvel::spaces::files
