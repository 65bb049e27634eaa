/*
 * Drives the notebook's own operations on one space so that its rows and its op log agree, then
 * hands back the ids a test needs to damage one of them. Steps run in a fixed order because later
 * calls take ids made earlier: the topic is filed with the idea, and comments and images hang on
 * it. The two helpers below bypass those operations and touch only the log.
 */
#include "sync/boot/audit_space.h"

#include <vector>

#include "board/columns.h"
#include "comments/comments.h"
#include "identity/device_roster.h"
#include "images/images.h"
#include "notes/filing.h"
#include "notes/ideas.h"
#include "notes/topics.h"
#include "oplog/canonical_json.h"
#include "task/tasks.h"

namespace quorvel::testing {

NotebookIds build_notebook_space(TestSpace& space) {
  db::Connection& conn = space.conn;
  clock::Clock& clk = space.clock;
  NotebookIds ids;

  ids.idea = must(notes::capture(conn, clk, "第一条灵感"));
  must_ok(notes::edit(conn, clk, ids.idea, "第一条灵感,改过一次"));
  ids.topic = must(notes::create_topic(conn, clk, "读书"));
  must_ok(notes::set_topic_color(conn, clk, ids.topic, "#336699"));
  must(notes::file_to_topic(conn, clk, ids.idea, ids.topic, std::nullopt));

  // Priority goes from 2 to none and the due day moves by one, so the log holds superseded values.
  // The row must show the last write, not the first.
  ids.task = must(task::create(conn, clk, "写周报", "2031-05-06", int64_t{2}, std::nullopt));
  must_ok(task::set_due(conn, clk, ids.task, "2031-05-07"));
  must_ok(task::set_priority(conn, clk, ids.task, std::nullopt));

  ids.comment = must(comments::add(conn, clk, ids.idea, "留言一"));
  ids.removed_comment = must(comments::add(conn, clk, ids.idea, "留言二"));
  must_ok(comments::remove(conn, clk, ids.removed_comment));

  // Both attaches use the same bytes, yet they give two images with their own ids and numbers 1
  // and 2.
  const std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  ids.kept_image = must(images::attach(conn, clk, ids.idea, png, "image/png")).id;
  ids.removed_image = must(images::attach(conn, clk, ids.idea, png, "image/png")).id;
  must_ok(images::remove(conn, clk, ids.removed_image));

  ids.purged_idea = must(notes::capture(conn, clk, "要删的灵感"));
  // This comment's id is not kept, as it is meant to go with its idea in the purge.
  must(comments::add(conn, clk, ids.purged_idea, "随宿主而去"));
  must_ok(notes::archive(conn, clk, ids.purged_idea));
  must_ok(notes::purge(conn, clk, ids.purged_idea));

  ids.deleted_topic = must(notes::create_topic(conn, clk, "旧主题"));
  must_ok(notes::delete_topic(conn, clk, ids.deleted_topic));

  ids.column = must(board::create_column(conn, clk, "评审", board::gate::RuntimeFacts{}));
  must_ok(board::rename_column(conn, clk, ids.column, "评审中", board::gate::RuntimeFacts{}));
  ids.deleted_column = must(board::create_column(conn, clk, "临时", board::gate::RuntimeFacts{}));
  must_ok(board::delete_column(conn, clk, ids.deleted_column, board::gate::RuntimeFacts{}));

  must_ok(identity::set_device_alias(conn, clk, clk.device_id, std::string("书房电脑")));
  return ids;
}

void insert_op(db::Connection& conn, const std::string& op_id, const std::string& hlc,
               const std::string& entity, const std::string& entity_id, const std::string& kind,
               const nlohmann::json& payload, int64_t origin_seq) {
  // Only the log row is written, so the entity's own table stays as it was. The caller picks an
  // origin_seq that leaves no hole: 1 for a device new to the log.
  must(conn.execute(
      "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      op_id, hlc, entity, entity_id, kind, oplog::canonical_json(payload), origin_seq));
}

void allow_oplog_edits(db::Connection& conn) {
  // Nothing puts the triggers back, so the log stays editable for as long as this database lives.
  must_exec(conn, "DROP TRIGGER trg_oplog_immutable; DROP TRIGGER trg_oplog_no_delete");
}

}  // namespace quorvel::testing
