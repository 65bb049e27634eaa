// Test-only writer of ServerMsg with the body as the array of its fields by
// position, the other body form that the reader takes beside the map that
// encode_server() writes: a kind without fields is its bare name; a kind
// with fields is a map of one entry from its name to the array of its field
// values in declaration order; an absent optional field written as null;
// shortest heads, definite lengths, no tags. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "sync_proto/encode_server.h"
#include "sync_proto/server_msg.h"

namespace quorvel::sync_proto::testing {

std::vector<uint8_t> write_server_msg_by_position_for_test(const ServerMsg& msg);

enum class BodyForm { ByName, ByPosition };

// The message with its body by name (the real writer) or by position.
inline std::vector<uint8_t> written_in(const ServerMsg& msg, BodyForm form) {
  return form == BodyForm::ByName ? encode_server(msg) : write_server_msg_by_position_for_test(msg);
}

}  // namespace quorvel::sync_proto::testing
