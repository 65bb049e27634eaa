/*
 * Builds databases to back up, runs the backup engine over them, and reads the results back for
 * comparison. Added spaces collect in the batch, and a run prepares the target directory before
 * passing them all to the engine. Decryption and row reading then let a test compare a restored
 * database with its source. Failures are thrown as exceptions, since these helpers return plain
 * values.
 */
#include "backup/engine_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "backup/byte_stream.h"
#include "backup/read_backup.h"
#include "backup_bytes.h"
#include "spaces/native_file_key.h"
#include "spaces/spaces_fixture.h"
#include "sync/boot/audit_space.h"

namespace quorvel::testing {

EngineBatch::EngineBatch() : settings{backups, test_backup_key()} {}

TestSpace& EngineBatch::add_space(const std::string& id) {
  // The vector holds pointers, so the returned reference stays valid when more spaces are added.
  auto& space = *sources.emplace_back(std::make_unique<TestSpace>());
  build_notebook_space(space);
  // The thumbnail row needs the id of an existing image; value() throws if the built notebook has
  // none.
  const std::string image_id = must(space.conn.query_text("SELECT id FROM item_image LIMIT 1")).value();
  must(space.conn.execute(
      "INSERT INTO item_image_thumb (image_id, spec, data, created_at) "
      "VALUES (?1, '144sq-jpeg80', x'FFD8FFE0DEADBEEF', '2024-01-01T00:00:00Z')",
      image_id));
  spaces.push_back({id, space.path, std::nullopt, space.clock.device_id, std::nullopt,
                    must(spaces::native_file_key(space.path))});
  return space;
}

void EngineBatch::prepare() const {
  auto prepared = backup::engine::prepare_target(backups);
  if (!prepared.ok()) throw std::runtime_error(prepared.error().display_text());
}

backup::engine::BackupBatchResult EngineBatch::run() {
  prepare();
  return backup::engine::backup_all(spaces, settings, staging, "0.2.37");
}

// A target that does not exist yet counts as empty. Names without the .qvbak ending are left out.
std::set<std::string> EngineBatch::backup_names() const {
  std::set<std::string> names;
  if (!std::filesystem::exists(backups)) return names;
  for (const std::string& name : names_in(backups)) {
    if (name.ends_with(".qvbak")) names.insert(name);
  }
  return names;
}

std::set<std::string> EngineBatch::all_names() const {
  std::set<std::string> names;
  for (const auto& dir : {backups, staging}) {
    if (!std::filesystem::exists(dir)) continue;
    // The directory name is put in front so that equal names in both directories stay separate
    // entries of the set.
    for (const std::string& name : names_in(dir)) names.insert(dir.filename().string() + "/" + name);
  }
  return names;
}

void decrypt_to(const std::filesystem::path& file, const backup::BackupKey& key, const std::filesystem::path& out) {
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // O_EXCL refuses an output that already exists, so each call needs a new path. Mode 0600 keeps
  // the plaintext readable by its owner only.
  int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (in < 0 || to < 0) throw std::runtime_error("cannot open " + file.string() + " or " + out.string());
  auto reader = backup::fd_reader(in);
  auto header = backup::read_header(reader, key);
  backup::ByteWriter writer = backup::fd_writer(to);
  // The header has to be read first: it moves the reader to the frames and supplies their salt,
  // prefix and chunk. A header error is carried in the same result type, so both descriptors are
  // closed before anything is thrown.
  auto trailer = header.ok() ? backup::read_frames(reader, &writer, key, header->salt, header->prefix, header->chunk)
                             : backup::ReadResult<backup::Trailer>(header.error());
  ::close(in);
  ::close(to);
  if (!trailer.ok()) throw std::runtime_error(trailer.error().display_text());
}

DatabaseRows rows_of(const std::filesystem::path& path) {
  db::Connection conn = must(db::Connection::open(path.string(), SQLITE_OPEN_READONLY));
  DatabaseRows out;
  out.rows = snapshot(conn);
  // Thumbnails are taken out of the compared rows and reported only as a count, so a difference
  // there does not hide whether the other tables match.
  out.rows.erase("item_image_thumb");
  out.integrity = must(conn.query_text("PRAGMA integrity_check")).value_or("");
  out.thumbs = must(conn.query_int("SELECT COUNT(*) FROM item_image_thumb")).value_or(-1);
  return out;
}

}  // namespace quorvel::testing
