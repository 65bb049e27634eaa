/*
 * Decides which page document answers a request path and which URLs may go to the system's opener.
 * Both are checks on the text alone: page_file_for tries the fixed aliases, then accepts a path of
 * plain segments without looking at the disk.
 */
#include "app_context.h"

#include <string>

namespace quorvel::app_lib {
namespace {

// Only `text` is folded, so `prefix` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> page_file_for(std::string_view request_path) {
  for (const PageAlias& alias : PAGE_ALIASES) {
    if (request_path == alias.request_path) return std::string(alias.file);
  }
  if (request_path.size() < 2 || request_path.front() != '/') return std::nullopt;
  std::string_view rest = request_path.substr(1);
  if (rest.find('\\') != std::string_view::npos || rest.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Every segment must be a plain name: no "", ".", "..".
  size_t start = 0;
  // The <= catches a trailing slash: for "a/" start reaches 2, the size, and the empty last
  // segment is refused.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(rest);
}

bool opener_allows(std::string_view url) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    // A bare "mailto:" is refused: something must follow the scheme.
    if (starts_with_ignoring_case(url, scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

}  // namespace quorvel::app_lib
