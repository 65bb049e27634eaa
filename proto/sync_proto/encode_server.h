// encode_server: writes a ServerMsg as the one CBOR data item that fills one
// WebSocket binary message, for the relay side of the protocol. The layout
// is the one encode() gives client messages: a kind without fields is the
// bare text of its name, any other kind a map of one pair from its name to
// the map of its fields in declaration order; an absent optional field is
// null; lists are always written, empty ones as an empty array; a roster
// entry is the map of "device" and "admin"; names of kinds, fields and
// enumeration values as text; heads in their shortest form, definite
// lengths, no tags. decode() reads every message back as itself.
//
// Pure; checks nothing and cannot fail. Call it from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "sync_proto/server_msg.h"

namespace quorvel::sync_proto {

std::vector<uint8_t> encode_server(const ServerMsg& msg);

}  // namespace quorvel::sync_proto
