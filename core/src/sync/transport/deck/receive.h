// The receiver's side of sealing: one frame from the relay or a LAN link is
// tried under the domains in a fixed order (Msg under Ops, Control and
// ImageBlobs, then BootMsg under Snapshot), and the first domain under which
// it opens decides. The router and the test harness call this one function
// and turn its five outcomes into deliveries or refusals. Pure apart from
// the key derivations of each attempt (at most four); safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "sync/boot/boot_msg.h"
#include "sync/crypto/domain.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg.h"

namespace quorvel::sync::crypto {

// Where the frame came from, as the carrier delivered it.
struct Arrival {
  std::string_view account_id;  // the receiver's own account id
  std::string_view from;        // the sending device's id
  std::string_view to;          // the receiver's own id, or kAllDevices
};

// An engine message that opened under its variant's domain.
struct ReceivedMsg {
  engine::Msg msg;
  Domain domain;
};

// A snapshot message (opened under Snapshot), for the initial sync.
struct ReceivedBoot {
  boot::BootMsg msg;
};

// Authentic under `domain` but not a message of that domain's type: most
// likely a peer running a newer version. No later domain was tried.
struct Undecodable {
  Domain domain;
};

// Did not open under any domain (too short, wrong key, altered bytes or
// another context).
struct Unopenable {};

// An engine message that opened under a domain that is not its variant's;
// `label` names the domain under which it opened (label_of(domain)).
struct DomainMismatch {
  Domain domain;
  std::string_view label;
};

using Received = std::variant<ReceivedMsg, ReceivedBoot, Undecodable, Unopenable, DomainMismatch>;

// Never throws for any frame; derives one key per attempt and wipes each.
Received receive_frame(AccountKey root, const Arrival& arrival, std::span<const uint8_t> frame);

}  // namespace quorvel::sync::crypto
