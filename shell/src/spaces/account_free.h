// Whether a sync account may come to a space of this computer: one space,
// one account. Refuses an account that a join attempt reserved, and one
// that another space already uses, on disk (normal operation: every space
// file, running or not) or, in test mode (no data directory), among the
// running spaces.
//
// Reads only; takes each space's database lock briefly, one at a time.
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "spaces/space_registry.h"

namespace quorvel::app_lib {

// Nothing when the account is free, else the refusal text. The space
// `except`, when given, does not count.
std::optional<std::string> account_free_desktop(const spaces::Spaces& spaces, std::optional<std::string_view> except,
                                                std::string_view account_id);

}  // namespace quorvel::app_lib
