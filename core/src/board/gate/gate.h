// The board column gate: whether this device may emit board_column ops, and
// move tasks into custom columns, in a space. Devices that don't know board
// columns would stall on such ops, so in a space that belongs to a sync
// account the gate lets them through only once every device of the account
// has announced board_columns_v1; in a purely local space it always does.
// The first change let through for an account writes a latch into the
// space's sync_meta, and from then on that account stays open.
//
// Every function reads the space's connection with the caller's database
// lock held; ensure_can_emit runs inside the caller's transaction, so a latch
// it writes commits or rolls back with the operation. The facts come from
// RuntimeFacts::observe, taken once before the operation.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "board/gate/runtime_facts.h"
#include "db/sqlite.h"

namespace quorvel::board::gate {

// The sync_meta key of the latch, and the head of its value: the value is
// LATCH_CAPABILITY, one blank and the account id. Stored: never change them.
inline constexpr std::string_view LATCH_KEY = "board_columns_latch";
inline constexpr std::string_view LATCH_CAPABILITY = "board_columns_v1";

// The refusals, also the reasons the column manager shows.
inline constexpr std::string_view CONFIG_TRANSITION_TEXT =
    "正在改同步配置(创号 / 加入账户 / 恢复备份),这一步稍后再试";
inline constexpr std::string_view PEERS_NOT_READY_TEXT =
    "这个空间已加入账户,自定义看板列要等账户里全部设备都升到支持它的版本才能用";

enum class Verdict {
  local = 0,              // no account, no initial sync, no identity change, no engine: allowed
  latched = 1,            // the latch names the current account: allowed
  peers_ready = 2,        // account, no latch, every peer ready: allowed, writes the latch
  config_transition = 3,  // a sync configuration is being changed: refused
  closed = 4,             // an account (or signs of one) and not every peer ready: refused
};

struct Evaluation {
  Verdict verdict = Verdict::closed;
  std::string account_id;  // set for Verdict::peers_ready only

  friend bool operator==(const Evaluation&, const Evaluation&) = default;
};

enum class Explanation {
  allowed = 0,
  config_transition = 1,
  peers = 2,
};

// The latch value for an account: "board_columns_v1 <account id>".
std::string latch_value(std::string_view account_id);

// The verdict for the space; a failed read ends the evaluation with its
// error. Writes nothing.
Result<Evaluation> evaluate(db::Connection& conn, const RuntimeFacts& facts);

// Verdicts 0 to 2 are allowed, 3 is the configuration change, 4 the peers.
// Writes nothing.
Result<Explanation> explain(db::Connection& conn, const RuntimeFacts& facts);

// Nothing when allowed (writing the latch at Verdict::peers_ready, inside the
// caller's transaction), else the refusal sentence.
Status ensure_can_emit(db::Connection& conn, const RuntimeFacts& facts);

}  // namespace quorvel::board::gate
