/*
 * Judges names by their text alone, without touching the disk. A backup name loses its fixed
 * prefix and suffix, the rest is split at its two dashes, and the space part, stamp and ULID are
 * then tested separately.
 */
#include "backup/automatic/file_names.h"

#include <cctype>

#include "spaces/space_files.h"
#include "text/unicode.h"

namespace quorvel::backup::automatic {
namespace {

constexpr std::string_view NAME_PREFIX = "quorvel-";
constexpr std::string_view NAME_SUFFIX = ".qvbak";
constexpr size_t SPACE_PREFIX_LENGTH = 8;

// 8 digits, "T", 6 digits, "Z".
bool is_utc_stamp(std::string_view part) {
  // Only the shape counts, not the calendar: "99999999T999999Z" passes.
  if (part.size() != 16 || part[8] != 'T' || part[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i) {
    // The cast matters because isdigit is undefined for a negative char.
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(part[i]))) return false;
  }
  return true;
}

// The first `count` characters of a UTF-8 text (all of a shorter one).
std::string_view leading_characters(std::string_view text, size_t count) {
  size_t end = 0;
  // Each decode moves `end` past one character, so the cut can't fall inside a multibyte sequence.
  for (size_t taken = 0; taken < count && end < text.size(); ++taken) (void)text::decode_utf8(text, end);
  return text.substr(0, end);
}

}  // namespace

bool is_plain_basename(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find_first_of("/\\") == std::string_view::npos;
}

bool file_belongs_to_space(std::string_view name, std::string_view space_id) {
  // The length test keeps the subtraction below from wrapping: prefix and suffix take 8 + 6 = 14
  // bytes.
  if (!name.ends_with(NAME_SUFFIX) || name.size() < NAME_PREFIX.size() + NAME_SUFFIX.size() ||
      !name.starts_with(NAME_PREFIX)) {
    return false;
  }
  std::string_view middle = name.substr(NAME_PREFIX.size(), name.size() - NAME_PREFIX.size() - NAME_SUFFIX.size());
  size_t first_dash = middle.find('-');
  if (first_dash == std::string_view::npos) return false;
  size_t second_dash = middle.find('-', first_dash + 1);
  // A third dash is refused, so none of the three parts can contain one.
  if (second_dash == std::string_view::npos || middle.find('-', second_dash + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view space_part = middle.substr(0, first_dash);
  std::string_view stamp = middle.substr(first_dash + 1, second_dash - first_dash - 1);
  std::string_view ulid = middle.substr(second_dash + 1);
  return space_part == leading_characters(space_id, SPACE_PREFIX_LENGTH) && is_utc_stamp(stamp) &&
         spaces::is_ulid_name(ulid);
}

}  // namespace quorvel::backup::automatic
