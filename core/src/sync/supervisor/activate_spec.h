// The request to set a space up for use (SpaceSupervisor::activate), given
// by value. A plain value; safe to move between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "spaces/native_file_key.h"
#include "sync/transport/common/event_queue.h"

namespace quorvel::sync::supervisor {

struct ActivateSpec {
  std::string id;  // "main" or a ULID
  std::filesystem::path db_path;
  // The initial-sync snapshot directory (".boot" beside the databases).
  std::filesystem::path boot_dir;
  // When present, the file the connection must be open on (the one the
  // set-up checked); a connection on another file is refused.
  std::optional<spaces::NativeFileKey> file_key;
  // When present the space is set up without a runtime and its status shows
  // this text.
  std::optional<std::string> veto;
  // Where the runtime's events go (the shell forwards them to the windows).
  transport::EventSender events;
  // Handed unchanged to the runtime's engine slot; the application passes
  // false.
  bool engine_flag = false;
  // The runtime's sessions may serve an initial-sync snapshot to a joining
  // device only while set; the application passes true.
  bool serves_snapshots = false;
};

}  // namespace quorvel::sync::supervisor
