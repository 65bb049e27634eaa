// The fixed labels of pairing: the SPAKE2 generators and password hash, the
// two SPAKE2 identities, the HKDF infos of the three session keys, the
// key-confirmation label, the associated-data label and the two direction
// words of the sealed records. Both devices of a pairing must hold exactly
// these bytes, and devices of different versions pair with each other:
// never change a value, never reuse one for another purpose. A changed
// design gets new labels (a new version suffix), not edited ones.
//
// Compile-time constants; safe from any thread.
#pragma once

#include <string_view>

namespace quorvel::sync::pair {

// SPAKE2 (spake2.h): hashed to the generators M and N, and the prefix of the
// password hash.
inline constexpr std::string_view kSpake2MLabel = "quorvel/spake2/M/1";
inline constexpr std::string_view kSpake2NLabel = "quorvel/spake2/N/1";
inline constexpr std::string_view kSpake2PasswordLabel = "quorvel/spake2/w/1";

// The SPAKE2 identities are these labels, "/" and the slot in decimal.
inline constexpr std::string_view kOpenerIdentityLabel = "quorvel/pair-opener/v1";
inline constexpr std::string_view kJoinerIdentityLabel = "quorvel/pair-joiner/v1";

// HKDF-SHA256 infos of the opener confirmation key, the joiner confirmation
// key and the session key.
inline constexpr std::string_view kOpenerConfirmInfo = "quorvel/pair/opener-confirm/v1";
inline constexpr std::string_view kJoinerConfirmInfo = "quorvel/pair/joiner-confirm/v1";
inline constexpr std::string_view kSessionInfo = "quorvel/pair/session/v1";

// The one message of the key-confirmation MAC.
inline constexpr std::string_view kKeyConfirmLabel = "quorvel/pair/key-confirm/v1";

// The first item of a sealed record's associated data.
inline constexpr std::string_view kAadLabel = "quorvel/pair/v1";

// What a sealed record carries: the account grant (opener to joiner) or the
// device enrolment (joiner to opener).
inline constexpr std::string_view kGrantDirection = "grant";
inline constexpr std::string_view kEnrollDirection = "enroll";

static_assert(kOpenerIdentityLabel.size() == 22 && kJoinerIdentityLabel.size() == 22);
static_assert(kOpenerConfirmInfo.size() == 30 && kJoinerConfirmInfo.size() == 30);
static_assert(kSessionInfo.size() == 23);
static_assert(kKeyConfirmLabel.size() == 27);
static_assert(kAadLabel.size() == 15);
static_assert(kGrantDirection.size() == 5 && kEnrollDirection.size() == 6);

namespace detail {
inline constexpr std::string_view kAllLabels[] = {
    kSpake2MLabel,       kSpake2NLabel,      kSpake2PasswordLabel, kOpenerIdentityLabel,
    kJoinerIdentityLabel, kOpenerConfirmInfo, kJoinerConfirmInfo,   kSessionInfo,
    kKeyConfirmLabel,    kAadLabel,          kGrantDirection,      kEnrollDirection,
};
constexpr bool all_distinct() {
  for (size_t i = 0; i < std::size(kAllLabels); ++i) {
    for (size_t j = i + 1; j < std::size(kAllLabels); ++j) {
      if (kAllLabels[i] == kAllLabels[j]) return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::all_distinct(), "every pairing label differs from every other");

}  // namespace quorvel::sync::pair
