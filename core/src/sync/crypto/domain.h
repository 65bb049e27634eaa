// The message domains of sealed peer frames. Each domain has its own key
// (derived from the account key with its label) and its label is part of the
// associated data, so a frame sealed for one purpose never opens as another.
// The enum's values are not sent, but their order is the receiver's order of
// trial: never reorder. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "sync/crypto/wire_constants.h"

namespace quorvel::sync::crypto {

enum class Domain : uint8_t {
  Ops,
  Control,
  Snapshot,
  ImageBlobs,
  LanHandshake,
};

// The domain's fixed lower-case ASCII label (wire_constants.h).
constexpr std::string_view label_of(Domain domain) {
  switch (domain) {
    case Domain::Ops: return kOpsLabel;
    case Domain::Control: return kControlLabel;
    case Domain::Snapshot: return kSnapshotLabel;
    case Domain::ImageBlobs: return kImageBlobsLabel;
    case Domain::LanHandshake: return kLanHandshakeLabel;
  }
  return kOpsLabel;  // unreachable: every enumerator is handled above
}

}  // namespace quorvel::sync::crypto
