// Correcting the "图N" references of an item's content after its images
// were renumbered by replay. Only the device that last wrote the content
// corrects it, and it logs the correction as an ordinary content op, so
// every other device receives the corrected text.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "clock/clock.h"
#include "clock/hlc.h"
#include "db/sqlite.h"
#include "replay/image_numbering.h"

namespace quorvel::replay {

// True when the content was rewritten and a content op appended; false
// when it was left alone. Runs inside the image_add's transaction.
Result<bool> rewrite_local_content_refs(db::Connection& conn, clock::Clock& clock,
                                        std::string_view item_id, const clock::Hlc& op_hlc,
                                        const std::vector<Renumber>& renumbers);

}  // namespace quorvel::replay
