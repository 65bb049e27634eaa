// Remote ops for replay tests: built by hand with readable defaults, or
// taken from the op log of another test space (as a peer would send them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "replay/remote_op.h"

namespace quorvel::testing {

// A 26-character device id of the test alphabet: "0" followed by 25 copies
// of `fill` (a Crockford letter or digit), e.g. device_id('A').
std::string device_id(char fill);

// The HLC text of (wall_ms, counter, device).
std::string hlc_text(uint64_t wall_ms, uint32_t counter, const std::string& device);

// One remote op; op_id is a fresh ULID unless given.
replay::RemoteOp remote_op(std::string entity, std::string entity_id, std::string kind,
                           nlohmann::json payload, std::string hlc, int64_t origin_seq,
                           std::string op_id = "");

// Every op of the log in HLC order, as the engine would hand them over.
std::vector<replay::RemoteOp> logged_remote_ops(db::Connection& conn);

}  // namespace quorvel::testing
