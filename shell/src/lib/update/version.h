// Release versions as the update manifest and the program name them:
// "major.minor.patch" with an optional pre-release after "-" ("0.3.0-rc.1"),
// ordered as semantic versions order them. A pre-release sorts before its
// release; build metadata after "+" is read and ignored for ordering.
//
// Pure functions on plain values; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app_lib::update {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // The dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre_release;
};

// The version that text names, or nullopt when it is not one: three numbers
// without leading zeros, then optionally "-" and non-empty identifiers of
// [0-9A-Za-z-] (numeric ones without leading zeros), then optionally "+" and
// build identifiers.
std::optional<Version> parse_version(std::string_view text);

// Precedence of two versions: numbers first, then a release above any of
// its pre-releases, then the pre-release identifiers left to right (numeric
// ones by value and below alphanumeric ones, those by ASCII order; a shorter
// list of equal leading identifiers sorts first).
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace quorvel::app_lib::update
