// The steps that key_between is built from, for the module and its tests.
// They expect well-formed input (validated keys, digit-only fractions); a
// violation is a programming error and raises quorvel::Bug.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::frindex {

// The 62 digits in value order; their byte order equals their value order.
inline constexpr std::string_view kDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// "A" followed by 26 "0": the smallest integer part, never a whole key.
std::string_view smallest_int();

// The integer part of a valid key (a view into `key`).
std::string_view int_part(std::string_view key);

// The next integer part, or none after the largest ("z" and 26 "z").
std::optional<std::string> increment_int(std::string_view int_part);

// A digit string strictly between the fractions `a` and `b` (a < b), or
// above `a` when `b` is absent. Never ends in "0".
std::string midpoint(std::string_view a, std::optional<std::string_view> b);

// The head character followed by the digits.
std::string compose(char head, std::string_view digits);

}  // namespace quorvel::frindex
