/*
 * Takes a remote op through checks that need no database, then through one transaction that looks
 * it up in the log, appends it, hands it to an applier chosen from a table, and lets the clock
 * observe its HLC. The marker row in sync_replay_active is inserted before the append and deleted
 * before COMMIT, so it is never committed. An early return after BEGIN rolls back through a guard
 * object. The two public overloads share this path and differ in whether image renumberings are
 * collected for the caller.
 */
#include "replay/apply.h"

#include <fmt/format.h>

#include "base/bug.h"
#include "clock/hlc.h"
#include "oplog/append.h"
#include "replay/appliers.h"
#include "replay/image_appliers.h"
#include "replay/log_checks.h"
#include "replay/shape.h"

namespace quorvel::replay {
namespace {

using Applier = OpResult<Outcome> (*)(db::Connection&, clock::Clock&, const RemoteOp&,
                                      const clock::Hlc&, DueCorrections*);

// One line of the dispatch table. The views refer to string literals, so they stay valid for the
// whole run.
struct Route {
  std::string_view entity;
  std::string_view kind;
  Applier apply;
};

// Adapts an applier that needs only the connection and the op.
template <OpResult<Outcome> (*F)(db::Connection&, const RemoteOp&)>
OpResult<Outcome> plain(db::Connection& conn, clock::Clock&, const RemoteOp& op,
                        const clock::Hlc&, DueCorrections*) {
  // F is a template argument, not a captured value, so each instance is an ordinary function that
  // fits the Applier pointer type and can stand in a constexpr table.
  return F(conn, op);
}

// The tombstone adapters exist to supply the table name, which is not the entity name: "item" maps
// to "items" and "comment" to "item_comment".
OpResult<Outcome> item_tombstone(db::Connection& conn, clock::Clock&, const RemoteOp& op,
                                 const clock::Hlc&, DueCorrections*) {
  return apply_entity_tombstone(conn, "items", op.entity_id);
}
OpResult<Outcome> topic_tombstone(db::Connection& conn, clock::Clock&, const RemoteOp& op,
                                  const clock::Hlc&, DueCorrections*) {
  return apply_entity_tombstone(conn, "topics", op.entity_id);
}
OpResult<Outcome> comment_tombstone(db::Connection& conn, clock::Clock&, const RemoteOp& op,
                                    const clock::Hlc&, DueCorrections*) {
  return apply_entity_tombstone(conn, "item_comment", op.entity_id);
}

// A new entity or kind needs a row here, or applier_of raises a bug. Both link kinds share one
// applier, which gets the whole op and can tell them apart. apply_image_add stands without an
// adapter because it has the full Applier signature.
constexpr Route kRoutes[] = {
    {"item", "create", plain<apply_item_create>},
    {"item", "set_field", plain<apply_item_set_field>},
    {"item", "tombstone", item_tombstone},
    {"topic", "create", plain<apply_topic_create>},
    {"topic", "set_field", plain<apply_topic_set_field>},
    {"topic", "tombstone", topic_tombstone},
    {"link", "link_add", plain<apply_link>},
    {"link", "link_remove", plain<apply_link>},
    {"comment", "create", plain<apply_comment_create>},
    {"comment", "tombstone", comment_tombstone},
    {"image", "image_add", apply_image_add},
    {"image", "image_tombstone", plain<apply_image_tombstone>},
    {"space", "set_field", plain<apply_space_set_field>},
    {"device", "set_field", plain<apply_device_set_field>},
    {"board_column", "create", plain<apply_board_column_create>},
    {"board_column", "set_field", plain<apply_board_column_set_field>},
    {"board_column", "tombstone", plain<apply_board_column_tombstone>},
};

Applier applier_of(const RemoteOp& op) {
  for (const auto& route : kRoutes) {
    if (route.entity == op.entity && route.kind == op.kind) return route.apply;
  }
  // A pair missing from the table is treated as a programming error, not as a rejected op.
  raise_bug(fmt::format("回放分派遇到未知 op {}/{},必是 bug:词汇表已在入口校验", op.entity,
                        op.kind));
}

// Every return after BEGIN that did not commit rolls back: the op's log
// row, the marker row and every change of the applier go together. SQLite
// may have rolled back already after some errors, hence the check; a
// failing ROLLBACK leaves nothing more to do.
class RollbackUnlessCommitted {
 public:
  // Create it only after BEGIN has succeeded; otherwise it could roll back a transaction that it
  // did not open.
  explicit RollbackUnlessCommitted(db::Connection& conn) : conn_(conn) {}
  // A copy would carry its own committed flag and could roll back while the original is still in
  // use.
  RollbackUnlessCommitted(const RollbackUnlessCommitted&) = delete;
  RollbackUnlessCommitted& operator=(const RollbackUnlessCommitted&) = delete;
  ~RollbackUnlessCommitted() {
    if (!committed_ && conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
  }
  void committed() { committed_ = true; }

 private:
  db::Connection& conn_;
  bool committed_ = false;
};

// A failure here is reported as local, not as a rejection: these fixed statements say nothing
// about the op itself.
OpStatus run_local(db::Connection& conn, std::string_view sql) {
  auto ran = conn.execute_cached(sql);
  if (!ran) return local(ran.error());
  return {};
}

OpResult<Outcome> apply_in_transaction(db::Connection& conn, clock::Clock& clock,
                                       const RemoteOp& op, DueCorrections* due) {
  auto parsed = clock::Hlc::parse(op.hlc);
  if (!parsed) return rejected(parsed.error().message);
  // A peer's far-future stamp would drag every device's clock along with it;
  // the bound is fixed, not taken from the local clock, so every device
  // gives the same verdict on the op.
  if (parsed->wall_ms > MAX_OP_WALL_MS) {
    // The limit itself passes: a wall time of 253402300799999 is accepted and 253402300800000 is
    // refused.
    return rejected(fmt::format("op 的 HLC 时刻晚于 9999-12-31T23:59:59.999Z,拒收:{}", op.hlc));
  }
  OP_TRY(validate_op_shape(op));

  // A deferred transaction takes no lock until the first access, so an op found in the log ends
  // without asking for the write lock.
  OP_TRY(run_local(conn, "BEGIN DEFERRED"));
  RollbackUnlessCommitted guard(conn);

  OP_ASSIGN(std::optional<bool> logged, as_local(logged_op_matches(conn, op)));
  if (logged) {
    // The same op delivered again stops here: no applier runs, the clock does not observe it, and
    // the guard ends the transaction.
    if (*logged) return outcome(OutcomeKind::AlreadyLogged);
    return rejected(
        fmt::format("op {} 已在日志但内容/坐标不同(分叉或数据损坏),拒收", op.op_id));
  }

  OP_TRY(run_local(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)"));
  // The log row must be there before the applier runs, because the appliers work out links from
  // the log, this op included.
  auto appended = oplog::append_remote(conn, op.op_id, op.hlc, op.entity, op.entity_id, op.kind,
                                       op.payload, op.origin_seq);
  if (!appended) return db_err(fmt::format("远端 op 入库失败({})", op.op_id), appended.error());

  // Outcomes such as Superseded or TargetTombstoned are successes: the op stays in the log
  // although no row changed. An error undoes the append too, so an op that was waiting for its
  // create can be retried without being taken for AlreadyLogged.
  OP_ASSIGN(Outcome result, applier_of(op)(conn, clock, op, *parsed, due));

  // Observed only once the applier has succeeded, so a rejected op does not move the clock.
  OP_TRY(as_local(clock.observe(conn, *parsed)));
  OP_TRY(run_local(conn, "DELETE FROM sync_replay_active"));
  OP_TRY(run_local(conn, "COMMIT"));
  // Set only after COMMIT has succeeded. If COMMIT fails and the transaction is still open, the
  // guard rolls it back.
  guard.committed();
  return result;
}

}  // namespace

OpResult<Outcome> apply_remote_op(db::Connection& conn, clock::Clock& clock, const RemoteOp& op) {
  return apply_in_transaction(conn, clock, op, nullptr);
}

OpResult<Outcome> apply_remote_op(db::Connection& conn, clock::Clock& clock, const RemoteOp& op,
                                  DueCorrections& due) {
  // Only what was committed is due: an op rolled back renumbered nothing.
  DueCorrections mine;
  // On failure this returns at once and the local collection is dropped, leaving the caller's
  // untouched.
  OP_ASSIGN(Outcome result, apply_in_transaction(conn, clock, op, &mine));
  // Hands over one list per item: two renumbered images of one item give a single add with two
  // entries. An op already logged ran no applier, so there is nothing to add.
  for (const auto& [item_id, images] : mine.by_item) {
    std::vector<Renumber> renumbers;
    for (const auto& [image_id, r] : images) renumbers.push_back(r);
    due.add(item_id, renumbers);
  }
  return result;
}

}  // namespace quorvel::replay
