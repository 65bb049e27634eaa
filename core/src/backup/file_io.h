// The file-system steps of the backup module, also used by the spaces
// module's file steps: POSIX calls whose failures come back as error
// numbers, so that callers can tell a missing file or a taken name from
// other failures, and the texts to put into their sentences. Stateless;
// safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::backup::io {

// The system's text for an errno value ("No such file or directory").
std::string error_text(int errnum);

enum class FileKind;

// A whole file's bytes, or the error number of the step that failed, or
// the kind of what stands at the path when it is no regular file.
struct FileRead {
  std::string bytes;
  int errnum = 0;  // 0 when the file was read
  std::optional<FileKind> refused;

  bool ok() const { return errnum == 0 && !refused; }
};
// Opened as open_regular does, so that a named pipe or a device in the
// file's place is refused at once instead of waiting or being read.
FileRead read_file(const std::filesystem::path& path);
// Why a read failed, in words for the user's sentence.
std::string read_failure_text(const FileRead& read);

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

// An open file descriptor, or the error number of opening it.
struct Opened {
  int fd = -1;
  int errnum = 0;  // 0 when fd is open; the caller closes it

  bool ok() const { return errnum == 0; }
};

// Creates the file for writing only if the name does not exist (a symbolic
// link at the name counts as existing), with `mode` before the umask.
Opened create_exclusive(const std::filesystem::path& path, unsigned mode);
// Opens an existing file read-only. Only for files the program made
// itself: a named pipe at the path would block the call.
Opened open_read(const std::filesystem::path& path);

// What stands at a path that was to be read as a file.
enum class FileKind { Regular, Directory, Fifo, CharDevice, BlockDevice, Socket, Other };
FileKind kind_of(unsigned st_mode);
// The kind in words for the user's sentences ("命名管道", "目录" …).
std::string_view kind_name(FileKind kind);

// A regular file opened for reading, or why not: the error number of a
// failed step, or the kind of what stands at the path when it is no
// regular file.
struct OpenedFile {
  int fd = -1;
  int errnum = 0;                 // 0 unless a step failed
  std::optional<FileKind> refused;  // set when the path is no regular file

  bool ok() const { return fd >= 0; }
};

// Opens a path that a user or a folder listing gave for reading, without
// ever waiting: the path's kind is looked at first (nothing but a regular
// file is opened at all, so no device is touched), then it is opened with
// O_NONBLOCK and judged again on the descriptor, so that a named pipe put
// there in between is refused too instead of waiting for a writer for
// ever. A symbolic link is followed. The descriptor comes back in blocking
// mode; the caller closes it.
OpenedFile open_regular(const std::filesystem::path& path);

// Opens an existing directory (to sync it); anything else at the path
// fails with ENOTDIR at once. Never waits.
Opened open_dir(const std::filesystem::path& path);

// Flushes an open file, or a file or directory by its name, to stable
// storage. Return 0 or the error number. By name, the path is opened
// without waiting, so a named pipe there fails instead of blocking.
int sync_fd(int fd);
int sync_path(const std::filesystem::path& path);

// Starts writing the given range of an open file out to the disk without
// waiting for it (sync_file_range), so that the fsync that must follow
// finds little left to do. Failures are ignored: the fsync reports them.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// How many bytes a writer that starts writeback lets pile up first.
inline constexpr std::uint64_t WRITEBACK_STRIDE = 8u << 20;

// A second name for the file; never replaces an existing name (EEXIST).
int hard_link(const std::filesystem::path& from, const std::filesystem::path& to);

// How rename_noreplace_by takes the new name.
enum class NoReplace {
  Rename2,        // renameat2 with RENAME_NOREPLACE
  Link,           // a hard link, then the old name removed
  CheckedRename,  // rename(2) once the new name is found free
};

// Moves `from` to `to` without ever replacing a file at `to` (EEXIST then):
// renameat2 with RENAME_NOREPLACE, else (a file system without it) a hard
// link and the removal of the old name, else (one without hard links
// either) a plain rename once `to` is found free, the one way left, whose
// check and rename are not one step. Returns 0 or the error number.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// One way alone, so that each can be tested where the system has them all.
int rename_noreplace_by(NoReplace how, const std::filesystem::path& from,
                        const std::filesystem::path& to);

// The path as text for the user: its bytes as UTF-8, each malformed byte
// shown as U+FFFD, so the text can always go into a page's JSON.
std::string display_text(const std::filesystem::path& path);

}  // namespace quorvel::backup::io
