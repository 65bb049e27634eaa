/*
 * Turns version text into comparable numbers and identifiers, and orders two such versions.
 * Parsing peels the text from the right: build metadata first, then the pre-release, then the
 * three numbers, and any malformed piece rejects the whole text. Comparison relies on what parsing
 * let through, such as numeric identifiers that fit 64 bits.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>

namespace quorvel::app_lib::update {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part of a version: digits, no leading zero unless it is "0",
// and small enough for 64 bits.
std::optional<uint64_t> number_of(std::string_view text) {
  // The digit check comes first because it also rejects empty text, which front() must not see.
  // "0" passes, "01" doesn't.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone don't guarantee a value: 18446744073709551616 is one past the 64-bit maximum and
  // ends here with a range error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers depend on this to reject stray separators. The parts are views into the caller's text
// and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  for (std::string_view part : split(text, '.')) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    // Applied to pre-release identifiers but not to build ones: "1.0.0-01" is refused, "1.0.0+01"
    // is accepted. A numeric identifier too large for 64 bits is refused here too.
    if (numeric_without_leading_zero && is_digits(part) && !number_of(part)) return false;
  }
  return true;
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  // An all-digit identifier that number_of refuses, possible in a Version built by hand, is ranked
  // as alphanumeric.
  std::optional<uint64_t> a_number = is_digits(a) ? number_of(a) : std::nullopt;
  std::optional<uint64_t> b_number = is_digits(b) ? number_of(b) : std::nullopt;
  if (a_number && b_number) return *a_number <=> *b_number;
  if (a_number) return std::strong_ordering::less;
  if (b_number) return std::strong_ordering::greater;
  int order = a.compare(b);
  return order < 0 ? std::strong_ordering::less
                   : (order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // Build metadata must be cut off before looking for "-", since it may contain one itself:
  // "1.0.0+a-b" is a release, not a pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // The first dash ends the numbers; later ones belong to the identifiers, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  std::optional<uint64_t> major = number_of(numbers[0]);
  std::optional<uint64_t> minor = number_of(numbers[1]);
  std::optional<uint64_t> patch = number_of(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;

  // The identifiers are copied into strings, so the result doesn't depend on the lifetime of the
  // text.
  Version version{*major, *minor, *patch, {}};
  if (dash != std::string_view::npos) {
    for (std::string_view part : split(pre, '.')) version.pre_release.emplace_back(part);
  }
  return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release is above its pre-releases.
  if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
  if (a.pre_release.empty()) return std::strong_ordering::greater;
  if (b.pre_release.empty()) return std::strong_ordering::less;
  // For "rc.2" against "rc.10" the loop finds "rc" equal, then 2 below 10. For "rc" against "rc.1"
  // it finds no difference, and the sizes 1 and 2 decide.
  size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace quorvel::app_lib::update
