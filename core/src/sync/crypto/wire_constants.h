// Wire constants of sealed peer frames: the info prefix mixed into every
// domain key, the label of each message domain, and the version that opens
// the associated data. Every device of an account must hold the same values,
// and frames in flight (and keys derived from recovery codes) depend on
// them: never change them, never reuse a label for another purpose. A new
// domain gets a new label of its own; a changed associated-data layout gets a
// new version number.
//
// Compile-time constants; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::sync::crypto {

// Product word and purpose; its length is fixed at 16 bytes.
inline constexpr std::string_view kKdfInfoPrefix = "quorvel/sync-kdf";

inline constexpr std::string_view kOpsLabel = "op";
inline constexpr std::string_view kControlLabel = "ctl";
inline constexpr std::string_view kSnapshotLabel = "snap";
inline constexpr std::string_view kImageBlobsLabel = "blob";
inline constexpr std::string_view kLanHandshakeLabel = "lan";

// The first element of the associated data; must fit a one-byte CBOR head
// (below 24).
inline constexpr uint8_t kAadVersion = 1;

static_assert(kKdfInfoPrefix.size() == 16);
static_assert(kOpsLabel.size() == 2);
static_assert(kControlLabel.size() == 3);
static_assert(kSnapshotLabel.size() == 4);
static_assert(kImageBlobsLabel.size() == 4);
static_assert(kLanHandshakeLabel.size() == 3);
static_assert(kAadVersion < 24);

}  // namespace quorvel::sync::crypto
