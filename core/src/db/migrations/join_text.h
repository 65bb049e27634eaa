// Compile-time concatenation of constant texts, so that a migration can embed
// a statement shared with another module (the op log's table text) and still
// be one constant with static storage: the migration list is then constant
// initialised and safe to read from anywhere, static initialisers included.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvel::db::migration_sql {

template <const std::string_view&... Parts>
struct JoinedText {
  static constexpr std::size_t size = (Parts.size() + ... + 0);
  // One extra NUL so the text can also be handed to C APIs as a C string.
  static constexpr std::array<char, size + 1> storage = [] {
    std::array<char, size + 1> out{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...}) {
      for (char c : part) out[at++] = c;
    }
    return out;
  }();
  static constexpr std::string_view value{storage.data(), size};
};

// The parts, in order, as one text.
template <const std::string_view&... Parts>
inline constexpr std::string_view join_text = JoinedText<Parts...>::value;

}  // namespace quorvel::db::migration_sql
