// Correcting the "图N" references of an item's content after its images
// were renumbered by replay. A correction repairs the content this device
// last wrote, never makes a new edit: only the device that last wrote the
// content corrects it, it logs the correction as an ordinary content op so
// that every other device receives the corrected text, and it stamps that
// op with the smallest HLC above everything in its log, so that a content
// write another device made after what this device knew still wins.
//
// A receiver decides the corrections of a batch of ops (a frame, a drain)
// after the whole batch was applied: a later content write that arrived in
// the same batch makes this device no longer the last writer, and nothing
// is corrected.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clock/clock.h"
#include "clock/hlc.h"
#include "db/sqlite.h"
#include "replay/image_numbering.h"

namespace quorvel::replay {

// The renumberings of a batch whose content corrections wait for its end,
// per item and image: the number before the batch and the one now.
struct DueCorrections {
  std::map<std::string, std::map<std::string, Renumber>> by_item;

  void add(std::string_view item_id, const std::vector<Renumber>& renumbers);
  bool empty() const { return by_item.empty(); }
};

// True when the content was rewritten and a content op appended; false
// when it was left alone. Runs inside the caller's transaction, with the
// replay marker row present.
Result<bool> rewrite_local_content_refs(db::Connection& conn, clock::Clock& clock,
                                        std::string_view item_id, const clock::Hlc& op_hlc,
                                        const std::vector<Renumber>& renumbers);

// Ends a batch: in one transaction of its own, corrects the content of
// every item in `due` as rewrite_local_content_refs does, judged on the
// log as it is now, and empties `due`. Gives the ids of the items whose
// content it rewrote; on a failure nothing of it stays (and `due` is kept).
Result<std::vector<std::string>> correct_due_content(db::Connection& conn, clock::Clock& clock,
                                                     DueCorrections& due);

}  // namespace quorvel::replay
