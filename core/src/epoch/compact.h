// Op-log compaction: the whole op log of a space is replaced by a baseline
// (the ops that state its present rows) under a new device identity, in one
// immediate transaction that commits only after self-checks show the user
// tables unchanged, the op log the same table with the same constraints, the
// strict audits passing and sync_meta changed only where compaction means
// to. A refusal at any step leaves the database exactly as it was.
//
// The caller holds the connection for the whole call with no transaction
// open. After a success the device id and last HLC have changed: a clock
// loaded before the call must be loaded again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::epoch {

// Configured: the space belongs to a sync account (all four account keys
// are in sync_meta); Unconfigured: none of them is.
enum class CompactKind { Configured, Unconfigured };
std::string_view kind_name(CompactKind kind);

struct CompactReport {
  std::string device_id;                     // the space's new device id
  std::optional<std::string> recovery_code;  // Configured: the new account key's text
  uint64_t baseline_ops = 0;
  CompactKind kind = CompactKind::Unconfigured;
};

Result<CompactReport> compact_inner(db::Connection& conn);

}  // namespace quorvel::epoch
