// Resetting this computer's copy of one space: the space is taken out of
// service and, once everything has let go of it, its files are reset. The
// main space is rebuilt empty and runs again at once (no account, a new
// device id); any other space is gone with its files.
//
// The caller holds the lifecycle lock. Blocks while it waits for the space
// to let go (at most the registry's reset timing): run it on the blocking
// worker pool, never on the asynchronous run time's threads.
#pragma once

#include <filesystem>
#include <string>

#include "app.h"
#include "base/result.h"
#include "spaces/reset_steps.h"
#include "spaces/space_registry.h"

namespace quorvel::app_lib::spaces {

// `after` hears each finished step of the main space's file work, so that a
// crash at any of them can be staged.
Status reset_space(App& app, Spaces& spaces, const std::filesystem::path& data_dir, const std::string& space_id,
                   const quorvel::spaces::reset_steps::Observer& after = {});

}  // namespace quorvel::app_lib::spaces
