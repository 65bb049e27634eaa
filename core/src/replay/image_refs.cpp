#include "replay/image_refs.h"

#include <charconv>

namespace quorvel::replay {
namespace {

constexpr std::string_view kMarker = "图";  // three bytes in UTF-8

// One reference found in a text: the bytes [begin, end) hold 图 and its digits.
struct ImageRef {
  size_t begin = 0;
  size_t end = 0;
  int64_t number = 0;
};

// Walks the text left to right and hands every reference to `visit` once, in
// order. A 图 without a digit right after it, or with a run too long for 64
// bits, is no reference; the walk goes on after the digit run (or the 图),
// so whatever a caller writes for a reference is never scanned again.
template <class Visit>
void for_each_image_ref(std::string_view content, Visit&& visit) {
  size_t pos = content.find(kMarker);
  while (pos != std::string_view::npos) {
    size_t start = pos + kMarker.size();
    size_t end = start;
    while (end < content.size() && content[end] >= '0' && content[end] <= '9') ++end;
    if (end > start) {
      int64_t number = 0;
      auto [ptr, ec] = std::from_chars(content.data() + start, content.data() + end, number);
      if (ec == std::errc() && ptr == content.data() + end) visit(ImageRef{pos, end, number});
    }
    pos = content.find(kMarker, end);
  }
}

}  // namespace

std::set<int64_t> referenced_image_seqs(std::string_view content) {
  std::set<int64_t> seqs;
  for_each_image_ref(content, [&](const ImageRef& ref) { seqs.insert(ref.number); });
  return seqs;
}

std::optional<std::string> rewrite_image_refs(std::string_view content,
                                              const std::map<int64_t, int64_t>& renames) {
  std::string out;
  out.reserve(content.size());
  size_t copied_to = 0;
  bool changed = false;
  for_each_image_ref(content, [&](const ImageRef& ref) {
    auto rename = renames.find(ref.number);
    if (rename == renames.end()) return;  // copied with its digits as written
    out.append(content.substr(copied_to, ref.begin - copied_to));
    out.append(kMarker);
    out.append(std::to_string(rename->second));
    copied_to = ref.end;
    changed = true;
  });
  if (!changed) return std::nullopt;
  out.append(content.substr(copied_to));
  return out;
}

}  // namespace quorvel::replay
