#include "replay/image_refs.h"

#include <charconv>

namespace quorvel::replay {

std::set<int64_t> referenced_image_seqs(std::string_view content) {
  static constexpr std::string_view kMarker = "图";  // three bytes in UTF-8
  std::set<int64_t> seqs;
  size_t pos = content.find(kMarker);
  while (pos != std::string_view::npos) {
    size_t start = pos + kMarker.size();
    size_t end = start;
    while (end < content.size() && content[end] >= '0' && content[end] <= '9') ++end;
    if (end > start) {
      int64_t number = 0;
      auto [ptr, ec] = std::from_chars(content.data() + start, content.data() + end, number);
      // A run too long for 64 bits names nothing.
      if (ec == std::errc() && ptr == content.data() + end) seqs.insert(number);
    }
    pos = content.find(kMarker, end);
  }
  return seqs;
}

}  // namespace quorvel::replay
