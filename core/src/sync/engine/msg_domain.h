// The domain each engine message is sealed under: Ops frames under Ops,
// hellos and wants under Control, the five image blob messages under
// ImageBlobs. The sender seals by it and the receiver refuses a message that
// opened under another domain, so both ends must agree: never move a
// variant to another domain. Pure; safe from any thread.
#pragma once

#include "sync/crypto/domain.h"
#include "sync/engine/msg.h"

namespace quorvel::sync::crypto {

Domain domain_of(const engine::Msg& msg);

}  // namespace quorvel::sync::crypto
