// Which item images a content text refers to: every "图" directly followed
// by ASCII digits names image number N (图007 is 7). Pure; cannot fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::replay {

std::set<int64_t> referenced_image_seqs(std::string_view content);

// The text with every reference whose number is a key of `renames` written
// with the new number, in one pass (so 1->2, 2->3 gives 图1 图2 -> 图2 图3);
// other references keep their digits as written. Nothing when no reference
// was replaced.
std::optional<std::string> rewrite_image_refs(std::string_view content,
                                              const std::map<int64_t, int64_t>& renames);

}  // namespace quorvel::replay
