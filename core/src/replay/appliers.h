// The appliers of items, topics, spaces, devices, comments, links and board
// columns: each turns one validated remote op into row changes, inside the
// op's transaction, after the op was appended to the log and the replay
// marker row inserted. Creates and tombstones are final; fields follow
// last-writer-wins by HLC; a link is an observed-remove set over the log.
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include "db/sqlite.h"
#include "replay/field_rules.h"
#include "replay/op_result.h"
#include "replay/remote_op.h"

namespace quorvel::replay {

// The constant UPDATE of one settable field: ?1 the value, ?2 the row id.
// Picking a whole statement by the field keeps every field name out of SQL
// built at run time.
struct FieldStatement {
  std::string_view field;
  std::string_view sql;
};

// The statement of `field`, or nullptr when the entity has no such column.
inline const FieldStatement* find_field_statement(std::span<const FieldStatement> statements,
                                                  std::string_view field) {
  for (const auto& s : statements) {
    if (s.field == field) return &s;
  }
  return nullptr;
}

// Binds a converted field value (NULL, integer or text) to parameter `index`.
inline Status bind_sql_value(db::Statement& stmt, int index, const SqlValue& value) {
  return std::visit([&](const auto& v) { return stmt.bind(index, v); }, value);
}

// Runs one field's UPDATE through the connection's statement cache.
inline Status run_field_update(db::Connection& conn, std::string_view sql, const SqlValue& value,
                               std::string_view id) {
  QV_ASSIGN(db::Statement stmt, conn.prepare_cached(sql));
  QV_TRY(bind_sql_value(stmt, 1, value));
  QV_TRY(stmt.bind(2, id));
  return stmt.run();
}

// The column an item's stage names must have a row (a tombstoned column
// still has one); `what` says where the stage came from ("create.stage" or
// "set_field{stage}").
OpStatus require_stage_column(db::Connection& conn, std::string_view stage,
                              std::string_view what, std::string_view item_id);

OpResult<Outcome> apply_item_create(db::Connection& conn, const RemoteOp& op);
OpResult<Outcome> apply_item_set_field(db::Connection& conn, const RemoteOp& op);
OpResult<Outcome> apply_topic_create(db::Connection& conn, const RemoteOp& op);
OpResult<Outcome> apply_topic_set_field(db::Connection& conn, const RemoteOp& op);
OpResult<Outcome> apply_space_set_field(db::Connection& conn, const RemoteOp& op);
OpResult<Outcome> apply_device_set_field(db::Connection& conn, const RemoteOp& op);
OpResult<Outcome> apply_comment_create(db::Connection& conn, const RemoteOp& op);
OpResult<Outcome> apply_link(db::Connection& conn, const RemoteOp& op);
OpResult<Outcome> apply_board_column_create(db::Connection& conn, const RemoteOp& op);
OpResult<Outcome> apply_board_column_set_field(db::Connection& conn, const RemoteOp& op);
OpResult<Outcome> apply_board_column_tombstone(db::Connection& conn, const RemoteOp& op);

}  // namespace quorvel::replay
