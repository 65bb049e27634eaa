// One line of text for an engine event, for failure messages and traces.
#pragma once

#include <string>

#include "sync/engine/output.h"

namespace quorvel::testing {

std::string event_line(const sync::engine::EngineEvent& event);

}  // namespace quorvel::testing
