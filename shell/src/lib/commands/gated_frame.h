// The two frames of the board commands that the board column gate decides
// on: the gated write frame (column changes and card moves) and the gate
// read ("board_column_gate").
//
// Gated write: the write frame of a space command (lookup, database lock,
// clock lock, restart refusal) and, with both locks still held, one
// observation of the gate's runtime facts right before the core operation,
// so that the core decides on the state of the space's runtime at the time
// of the write. Gate read: the lookup and the database lock alone, then the
// same observation.
//
// The observation takes the supervisor's table lock (reader) and the space's
// status lock, each only for its read. Called on the main thread.
#pragma once

#include <string_view>

#include "board/gate/runtime_facts.h"
#include "commands/space_frame.h"

namespace quorvel::app_lib {

// The runtime facts of the space as the supervisor sees them now.
inline Result<board::gate::RuntimeFacts> observe_gate_facts(App& app, std::string_view space_id) {
  QV_ASSIGN(ManagedState * state, managed(app, "board command", "spaces"));
  return board::gate::RuntimeFacts::observe(*state->spaces->supervisor, space_id);
}

// `op(db::Connection&, clock::Clock&, const board::gate::RuntimeFacts&)`
// returns a Result of the answer.
template <class Op>
dispatch::CommandResult in_gated_write_frame(App& app, std::string_view space_id, Op&& op) {
  return in_write_frame(app, space_id,
                        [&](db::Connection& conn, clock::Clock& clock) -> dispatch::CommandResult {
                          QV_ASSIGN(auto facts, observe_gate_facts(app, space_id));
                          return op(conn, clock, facts);
                        });
}

// `op(db::Connection&, const board::gate::RuntimeFacts&)` returns a Result
// of the answer.
template <class Op>
dispatch::CommandResult in_gate_read_frame(App& app, std::string_view space_id, Op&& op) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> dispatch::CommandResult {
    QV_ASSIGN(auto facts, observe_gate_facts(app, space_id));
    return op(conn, facts);
  });
}

// The gated write frame around an operation that answers nothing: the
// command's result is null.
template <class Op>
dispatch::CommandResult in_gated_change(App& app, std::string_view space_id, Op op) {
  return in_gated_write_frame(
      app, space_id,
      [&](db::Connection& conn, clock::Clock& clock,
          const board::gate::RuntimeFacts& facts) -> dispatch::CommandResult {
        QV_TRY(op(conn, clock, facts));
        return dispatch::Json(nullptr);
      });
}

}  // namespace quorvel::app_lib
