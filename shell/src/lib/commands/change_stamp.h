// The change stamp of a space: a short text that differs whenever anything
// in the space's database may have changed since it was last read. Views
// that redraw on a quiet refresh only when their data changed ask it first,
// so an unchanged space costs them one small read instead of every list.
#pragma once

#include <string>

#include "db/sqlite.h"
#include "dispatch/command.h"

namespace quorvel::app_lib::stamp_cmd {

using dispatch::CommandResult;

// The stamp of the space open on `conn`; the caller holds its database lock.
Result<std::string> stamp_of(db::Connection& conn);

CommandResult change_stamp(App& app, const std::string& space_id);

}  // namespace quorvel::app_lib::stamp_cmd
