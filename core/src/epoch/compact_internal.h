// The steps compaction is made of, shared by its files: the checks before
// the transaction and the self-checks before the commit.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "epoch/compact.h"
#include "epoch/fingerprints.h"
#include "epoch/image_digests.h"
#include "epoch/schema_check.h"

namespace quorvel::epoch {

// What the checks before the transaction found.
struct CompactPlan {
  CompactKind kind = CompactKind::Unconfigured;
  std::string old_device_id;
  std::string new_device_id;
  std::optional<std::string> pending_device_key;  // Configured: the new device's seed, as hex
};

// Schema, integrity, missing image bytes, account keys and the pending
// identity: refuses before anything is written.
Result<CompactPlan> plan_compaction(db::Connection& conn);

// The state taken right after the transaction began.
struct BeforeState {
  Fingerprint fingerprint;
  std::map<std::string, std::string> meta;
  std::vector<SchemaRow> oplog_schema;
};

// The self-checks on the rewritten space, in the transaction; the images'
// digests come through the compaction's memo.
Status audit_compaction(db::Connection& conn, const CompactPlan& plan, const BeforeState& before,
                        const std::optional<std::array<unsigned char, 32>>& new_account_key,
                        ImageDigests& digests);

// "[" rows joined by ", " "]", each row ("type", "name", "sql").
std::string debug_rows(const std::vector<SchemaRow>& rows);

}  // namespace quorvel::epoch
