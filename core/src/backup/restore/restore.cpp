/*
 * Runs one restore from the opened backup file to the published space, each step starting only
 * when the one before it has succeeded. The header is read first, then a guard is armed, and its
 * path goes to the decryption, which writes the plaintext that the library classes check, change
 * and publish. The first failure stops the run and is returned as a RestoreFailure. Once armed,
 * the guard is asked to delete the plaintext after success and failure alike.
 */
#include "backup/restore/restore.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "backup/byte_stream.h"
#include "backup/file_io.h"
#include "backup/read_backup.h"
#include "backup/restore/library.h"

namespace quorvel::backup::restore {
namespace {

using Kind = RestoreFailure::Kind;

// Closes its descriptor on every way out of the scope; -1 means there is nothing to close.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void tell(const Observer& after, Step step) {
  // The observer may be empty, as it is by default, and calling an empty std::function would
  // throw.
  if (after) after(step);
}

// Steps 4 to 13 on the armed staging name; the caller deletes it.
OrError<Restored, RestoreFailure> decrypt_and_publish(int file_fd, const HeaderRead& header, const BackupKey& key,
                                                      const std::filesystem::path& staged,
                                                      const std::filesystem::path& data_dir,
                                                      const Observer& after) {
  io::Opened out = io::create_exclusive(staged, staging::SNAPSHOT_MODE);
  if (!out.ok()) {
    return RestoreFailure::of(Kind::Staging, fmt::format("建明文临时文件失败 {}:{}", io::display_text(staged),
                                                         io::error_text(out.errnum)));
  }
  FdCloser out_closer{out.fd};
  const ByteWriter raw = fd_writer_with_writeback(out.fd);
  // A write failure is told apart from a failure of the file being read.
  int write_errnum = 0;
  const ByteWriter writer = [&](std::span<const std::uint8_t> bytes) {
    write_errnum = raw(bytes);
    return write_errnum;
  };
  ReadResult<Trailer> trailer =
      read_frames(fd_reader(file_fd), &writer, key, header.salt, header.prefix, header.chunk);
  if (!trailer) {
    // The saved errno is looked at before the reader's own error; otherwise a full disk would be
    // reported as a fault of the backup file.
    if (write_errnum != 0) {
      return RestoreFailure::of(Kind::Io,
                                ReadError::io(fmt::format("写出明文失败:{}", io::error_text(write_errnum))).display_text());
    }
    return RestoreFailure::of_read(trailer.error());
  }
  ::close(out_closer.fd);
  // Cleared so that the destructor does not close the number again; by then it may belong to a
  // file SQLite has opened.
  out_closer.fd = -1;
  tell(after, Step::Decrypted);

  auto open = library::OpenLibrary::open(staged);
  if (!open) return open.error();
  library::OpenLibrary lib = std::move(open).value();
  if (auto forwarded = lib.forward(trailer->user_version); !forwarded) return forwarded.error();
  tell(after, Step::Migrated);
  if (auto checked = lib.precheck(); !checked) return checked.error();
  if (auto cleared = lib.clear_identity(); !cleared) return cleared.error();
  tell(after, Step::IdentityCleared);
  // Uses up lib. The device id returned below was set by clear_identity, so that step must come
  // first.
  auto closed = std::move(lib).close(*trailer);
  if (!closed) return closed.error();
  auto published = closed->publish(data_dir, [&] { tell(after, Step::Linked); });
  if (!published) return published.error();
  return Restored{published->space_id, published->path,        trailer->created_at,
                  closed->device_id(),  trailer->space_name,    std::nullopt};
}

}  // namespace

RestoreFailure cleanup_after(staging::SnapshotGuard& guard, RestoreFailure failure) {
  Status cleaned = guard.cleanup();
  if (cleaned) return failure;
  failure.message = fmt::format("{};另外:{}", failure.message, cleaned.error().message);
  failure.leftover = cleaned.error().message;
  return failure;
}

OrError<Restored, RestoreFailure> restore(const std::filesystem::path& file, const BackupKey& key,
                                          const std::filesystem::path& staging_dir,
                                          const std::filesystem::path& data_dir, const Observer& after) {
  ReadResult<int> opened = open_backup_file(file);
  if (!opened) return RestoreFailure::of_read(opened.error());
  FdCloser closer{*opened};
  // A refused header returns before the staging directory is touched, so there is nothing to clean
  // up yet.
  ReadResult<HeaderRead> header = read_header(fd_reader(*opened), key);
  if (!header) return RestoreFailure::of_read(header.error());

  auto armed = staging::SnapshotGuard::arm(staging_dir);
  if (!armed) return RestoreFailure::of(Kind::Staging, armed.error().message);
  staging::SnapshotGuard guard = std::move(armed).value();

  auto restored = decrypt_and_publish(*opened, *header, key, guard.path(), data_dir, after);
  if (!restored) return cleanup_after(guard, restored.error());
  // The space is already published here, so a failed deletion is noted in the result and does not
  // turn it into a failure.
  if (Status cleaned = guard.cleanup(); !cleaned) restored->staging_leftover = cleaned.error().message;
  return restored;
}

}  // namespace quorvel::backup::restore
