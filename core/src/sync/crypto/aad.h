// The context of one sealed frame and the associated data built from it.
// The associated data is never sent: sender and receiver each build it from
// what they know (account, sender, recipient, domain), so both must write it
// byte for byte alike. Its layout is a wire format: never change it without
// a new kAadVersion. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sync/crypto/domain.h"

namespace quorvel::sync::crypto {

// The recipient of a message to every device of the account.
inline constexpr std::string_view kAllDevices = "*";

// Borrowed by the caller for one seal or open call; the views must outlive it.
struct FrameCtx {
  std::string_view account_id;  // the account's ULID
  std::string_view from;        // the sending device's id
  std::string_view to;          // the receiving device's id, or kAllDevices
  Domain domain = Domain::Ops;
};

// The CBOR array [kAadVersion, account_id, from, to, label] with definite
// lengths and shortest heads.
std::vector<uint8_t> frame_aad(const FrameCtx& ctx);

}  // namespace quorvel::sync::crypto
