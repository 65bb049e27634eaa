// A joining slot: the staging database ".joining-<ULID>.sqlite3" in which a
// space joined from another device is built. It holds the account's keys
// while the join runs, so every way out either publishes it under
// "<ULID>.sqlite3" or deletes all of its files; what a dead process leaves
// is removed by the start-up sweep (spaces::sweep_stale_joining).
//
// The join flow creates the slot, lends its connection and clock to the
// pairing and to a temporary sync runtime, stops that runtime, then closes
// and publishes the slot. The slot's database stays in the rollback journal
// mode "delete" for its whole life (it is never opened with db::open), so a
// cleanly closed slot is one self-contained file.
//
// Thread safety: the slot itself is used by one task at a time; the
// connection and clock it lends out each sit behind their own lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "spaces/native_file_key.h"
#include "spaces/shared_handle.h"

namespace quorvel::spaces {

struct PublishedSpace {
  std::string id;
  std::filesystem::path path;
  // Set when the space is published but its staging name stayed behind
  // (the start-up sweep removes it).
  std::optional<std::string> warning;
};

struct PublishFailure;

// A slot whose connection was closed cleanly. Dropping it deletes nothing:
// its owner publishes or aborts it, else the start-up sweep removes it.
struct ClosedJoiningSlot {
  std::string id;
  std::filesystem::path path;
  NativeFileKey file_key;  // of the staging file, taken when it was created

  // Links the staging file to "<ULID>.sqlite3" beside it, never replacing a
  // file, then removes the staging name. A failure gives the slot back.
  std::variant<PublishedSpace, PublishFailure> publish() &&;
  // Deletes the slot's files.
  Status abort() &&;
};

struct PublishFailure {
  ClosedJoiningSlot slot;
  std::string error;
};

struct CloseFailure;

class JoiningSlot {
 public:
  // A new slot under a new ULID: the migrated schema and this device's id in
  // the joined space, no name, no op, no sync configuration. Every failure
  // after the file was created deletes the slot's files.
  static Result<JoiningSlot> create(const std::filesystem::path& data_dir);

  JoiningSlot(JoiningSlot&& other) noexcept;
  JoiningSlot& operator=(JoiningSlot&&) = delete;
  JoiningSlot(const JoiningSlot&) = delete;
  JoiningSlot& operator=(const JoiningSlot&) = delete;
  // A slot that was neither closed nor aborted deletes its files.
  ~JoiningSlot();

  const std::string& id() const { return id_; }
  const std::filesystem::path& path() const { return path_; }

  // One more reference to the slot's connection / clock.
  SharedConnection db() const;
  SharedClock clock() const;
  // Whether anyone but the slot still holds its connection or clock (then
  // close and abort refuse).
  bool lent_out() const { return db_handle_.use_count() > 1 || clock_handle_.use_count() > 1; }

  // Closes the connection once the slot holds the last reference to both
  // the connection and the clock, and checks that no "-wal" or "-shm" file
  // is left. Every refusal gives the slot back, still owning its files.
  std::variant<ClosedJoiningSlot, CloseFailure> close() &&;

  // Closes the connection and deletes the files. When someone else still
  // holds the connection, or closing it fails, the files are left for the
  // start-up sweep and the refusal says so.
  Status abort() &&;

 private:
  JoiningSlot(std::string id, std::filesystem::path path, NativeFileKey file_key)
      : id_(std::move(id)), path_(std::move(path)), file_key_(file_key) {}

  std::string id_;
  std::filesystem::path path_;
  SharedConnection db_handle_;  // a live slot always holds both handles
  SharedClock clock_handle_;
  bool disarmed_ = false;  // true once the slot no longer owns its files
  NativeFileKey file_key_;
};

struct CloseFailure {
  JoiningSlot slot;
  std::string refusal;
};

}  // namespace quorvel::spaces
