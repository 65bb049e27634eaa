// import_attached and materialize_task_seed_columns: the transaction of an
// import, with the snapshot attached as "boot".
#include <fmt/format.h>

#include <tuple>
#include <vector>

#include "board/audits.h"
#include "board/seed_columns.h"
#include "clock/hlc.h"
#include "repo/time_text.h"
#include "sync/boot/boot_test_hooks.h"
#include "sync/boot/import_snapshot.h"
#include "sync/boot/op_backed_audits.h"
#include "sync/boot/structural_audits.h"
#include "sync/boot/tombstone_audits.h"
#include "sync/transport/common/config.h"

namespace quorvel::sync::boot {

namespace {

// These labels go to the audits along with the schema prefix, to tell which of the two databases
// is being judged.
constexpr std::string_view kLocal = "本机";
constexpr std::string_view kSnapshot = "快照";

// One table copy; its rows copied, or "导入 {table} 失败:{error}".
Result<uint64_t> copy_rows(db::Connection& conn, std::string_view table, const std::string& sql) {
  auto copied = conn.execute(sql);
  if (!copied.ok()) return fail(fmt::format("导入 {} 失败:{}", table, copied.error().message));
  return static_cast<uint64_t>(*copied);
}

// Each audit judges the local tables first and the snapshot second, before any row is copied.
// Afterwards the two sets of rows share the same tables, and a failure could no longer be put down
// to one side. The empty prefix means the main database, "boot." the attached one.
Status pre_copy_audits(db::Connection& conn) {
  for (auto [prefix, label] : {std::pair{std::string_view(), kLocal},
                               std::pair{std::string_view("boot."), kSnapshot}}) {
    QV_TRY(audit_space_profile_semantics(conn, prefix, label));
  }
  for (auto [prefix, label] : {std::pair{std::string_view(), kLocal},
                               std::pair{std::string_view("boot."), kSnapshot}}) {
    QV_TRY(audit_device_profile_semantics(conn, prefix, label));
  }
  for (auto [prefix, label] : {std::pair{std::string_view(), kLocal},
                               std::pair{std::string_view("boot."), kSnapshot}}) {
    QV_TRY(audit_comment_semantics(conn, prefix, label));
  }
  for (auto [prefix, label] : {std::pair{std::string_view(), kLocal},
                               std::pair{std::string_view("boot."), kSnapshot}}) {
    QV_TRY(board::audit_board_column_semantics(conn, prefix, label));
  }
  return {};
}

// The copies in the order of the schema's foreign keys.
Result<ImportOutcome> copy_tables(db::Connection& conn) {
  ImportOutcome out;
  QV_ASSIGN(out.topic_count,
            copy_rows(conn, "topics",
                      "INSERT INTO topics (id, title, created_at, updated_at, color, position, kind) "
                      "SELECT id, title, created_at, updated_at, color, position, kind FROM boot.topics"));
  // Seed columns are not copied, so the local rows keep their place. materialize_task_seed_columns
  // later brings the task seeds among them up to the merged log.
  QV_TRY(copy_rows(conn, "board_column",
                   fmt::format("INSERT INTO board_column (id, title, kind, system, position, "
                               "created_at, tombstoned_at) SELECT id, title, kind, system, position, "
                               "created_at, tombstoned_at FROM boot.board_column WHERE id NOT IN {}",
                               board::seed_ids_sql())));
  // There is no conflict clause, so a row that breaks a constraint fails the copy and with it the
  // import, instead of being merged or skipped.
  QV_ASSIGN(out.item_count,
            copy_rows(conn, "items",
                      "INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, "
                      "due_on, priority, position, sealed_at, born_stage, done_at, born_device) "
                      "SELECT id, content, stage, created_at, updated_at, archived_at, due_on, "
                      "priority, position, sealed_at, born_stage, done_at, born_device FROM boot.items"));
  QV_ASSIGN(out.link_count,
            copy_rows(conn, "item_topic",
                      "INSERT INTO item_topic (item_id, topic_id) SELECT item_id, topic_id "
                      "FROM boot.item_topic"));
  QV_ASSIGN(out.image_count,
            copy_rows(conn, "item_image",
                      "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
                      "SELECT id, item_id, seq, data, mime, created_at FROM boot.item_image"));
  QV_TRY(copy_rows(conn, "item_comment",
                   "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
                   "SELECT id, item_id, content, created_at, born_device FROM boot.item_comment"));
  // Both sides may hold a counter for one item, and the larger wins so that no used number is
  // handed out again: local 3 and snapshot 7 give 7, local 7 and snapshot 5 stay 7. SQLite needs
  // the WHERE true, or it would read ON as a join condition of the SELECT.
  QV_TRY(copy_rows(conn, "item_image_counter",
                   "INSERT INTO item_image_counter (item_id, last_seq) SELECT item_id, last_seq "
                   "FROM boot.item_image_counter WHERE true ON CONFLICT(item_id) DO UPDATE SET "
                   "last_seq = max(last_seq, excluded.last_seq)"));
  // revision_id is left out of the column list; reading in its order inserts the revisions in the
  // sequence they had in the snapshot.
  QV_ASSIGN(out.revision_count,
            copy_rows(conn, "item_revisions",
                      "INSERT INTO item_revisions (item_id, content, archived_at) SELECT item_id, "
                      "content, archived_at FROM boot.item_revisions ORDER BY revision_id"));
  // From here on the main log holds local and snapshot ops together. The profile and seed column
  // steps pick their winners from it, so they must run after this copy.
  QV_ASSIGN(out.op_count,
            copy_rows(conn, "oplog",
                      "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
                      "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM boot.oplog"));
  return out;
}

// space_profile and device_profile from the merged log, never copied.
Status rebuild_profiles(db::Connection& conn) {
  // The lambda catches the early returns of the macros, so that every error from these statements
  // gets the same prefix below.
  auto name = [&]() -> Status {
    QV_ASSIGN(db::Statement stmt,
              conn.prepare("SELECT json_extract(payload, '$.value') FROM oplog WHERE entity = "
                           "'space' AND entity_id = 'profile' AND kind = 'set_field' ORDER BY hlc "
                           "DESC LIMIT 1"));
    QV_ASSIGN(bool row, stmt.step());
    // With no name op in the log, space_profile stays as it is. An op whose value is JSON null is
    // different: it is a winner, and it sets the name to NULL.
    if (!row) return {};
    std::optional<std::string> value = stmt.column_optional_text(0);
    QV_TRY(conn.execute("INSERT INTO space_profile (key, name) VALUES ('profile', ?1) ON "
                        "CONFLICT(key) DO UPDATE SET name = excluded.name",
                        value));
    return {};
  }();
  if (!name.ok()) return fail(fmt::format("物化 space_profile 失败:{}", name.error().message));
  // One row per device that has any op in the log, with the value of its set_field op of greatest
  // HLC. A device without a set_field op gets a NULL alias.
  auto aliases = conn.execute(
      "INSERT INTO device_profile (device_id, alias) SELECT o.entity_id, (SELECT "
      "json_extract(w.payload, '$.value') FROM oplog w WHERE w.entity = 'device' AND w.entity_id "
      "= o.entity_id AND w.kind = 'set_field' ORDER BY w.hlc DESC LIMIT 1) FROM (SELECT DISTINCT "
      "entity_id FROM oplog WHERE entity = 'device') o WHERE true ON CONFLICT(device_id) DO "
      "UPDATE SET alias = excluded.alias");
  if (!aliases.ok()) return fail(fmt::format("物化 device_profile 失败:{}", aliases.error().message));
  return {};
}

// Runs on the merged tables after the profiles and seed columns are rebuilt, so derived values are
// in place before they are judged. The first failure ends the run.
Status post_copy_audits(db::Connection& conn, const std::string& device_id) {
  QV_TRY(audit_dual_order(conn));
  QV_TRY(audit_tombstone_resurrection(conn));
  QV_TRY(audit_counter_governance(conn));
  QV_TRY(audit_contiguity_and_fk(conn));
  // An HLC text carries its device id from character 24 on. The query reads boot.oplog, not the
  // merged log, because the merged one may rightly hold ops this device wrote before the import.
  QV_ASSIGN(auto own, conn.query_int("SELECT COUNT(*) FROM boot.oplog WHERE substr(hlc, 24) = ?1",
                                     device_id));
  if (own.value_or(0) >= 1) {
    return fail(fmt::format(
        "导入后发现 {} 条以本机 device_id 为 origin 的 op(快照伪造本机历史),整体回滚", *own));
  }
  QV_TRY(audit_op_shapes(conn));
  QV_TRY(audit_op_backed_semantics(conn));
  return {};
}

Status check_integrity(db::Connection& conn) {
  QV_ASSIGN(auto result, conn.query_text("PRAGMA main.integrity_check"));
  // SQLite answers a clean check with the single text "ok". An absent result also compares
  // unequal, so it fails too, with an empty detail. The main. prefix keeps the attached snapshot
  // out of the check.
  if (result != "ok") {
    return fail(fmt::format("导入后 integrity_check 不过(事务内,整体回滚):{}",
                            result.value_or("")));
  }
  return {};
}

// bootstrapped_at is a plain INSERT because check_fresh_to_account has already refused a database
// that has it. Once committed, it makes that same check refuse a second import. The epoch row may
// exist already, so it is overwritten.
Status mark_bootstrapped(db::Connection& conn, clock::Clock& clock) {
  QV_TRY(conn.execute("INSERT INTO sync_meta (key, value) VALUES ('bootstrapped_at', ?1)",
                      repo::now_iso()));
  QV_TRY(conn.exec("INSERT INTO sync_meta (key, value) VALUES ('epoch', '2') ON CONFLICT(key) "
                   "DO UPDATE SET value = '2'"));
  QV_ASSIGN(auto newest, conn.query_text("SELECT MAX(hlc) FROM oplog"));
  // MAX over an empty log is NULL, which leaves the clock nothing to observe. Otherwise it is
  // shown the greatest HLC of the merged log, in the same transaction as the import.
  if (!newest) return {};
  QV_ASSIGN(clock::Hlc hlc, clock::Hlc::parse(*newest));
  return clock.observe(conn, hlc);
}

}  // namespace

// The caller must have attached the snapshot as "boot" already. Version and identity are compared
// before the transaction begins; freshness, audits, copies and clock all run inside it. Each
// failing step returns before commit is reached.
Result<ImportOutcome> import_attached(db::Connection& conn, clock::Clock& clock) {
  QV_ASSIGN(auto local_version, conn.query_int("PRAGMA user_version"));
  QV_ASSIGN(auto snapshot_version, conn.query_int("PRAGMA boot.user_version"));
  // The copies name the same columns on both sides, so the two schemas must be of one version.
  // Newer and older snapshots are refused alike.
  if (local_version.value_or(0) != snapshot_version.value_or(0)) {
    return fail(fmt::format(
        "快照版本不同(对端库 v{},本机 v{}):请两端升级到同一版本后重新引导",
        snapshot_version.value_or(0), local_version.value_or(0)));
  }
  QV_ASSIGN(auto device_id, transport::meta_get(conn, "device_id"));
  if (!device_id) return fail("sync_meta 缺 device_id(库损坏?)");
  QV_ASSIGN(auto source_device,
            conn.query_text("SELECT value FROM boot.sync_meta WHERE key = 'device_id'"));
  if (!source_device) return fail("快照缺 device_id(不是青札同步库?)");
  if (*source_device == *device_id) return fail("快照来自本机自己(引导编排出错),拒导入");

  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Asked inside the transaction, so the answer holds for the very state the copies then write to.
  QV_TRY(check_fresh_to_account(conn));
  QV_TRY(pre_copy_audits(conn));
  // Set before the first copied row and deleted just before the commit, so the flag covers every
  // table write of the import and the committed database holds none.
  QV_TRY(conn.exec("INSERT INTO sync_replay_active (flag) VALUES (1)"));
  run_step_hook_for_tests("import copying", conn.raw());
  QV_ASSIGN(ImportOutcome out, copy_tables(conn));
  QV_TRY(rebuild_profiles(conn));
  QV_TRY(materialize_task_seed_columns(conn));
  QV_TRY(post_copy_audits(conn, *device_id));
  run_step_hook_for_tests("import audited", conn.raw());
  QV_TRY(check_integrity(conn));
  QV_TRY(mark_bootstrapped(conn, clock));
  QV_TRY(conn.exec("DELETE FROM sync_replay_active"));
  run_step_hook_for_tests("import committing", conn.raw());
  QV_TRY(tx.commit());
  return out;
}

Status materialize_task_seed_columns(db::Connection& conn) {
  const std::string seeds = board::task_seed_ids_sql();
  for (std::string_view field : {"title", "position"}) {
    // {0} is both the column to write and the field name to look for. The ops with values "A" at
    // an earlier HLC and "B" at a later one give "B". The EXISTS guard leaves a seed without such
    // an op alone; without it the empty subquery would set the column to NULL.
    auto updated = conn.exec(fmt::format(
        "UPDATE board_column SET {0} = ( SELECT json_extract(w.payload, '$.value') FROM oplog w "
        "WHERE w.entity = 'board_column' AND w.entity_id = board_column.id AND w.kind = "
        "'set_field' AND json_extract(w.payload, '$.field') = '{0}' ORDER BY w.hlc DESC LIMIT 1) "
        "WHERE id IN {1} AND EXISTS ( SELECT 1 FROM oplog w WHERE w.entity = 'board_column' AND "
        "w.entity_id = board_column.id AND w.kind = 'set_field' AND json_extract(w.payload, "
        "'$.field') = '{0}')",
        field, seeds));
    if (!updated.ok()) {
      return fail(fmt::format("物化内置列的 {} 失败:{}", field, updated.error().message));
    }
  }
  // Collected first: the updates below must not run beside an open read.
  std::vector<std::tuple<std::string, std::string, std::string>> earliest;
  {
    // For tombstones the earliest op counts, not the latest as for the fields above: of two
    // deletions of one column, the one with the smaller HLC gives tombstoned_at.
    QV_ASSIGN(db::Statement stmt,
              conn.prepare(fmt::format(
                  "SELECT o.entity_id, o.op_id, o.hlc FROM oplog o WHERE o.entity = "
                  "'board_column' AND o.kind = 'tombstone' AND o.entity_id IN {} AND o.hlc = "
                  "(SELECT MIN(m.hlc) FROM oplog m WHERE m.entity = 'board_column' AND m.kind = "
                  "'tombstone' AND m.entity_id = o.entity_id)",
                  seeds)));
    for (;;) {
      QV_ASSIGN(bool row, stmt.step());
      if (!row) break;
      QV_ASSIGN(std::string column, stmt.text_at(0));
      QV_ASSIGN(std::string op_id, stmt.text_at(1));
      QV_ASSIGN(std::string hlc, stmt.text_at(2));
      earliest.emplace_back(std::move(column), std::move(op_id), std::move(hlc));
    }
  }
  for (const auto& [column, op_id, hlc] : earliest) {
    QV_ASSIGN(db::Statement current,
              conn.query_row("SELECT tombstoned_at FROM board_column WHERE id = ?1", column));
    std::optional<std::string> from = current.column_optional_text(0);
    // Ends the read before the writes below; the old value was copied into `from` first.
    current = db::Statement();
    // Already at the earliest tombstone, so neither a grant nor an update is written, and running
    // the function again changes nothing. A column with no tombstone has an empty `from`, which is
    // never equal.
    if (from == hlc) continue;
    // Records the exact change about to be made, from the old value (NULL if none) to the new,
    // under the op that causes it. It goes in before the UPDATE because the grant is meant to
    // cover that write.
    if (auto granted = conn.execute(
            "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, "
            "mode) VALUES (?1, ?2, ?3, ?4, 'apply_min')",
            column, op_id, from, hlc);
        !granted.ok()) {
      return fail(fmt::format("登记内置列「{}」的墓碑授权失败:{}", column, granted.error().message));
    }
    if (auto set = conn.execute("UPDATE board_column SET tombstoned_at = ?1 WHERE id = ?2", hlc,
                                column);
        !set.ok()) {
      return fail(fmt::format("物化内置列「{}」的墓碑失败:{}", column, set.error().message));
    }
  }
  return {};
}

}  // namespace quorvel::sync::boot
