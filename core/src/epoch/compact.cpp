/*
 * Replaces a space's op log with its baseline under a new device id, all inside one immediate
 * transaction. The plan is made first; then the state to compare with is recorded, the identity
 * and sync_meta are rewritten, the clock is moved past the old log, and the table is dropped,
 * filled again and indexed. The order matters: the baseline's HLCs depend on the new identity and
 * on the old log's newest HLC, and the append-only triggers return only after the rows are in. The
 * audit has the last word before the commit, and an early return leaves the transaction
 * uncommitted.
 */
#include "epoch/compact.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/bug.h"
#include "clock/clock.h"
#include "clock/ulid.h"
#include "epoch/baseline.h"
#include "epoch/compact_internal.h"
#include "epoch/image_digests.h"
#include "epoch/meta.h"
#include "epoch/oplog_ddl.h"
#include "oplog/canonical_json.h"
#include "sync/crypto/key_text.h"

namespace quorvel::epoch {
namespace {

// Guards the device_id row alone; other keys of sync_meta can still be updated. The trigger is
// dropped and made again from this text, so a change to it in the schema must be made here too.
constexpr std::string_view kDeviceIdFrozenTrigger =
    "CREATE TRIGGER trg_sync_meta_device_id_frozen\n"
    "BEFORE UPDATE ON sync_meta\n"
    "FOR EACH ROW\n"
    "WHEN OLD.key = 'device_id'\n"
    "BEGIN\n"
    "    SELECT RAISE(ABORT, '设备身份不可改写');\n"
    "END";

// The op log's indexes and append-only triggers, as the schema has them.
constexpr std::string_view kOplogIndexesAndTriggers[] = {
    "CREATE UNIQUE INDEX idx_oplog_hlc ON oplog (hlc)",
    "CREATE INDEX idx_oplog_entity ON oplog (entity, entity_id)",
    "CREATE UNIQUE INDEX idx_oplog_origin_seq ON oplog (origin, origin_seq)",
    "CREATE TRIGGER trg_oplog_immutable\n"
    "BEFORE UPDATE ON oplog\n"
    "FOR EACH ROW\n"
    "BEGIN\n"
    "    SELECT RAISE(ABORT, 'op 是史实,不可改写');\n"
    "END",
    "CREATE TRIGGER trg_oplog_no_delete\n"
    "BEFORE DELETE ON oplog\n"
    "FOR EACH ROW\n"
    "BEGIN\n"
    "    SELECT RAISE(ABORT, 'op 是史实,不可删除');\n"
    "END",
};

// Fills each "{name}" of the shared table text with the real name. The 6 is the length of the
// placeholder; the search resumes at the same place, and it ends because "oplog" contains no
// placeholder itself.
std::string oplog_table_sql() {
  std::string sql(OPLOG_TABLE_DDL);
  for (size_t at = sql.find("{name}"); at != std::string::npos; at = sql.find("{name}", at)) {
    sql.replace(at, 6, "oplog");
  }
  return sql;
}

// The trigger would abort the update, so it has to be gone for that one statement. SQLite's schema
// changes are transactional, so a failure between the drop and the new trigger is undone with the
// rest.
Status swap_device_id(db::Connection& conn, const std::string& new_id) {
  QV_TRY(conn.exec("DROP TRIGGER trg_sync_meta_device_id_frozen"));
  QV_TRY(conn.execute("UPDATE sync_meta SET value = ?1 WHERE key = 'device_id'", new_id));
  return conn.exec(kDeviceIdFrozenTrigger);
}

// A new account key under the registered device; returns the key and its
// recovery code.
Result<std::pair<std::array<unsigned char, 32>, std::string>> rotate_account(
    db::Connection& conn, const CompactPlan& plan) {
  // libsodium gives 0 on the first start and 1 when it was already started; only a negative result
  // is a failure. It must come before the random bytes are drawn.
  if (sodium_init() < 0) return fail("libsodium 初始化失败");
  std::array<unsigned char, 32> key{};
  randombytes_buf(key.data(), key.size());
  QV_TRY(meta_upsert(conn, "k_acc", hex(key)));
  if (!plan.pending_device_key) raise_bug("Configured 必有");
  QV_TRY(meta_upsert(conn, "device_key", *plan.pending_device_key));
  // The new log is numbered from 1 again, so the mark kept for the old numbering cannot stay.
  QV_TRY(meta_upsert(conn, "last_pushed", "0"));
  // The pending identity is used up here: its id was taken by swap_device_id and its key is now
  // device_key. The audit refuses the compaction if one of these four rows remains.
  for (const char* key_name :
       {"pending_device_id", "pending_device_key", "pending_pubkey", "pending_state"}) {
    QV_TRY(conn.execute("DELETE FROM sync_meta WHERE key = ?1", key_name));
  }
  std::string code = sync::crypto::crockford_encode32(key);
  // The code is decoded again and compared with the key while the transaction can still be
  // dropped. A code that did not lead back to the key would be useless once the commit had
  // replaced the old one.
  auto decoded = sync::crypto::crockford_decode32(code);
  if (!decoded || *decoded != key) raise_bug("恢复码编解必须互逆");
  return std::pair{key, std::move(code)};
}

// Ties a column to the op that tombstones it in the new log. The rebase needs the op's id for its
// authorisation and its HLC as the column's new mark.
struct ColumnTombstone {
  std::string column_id;
  std::string op_id;
  std::string hlc;
};

// Writes the baseline as ops 1..N of the new device; remembers the column
// tombstones for their rebase.
Result<std::vector<ColumnTombstone>> write_baseline(db::Connection& conn, clock::Clock& clock,
                                                    const std::vector<BaselineOp>& baseline) {
  std::vector<ColumnTombstone> tombstones;
  QV_ASSIGN(db::Statement insert,
            conn.prepare("INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, "
                         "origin_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  int64_t seq = 0;
  for (const BaselineOp& op : baseline) {
    // Each op takes its own tick, in the list's order. The HLCs must differ, since index_oplog
    // builds a unique index on them afterwards.
    QV_ASSIGN(clock::Hlc hlc, clock.tick(conn));
    const std::string hlc_text = hlc.encode();
    const std::string op_id = clock::new_ulid();
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this precedes
    // each use of the shared insert. The number is raised before it is bound: three ops get 1, 2
    // and 3.
    insert.reset();
    Status written = insert.bind_all(op_id, hlc_text, op.entity, op.entity_id, op.kind,
                                     oplog::canonical_json(op.payload), ++seq);
    if (written) written = insert.run();
    if (!written) {
      return fail(fmt::format("写基线 op 失败({}/{} {}):{}", op.entity, op.entity_id, op.kind,
                              written.error().message));
    }
    if (op.entity == "board_column" && op.kind == "tombstone") {
      tombstones.push_back({op.entity_id, op_id, hlc_text});
    }
  }
  return tombstones;
}

// Each tombstoned column takes its baseline tombstone's HLC, authorised
// the one way the schema's guard allows.
Status rebase_column_tombstones(db::Connection& conn, const std::vector<ColumnTombstone>& list) {
  for (const ColumnTombstone& t : list) {
    // The old mark is read before it is overwritten, because the authorisation names both the
    // value left and the value reached. The authorising row must be in place before the update,
    // and the tombstone op it names is already in the new log.
    QV_ASSIGN(std::optional<std::string> old_value,
              conn.query_text("SELECT tombstoned_at FROM board_column WHERE id = ?1", t.column_id));
    auto authorised = conn.execute(
        "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) "
        "VALUES (?1, ?2, ?3, ?4, 'epoch_rebase')",
        t.column_id, t.op_id, old_value, t.hlc);
    if (!authorised) {
      return fail(fmt::format("登记列「{}」的压实墓碑授权失败:{}", t.column_id,
                              authorised.error().message));
    }
    auto rewritten =
        conn.execute("UPDATE board_column SET tombstoned_at = ?1 WHERE id = ?2", t.hlc, t.column_id);
    if (!rewritten) {
      return fail(fmt::format("压实重写列「{}」的墓碑标记失败:{}", t.column_id,
                              rewritten.error().message));
    }
  }
  return {};
}

Status rebuild_oplog_table(db::Connection& conn) {
  // Dropping the table takes its indexes and triggers along. The no-delete trigger does not stop
  // this, as SQLite fires no delete triggers for a dropped table.
  QV_TRY(conn.exec("DROP TABLE oplog"));
  // Created under its final name: a rename would make SQLite re-read the
  // schema, and the column tombstone guard, which reads oplog, would fail.
  if (Status created = conn.exec(oplog_table_sql()); !created) {
    return fail(fmt::format("重建 oplog 失败:{}", created.error().message));
  }
  return {};
}

// Run once the baseline is in. Building the unique indexes checks all its rows at once for
// repeated HLCs or sequence numbers, and from the triggers on the log can only grow.
Status index_oplog(db::Connection& conn) {
  for (std::string_view sql : kOplogIndexesAndTriggers) {
    if (Status done = conn.exec(sql); !done) {
      return fail(fmt::format("重建 oplog 索引/触发器失败:{}", done.error().message));
    }
  }
  return {};
}

}  // namespace

std::string_view kind_name(CompactKind kind) {
  return kind == CompactKind::Configured ? "Configured" : "Unconfigured";
}

Result<CompactReport> compact_inner(db::Connection& conn) {
  QV_ASSIGN(CompactPlan plan, plan_compaction(conn));

  // Immediate mode takes the write lock at the start, so no other connection can write between the
  // recorded state and the commit.
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
  // Declared after the transaction, so that its watch ends inside it.
  QV_ASSIGN(std::unique_ptr<ImageDigests> digests, ImageDigests::watch(conn));
  BeforeState before;
  // These three must be taken before the first write: the audit compares the finished space with
  // them, and a change made earlier would pass as the original state.
  QV_ASSIGN(before.fingerprint, table_fingerprints(conn, digests.get()));
  QV_ASSIGN(before.meta, meta_all(conn));
  QV_ASSIGN(before.oplog_schema, oplog_schema_normalized(conn));

  QV_TRY(swap_device_id(conn, plan.new_device_id));
  CompactReport report;
  report.device_id = plan.new_device_id;
  report.kind = plan.kind;
  std::optional<std::array<unsigned char, 32>> account_key;
  if (plan.kind == CompactKind::Configured) {
    QV_ASSIGN(auto rotated, rotate_account(conn, plan));
    account_key = rotated.first;
    report.recovery_code = std::move(rotated.second);
  }
  QV_TRY(meta_upsert(conn, kEpochKey, kEpochValue));
  QV_TRY(conn.exec("DELETE FROM sync_quarantine"));
  QV_TRY(conn.exec("DELETE FROM sync_meta WHERE key = 'poison_breaker'"));

  // Loaded only after the id was swapped, so that the new ops are stamped by the new device. The
  // check stops the run if the clock still carries another identity.
  QV_ASSIGN(clock::Clock clock, clock::Clock::load(conn));
  if (clock.device_id != plan.new_device_id) {
    return fail("轮换后时钟身份与新 device_id 不符(必是 bug),拒绝提交");
  }
  {
    // Must run while the old log still exists. Observing its largest HLC moves the clock forward,
    // so that the baseline's ticks come after everything it replaces. There is nothing to observe
    // when the log is empty.
    QV_ASSIGN(std::optional<std::string> newest, conn.query_text("SELECT MAX(hlc) FROM oplog"));
    if (newest) {
      QV_ASSIGN(clock::Hlc hlc, clock::Hlc::parse(*newest));
      QV_TRY(clock.observe(conn, hlc));
    }
  }
  // The baseline is held in memory before the table is dropped. It is also read before the columns
  // are rebased, which does no harm: only the presence of a tombstone mark is used, not its value.
  QV_ASSIGN(std::vector<BaselineOp> baseline, synthesize_baseline(conn, digests.get()));
  QV_TRY(rebuild_oplog_table(conn));
  QV_ASSIGN(std::vector<ColumnTombstone> tombstones, write_baseline(conn, clock, baseline));
  QV_TRY(rebase_column_tombstones(conn, tombstones));
  QV_TRY(index_oplog(conn));

  QV_TRY(audit_compaction(conn, plan, before, account_key, *digests));
  QV_TRY(tx.commit());
  report.baseline_ops = baseline.size();
  return report;
}

}  // namespace quorvel::epoch
