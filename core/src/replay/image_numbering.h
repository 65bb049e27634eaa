// The numbers of an item's images. Two devices apart can both give number N
// to different images of one item; the effective number of every image is a
// pure function of all image_add ops of the item in HLC order, so every
// device settles the same way. The seq of an image row is only a cache of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "replay/op_result.h"

namespace quorvel::replay {

inline constexpr int64_t MAX_IMAGE_SEQ = 1000000;

struct EffectiveSeqs {
  // image id -> (effective number, HLC text of the image_add that gave it)
  std::map<std::string, std::pair<int64_t, std::string>> numbers;
  int64_t high = 0;  // the largest number handed out
};

// One renumbering of one image row of an item.
struct Renumber {
  std::string image_id;
  std::string hlc;  // of the image's image_add
  int64_t old_seq = 0;
  int64_t new_seq = 0;
  friend bool operator==(const Renumber&, const Renumber&) = default;
};

// Nothing when the item has no image_add op. Rejected at the numbering
// limit, Local when the log can't be read.
OpResult<std::optional<EffectiveSeqs>> effective_seqs(db::Connection& conn,
                                                      std::string_view item_id);

// Raises the item's counter to the high mark and moves every row whose seq
// differs from its effective number, largest new number first. Runs with
// the replay marker row present.
OpResult<std::vector<Renumber>> reconcile_item_images(db::Connection& conn,
                                                      std::string_view item_id);

}  // namespace quorvel::replay
