// The fixed labels of the LAN link handshake. Every device of every version
// must hold the same values: they are mixed into the introduction MAC, the
// transcript that both sides sign and the introduction's MAC key. Never
// change one, never reuse one for another purpose. Compile-time constants.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::sync::lan {

// The first item of the introduction MAC input.
inline constexpr std::string_view kIntroLabel = "quorvel/lan-intro/v1";
// The first item of the transcript.
inline constexpr std::string_view kTranscriptLabel = "quorvel/lan-tx/v1";
// The label after the sync derivation prefix for the introduction MAC key.
inline constexpr std::string_view kIntroKeyLabel = "lan-mac";
// The signer's role at the end of a signature payload.
inline constexpr std::string_view kListenerRole = "L";
inline constexpr std::string_view kDialerRole = "D";
// The protocol version: the first integer of the MAC input and the
// transcript, and an Intro's `ver`.
inline constexpr uint64_t kLanVersion = 1;

static_assert(kIntroLabel.size() == 20);
static_assert(kTranscriptLabel.size() == 17);
static_assert(kIntroKeyLabel.size() == 7);
static_assert(kListenerRole.size() == 1 && kDialerRole.size() == 1 && kListenerRole != kDialerRole);

}  // namespace quorvel::sync::lan
