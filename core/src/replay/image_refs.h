// Which item images a content text refers to: every "图" directly followed
// by ASCII digits names image number N (图007 is 7). Pure; cannot fail.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

namespace quorvel::replay {

std::set<int64_t> referenced_image_seqs(std::string_view content);

}  // namespace quorvel::replay
