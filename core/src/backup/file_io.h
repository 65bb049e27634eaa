// The file-system steps that the backup module's readers share: POSIX calls
// whose failures come back as error numbers, so that callers can tell a
// missing file from other failures, and the texts to put into their
// sentences. Internal to the module. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::backup::io {

// The system's text for an errno value ("No such file or directory").
std::string error_text(int errnum);

// A whole file's bytes, or the error number of the step that failed.
struct FileRead {
  std::string bytes;
  int errnum = 0;  // 0 when the file was read

  bool ok() const { return errnum == 0; }
};
FileRead read_file(const std::filesystem::path& path);

// How a visit of a directory ended: 0, or the error number of opening it
// (nothing was visited) or of reading an entry (the visit stopped there,
// after the names before it).
struct DirVisit {
  int open_errnum = 0;
  int entry_errnum = 0;
};

// Hands each name of the directory ("." and ".." never), as stored bytes,
// to `visit`, each one before the next entry is read. The visitor may
// remove the name it was given.
DirVisit visit_dir(const std::filesystem::path& dir,
                   const std::function<void(std::string_view name)>& visit);

// Removes one name; a name that does not exist is no failure. Returns 0 or
// the error number.
int remove_if_present(const std::filesystem::path& path);

// The path as text for the user: its bytes as UTF-8, each malformed byte
// shown as U+FFFD, so the text can always go into a page's JSON.
std::string display_text(const std::filesystem::path& path);

}  // namespace quorvel::backup::io
