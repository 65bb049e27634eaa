// decode_client: reads the one ClientMsg at the front of a binary WebSocket
// frame, for the relay side of the protocol. It takes every shape that
// decode() takes for a server message: the kind's bare name (followed, for a
// kind with fields, by its body as the next item) or a map of exactly one
// entry from the name to the body; a body as a map of fields by name or an
// array of them by position, of definite or indefinite length; unknown keys
// skipped; whatever follows the last item the message needs not looked at.
// A `caps` key missing from a map body reads as the empty list (encode()
// leaves it out when empty); in the positional form it needs its element.
//
// The reader checks types only: ids, key and signature lengths are taken
// as they come. Every other shape, and every malformed byte, gives
// DecodeError; no input stops the program, and a declared length or count
// larger than the frame can hold reserves no more than 1 MiB.
//
// Pure and stateless; call it from any thread, any number at once.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "sync_proto/client_msg.h"
#include "sync_proto/decode.h"

namespace quorvel::sync_proto {

using ClientDecodeResult = std::variant<ClientMsg, DecodeError>;

// The frame is only read; the message owns copies of its texts and bytes.
ClientDecodeResult decode_client(std::span<const uint8_t> frame);

}  // namespace quorvel::sync_proto
