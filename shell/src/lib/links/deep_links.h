// The ways a running application is reached from outside besides its
// windows and hotkeys: links of the "quorvel" scheme that the system opens
// it with, and a second launch of the program.
//
// Both run on the main thread. A link waits in the pending slot until the
// notebook page takes it ("consume_deep_link"), so a link that arrives
// before the page has loaded is not lost; a newer link replaces an older.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace quorvel::app_lib::links {

// Begins with DEEP_LINK_PREFIX, letter case included.
bool is_deep_link(std::string_view text);

// The system opened the application with these URLs (a JSON array of URL
// texts in their serialised form). The first link of the scheme becomes
// the pending link, the notebook window comes forward and its page hears
// "deep-link-open". An unreadable delivery, or one without such a link,
// changes nothing.
void on_opened_urls(App& app, std::string_view urls_json);

// The program was launched again while this instance runs. A launch that
// carries a link leaves it to `on_opened_urls`; any other launch brings the
// capture window forward.
void on_second_launch(App& app, const std::vector<std::string>& args);

// After the set-up: a link given on the command line at start is announced
// once, the same way as one that arrives later.
void announce_start_link(App& app);

}  // namespace quorvel::app_lib::links
