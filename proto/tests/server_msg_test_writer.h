// Test-only writer of ServerMsg, by the conventions the client's encoder
// follows: a kind without fields is its bare name; a kind with fields is a
// map of one entry from its name to its body; fields in declaration order;
// an absent optional field written as null; shortest heads, definite
// lengths, no tags. The body is the map of fields by name or, as the server
// may also send it, the array of them by position. It stands in for the
// server's own writer until that exists. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "sync_proto/server_msg.h"

namespace quorvel::sync_proto::testing {

enum class BodyForm { ByName, ByPosition };

std::vector<uint8_t> write_server_msg_for_test(const ServerMsg& msg, BodyForm form);

}  // namespace quorvel::sync_proto::testing
