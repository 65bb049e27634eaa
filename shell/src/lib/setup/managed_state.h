// The shared state the set-up puts in place once, before the first command
// is served, and that lives until the process ends: the writer lease (held,
// never read), the backup service, the registry of spaces, the foreground
// space, the pending deep link, the global hotkeys and the last long
// lists answered to the inbox and the board.
//
// Thread safety: the members never change after the set-up; each value
// that commands change guards itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backup/coordinator/backup_coordinator.h"
#include "commands/idea_stats_memory.h"
#include "commands/kept_answer_memory.h"
#include "commands/list_memory.h"
#include "commands/records.h"
#include "guarded.h"
#include "hotkeys/binding.h"
#include "spaces/space_registry.h"
#include "spaces/writer_lock.h"

namespace quorvel::app_lib {

struct ManagedState {
  ManagedState(quorvel::spaces::WriterLease lease,
               std::shared_ptr<backup::coordinator::BackupCoordinator> backup_service,
               std::shared_ptr<spaces::Spaces> registry)
      : writer_lease(std::move(lease)),
        backup(std::move(backup_service)),
        spaces(std::move(registry)) {}

  // Kept for its lock on "writer.lock": one program per data directory.
  quorvel::spaces::WriterLease writer_lease;
  std::shared_ptr<backup::coordinator::BackupCoordinator> backup;
  std::shared_ptr<spaces::Spaces> spaces;
  // The space the capture window writes into; "main" until a page sets another.
  Guarded<std::string> foreground{std::string("main")};
  // A "quorvel://" link waiting for the notebook page to take it.
  Guarded<std::optional<std::string>> pending_deep_link{};
  // The two hotkeys: at start the pair that was tried, later the pair last
  // registered successfully. "set_hotkey" holds its lock through the change.
  Guarded<hotkeys::HotkeyPair> hotkeys{hotkeys::default_hotkeys()};
  // ".hotkeys.json", or none when there is no config directory (nothing is
  // written then). Set by the hotkey registration at start.
  std::optional<std::filesystem::path> hotkeys_file;
  // The lists last answered each space's inbox (its ideas), board (its
  // cards, trash and sealed book) and topics view, for answers that carry only what changed,
  // the inbox's recycle bin and the board's columns, answered again
  // without a read while nothing in them changed, and the inbox's
  // statistics, counted again only for the items that changed.
  list_delta::ListMemory<repo::OrganizedRow> idea_lists{{records::processed_item, "ideas"}};
  kept_answer::KeptAnswerMemory idea_trash;
  kept_answer::KeptAnswerMemory board_columns;
  idea_stats::IdeaStatsMemory idea_stats;
  list_delta::ListMemory<repo::TaskRow> task_lists{{records::task_item, "tasks"}};
  list_delta::ListMemory<repo::TopicTree> topic_lists{{records::topic_tree_item, "topics"}};
};

}  // namespace quorvel::app_lib
