// Moving an item with its topics, comments and images from one running
// space to another: export from the source, import into the target, then
// remove it from the source, each step under that one space's write locks
// (never two spaces' at once). Copy first, delete last: once the target has
// committed its copy, nothing fails the move any more; a source that could
// not be removed is said so in the result.
//
// The caller holds the lifecycle lock. Blocking database work: run it off
// the asynchronous run time's threads.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "move_item/move_result.h"
#include "sync/supervisor/space_supervisor.h"

namespace quorvel::app_lib::spaces {

// Called once the target has committed its copy and before the source is
// locked again: where sync (or a test) may still change the source item.
using AfterImport = std::function<void()>;

Result<move_item::MoveResult> move_between(const sync::supervisor::SpaceSupervisor& supervisor,
                                           const std::string& source_id, const std::string& target_id,
                                           const std::string& item_id, const AfterImport& after_import = {});

}  // namespace quorvel::app_lib::spaces
