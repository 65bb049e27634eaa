// decode: reads the one ServerMsg at the front of a binary WebSocket frame.
//
// The frame is the message's name as a text string (followed, for a kind
// with fields, by its body as the next item), or a map of exactly one entry
// from the name to the body. A body is a map of the kind's fields by name or
// an array of them by position, of definite or indefinite length. Whatever
// follows the last item the message needs is not looked at. Every other
// shape, and every malformed byte, gives DecodeError: no partial message, no
// default values. No input stops the program, and a declared length or
// count larger than the frame can hold reserves no more than 1 MiB.
//
// Pure and stateless; call it from any thread, any number at once.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "sync_proto/server_msg.h"

namespace quorvel::sync_proto {

// The frame could not be read as a ServerMsg. Carries nothing on purpose:
// callers report every refusal with one sentence.
struct DecodeError {
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

using DecodeResult = std::variant<ServerMsg, DecodeError>;

// The frame is only read; the message owns copies of its texts and bytes.
DecodeResult decode(std::span<const uint8_t> frame);

}  // namespace quorvel::sync_proto
