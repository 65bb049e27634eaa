// Due days of tasks: canonical calendar days "YYYY-MM-DD" of the Gregorian
// calendar. The items table's CHECK (date(due_on) = due_on) is meant to keep
// every other text out, but the SQLite we link (3.40) lets date() pass a day
// past the end of its month unchanged ("2026-02-30"), so the writes of due
// days run this check in code before they touch the table. Pure; safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::repo {

// True for "YYYY-MM-DD" with a month 01..12 and a day that exists in that
// month (29 February only in leap years), years 0000..9999.
bool is_calendar_day(std::string_view text);

// Nothing for no day or a calendar day; otherwise the very error that the
// table's CHECK constraint gives (its text and SQLITE_CONSTRAINT_CHECK), so
// a caller cannot tell which of the two refused.
Status ensure_due_day(const std::optional<std::string>& day);

}  // namespace quorvel::repo
