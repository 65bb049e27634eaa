// Op-log compaction: the new log states the space, every refusal leaves it
// as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "board/columns.h"
#include "clock/hlc.h"
#include "clock/ulid.h"
#include "comments/comments.h"
#include "epoch/account_fixture.h"
#include "epoch/baseline.h"
#include "epoch/compact.h"
#include "epoch/meta.h"
#include "epoch/schema_check.h"
#include "images/images.h"
#include "notes/filing.h"
#include "notes/ideas.h"
#include "notes/topics.h"
#include "oplog/canonical_json.h"
#include "replay/apply.h"
#include "repo/content_limit.h"
#include "spaces/space_name.h"
#include "support/remote_ops.h"
#include "support/test_space.h"
#include "support/three_devices.h"
#include "sync/boot/battery.h"
#include "sync/crypto/key_text.h"
#include "sync_proto/ids.h"

namespace quorvel::epoch {
namespace {

using testing::must;
using testing::must_exec;
using testing::must_ok;
using testing::PendingIdentity;
using testing::TestSpace;

// ---------------------------------------------------------------- fixtures

std::optional<std::string> meta(TestSpace& space, const std::string& key) {
  return must(space.conn.query_text("SELECT value FROM sync_meta WHERE key = ?1", key));
}

int64_t count(TestSpace& space, const std::string& sql) {
  return must(space.conn.query_int(sql)).value_or(-1);
}

// A little of everything the notebook makes: an idea filed under a topic,
// with a comment and an image; a task column created and deleted; a name.
void fill(TestSpace& s) {
  const std::string idea = must(notes::capture(s.conn, s.clock, "见图1"));
  const std::string topic = must(notes::create_topic(s.conn, s.clock, "读书"));
  must(notes::file_to_topic(s.conn, s.clock, idea, topic, std::nullopt));
  must(comments::add(s.conn, s.clock, idea, "好"));
  const unsigned char png[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  must(images::attach(s.conn, s.clock, idea, png, "image/png"));
  const std::string column =
      must(board::create_column(s.conn, s.clock, "复盘", board::gate::RuntimeFacts{}));
  must_ok(board::delete_column(s.conn, s.clock, column, board::gate::RuntimeFacts{}));
  must_ok(spaces::set_space_name(s.conn, s.clock, "家"));
  must(notes::capture(s.conn, s.clock, "第二条"));
}

// What the sync engine leaves behind: a quarantined op and a tripped
// breaker.
void quarantine_and_trip(TestSpace& s) {
  must(s.conn.execute(
      "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_blob, op_sha256, reason, "
      "error_stage, relay_from_first, relay_from_last, validator_ver, at) VALUES "
      "(?1, ?2, 3, CAST('{}' AS BLOB), NULL, '形态不对', 'shape', NULL, NULL, 1, "
      "'2026-09-01T10:00:00.000Z')",
      testing::device_id('Q'), clock::new_ulid()));
  testing::put_meta(s.conn, "poison_breaker", "隔离额度到顶(行数或总字节)");
}

// The full schema, so that a refusal is seen to leave the op log's table,
// indexes and triggers, and the device id's freeze trigger, as they were.
std::vector<std::string> schema(TestSpace& s) {
  std::vector<std::string> rows;
  auto stmt = must(s.conn.prepare(
      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_schema ORDER BY name"));
  while (must(stmt.step())) rows.push_back(stmt.column_text(0));
  return rows;
}

std::vector<std::string> lines_of(const std::vector<BaselineOp>& ops) {
  std::vector<std::string> out;
  for (const BaselineOp& op : ops) {
    out.push_back(op.entity + " " + op.entity_id + " " + op.kind + " " +
                  oplog::canonical_json(op.payload));
  }
  return out;
}

// The projection with each column's tombstone stamp reduced to "set":
// compaction moves the stamp, not whether there is one.
testing::Snapshot without_tombstone_stamps(testing::Snapshot rows) {
  static const std::regex stamp("tombstoned_at='[^']*'");
  for (auto& line : rows["board_column"]) line = std::regex_replace(line, stamp, "tombstoned_at=set");
  return rows;
}

std::string max_hlc(TestSpace& s) {
  return must(s.conn.query_text("SELECT MAX(hlc) FROM oplog")).value_or("");
}

// Every op of the log is the new device's, numbered 1..N in HLC order, each
// above `floor`.
void expect_new_epoch_log(TestSpace& s, const std::string& device, const std::string& floor,
                          uint64_t reported) {
  const auto log = testing::ops(s.conn);
  EXPECT_EQ(log.size(), reported);
  std::set<std::string> op_ids;
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].origin_seq, static_cast<int64_t>(i + 1)) << log[i].hlc;
    EXPECT_EQ(log[i].hlc.substr(23), device) << log[i].hlc;
    EXPECT_GT(log[i].hlc, floor);
    EXPECT_TRUE(sync_proto::is_ulid(log[i].op_id)) << log[i].op_id;
    op_ids.insert(log[i].op_id);
  }
  EXPECT_EQ(op_ids.size(), log.size());
  EXPECT_EQ(count(s, "SELECT COUNT(DISTINCT origin) FROM oplog"), log.empty() ? 0 : 1);
}

// ---------------------------------------------------------------- refusals

struct Refusal {
  const char* what;
  std::function<void(TestSpace&, const PendingIdentity&)> setup;
  std::string message;
};

void configured(TestSpace& s, const PendingIdentity& p) {
  testing::join_account(s.conn);
  testing::store_pending(s.conn, p);
}

void without(TestSpace& s, const char* key) {
  must(s.conn.execute("DELETE FROM sync_meta WHERE key = ?1", std::string(key)));
}

const std::string kPreparedText =
    "已配置空间的压实必须先完成新身份预注册(Prepared→Registered),再离线压实——当前 pending "
    "身份不在 Registered 态";
const std::string kMaterialText = "pending 身份材料残缺(有状态无材料),拒绝压实";
const std::string kPubkeyText = "pending 种子派生的公钥与注册存档不符(材料损坏),拒绝压实";
const std::string kLeftoverText = "未配置库不该有 pending 身份(状态残留),拒绝压实";

TEST(CompactionRefusal, BeforeTheTransactionNothingIsWritten) {
  const std::vector<Refusal> cases = {
      {"a database one version behind",
       [](TestSpace& s, auto&) { must_exec(s.conn, "PRAGMA user_version = 36"); },
       "库版本 v36 ≠ 当前 v37:压实/认证不与 schema 迁移混流,先升级"},
      {"three of the four account keys",
       [](TestSpace& s, auto&) {
         testing::join_account(s.conn);
         without(s, "server_url");
       },
       "sync_meta 配置键残缺(3/4):不是合法库状态,拒绝压实"},
      {"one account key, present though empty",
       [](TestSpace& s, auto&) { testing::put_meta(s.conn, "k_acc", ""); },
       "sync_meta 配置键残缺(1/4):不是合法库状态,拒绝压实"},
      {"unconfigured with a leftover pending_state",
       [](TestSpace& s, auto&) { testing::put_meta(s.conn, "pending_state", "registered"); },
       kLeftoverText},
      {"unconfigured with a leftover pending key alone",
       [](TestSpace& s, const PendingIdentity& p) {
         testing::put_meta(s.conn, "pending_device_key", p.seed_hex);
       },
       kLeftoverText},
      {"configured, pending_state \"Registered\"",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_state", "Registered");
       },
       kPreparedText},
      {"configured, pending_state \"prepared\"",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_state", "prepared");
       },
       kPreparedText},
      {"configured, pending_state \"registered \"",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_state", "registered ");
       },
       kPreparedText},
      {"configured, material but no state",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         without(s, "pending_state");
       },
       kPreparedText},
      {"configured, no pending identity at all",
       [](TestSpace& s, auto&) { testing::join_account(s.conn); }, kPreparedText},
      {"the state is judged before the material",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_state", "Registered");
         without(s, "pending_pubkey");
       },
       kPreparedText},
      {"registered without a pending public key",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         without(s, "pending_pubkey");
       },
       kMaterialText},
      {"registered without a pending device id",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         without(s, "pending_device_id");
       },
       kMaterialText},
      {"registered without a pending seed",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         without(s, "pending_device_key");
       },
       kMaterialText},
      {"a seed of 63 hex digits",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_device_key", p.seed_hex.substr(1));
       },
       "十六进制 32B 形态不对"},
      {"a seed that derives another public key",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_pubkey", testing::new_pending_identity().pubkey_hex);
       },
       kPubkeyText},
      {"the right public key in upper-case hex",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         std::string upper = p.pubkey_hex;
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         ASSERT_NE(upper, p.pubkey_hex);
         testing::put_meta(s.conn, "pending_pubkey", upper);
       },
       kPubkeyText},
      {"the key is judged before the device id",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_pubkey", testing::new_pending_identity().pubkey_hex);
         testing::put_meta(s.conn, "pending_device_id", "01hzzzzzzzzzzzzzzzzzzzzzzz");
       },
       kPubkeyText},
      {"a pending device id in lower case",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_device_id", "01hzzzzzzzzzzzzzzzzzzzzzzz");
       },
       "pending device_id 不是规范 ULID:01hzzzzzzzzzzzzzzzzzzzzzzz"},
      {"a pending device id beyond 128 bits",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_device_id", "8ZZZZZZZZZZZZZZZZZZZZZZZZZ");
       },
       "pending device_id 不是规范 ULID:8ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {"a pending device id of 25 characters",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_device_id", "01HZZZZZZZZZZZZZZZZZZZZZZ");
       },
       "pending device_id 不是规范 ULID:01HZZZZZZZZZZZZZZZZZZZZZZ"},
      {"the pending device id is the current one",
       [](TestSpace& s, const PendingIdentity& p) {
         configured(s, p);
         testing::put_meta(s.conn, "pending_device_id", s.clock.device_id);
       },
       "新 device_id 与旧身份相同(必是 bug),拒绝压实"},
  };
  for (const Refusal& c : cases) {
    TestSpace space;
    fill(space);
    quarantine_and_trip(space);
    const PendingIdentity pending = testing::new_pending_identity();
    c.setup(space, pending);
    const auto before = testing::snapshot(space.conn);
    const auto before_schema = schema(space);
    auto report = compact_inner(space.conn);
    ASSERT_FALSE(report.ok()) << c.what;
    EXPECT_EQ(report.error().message, c.message) << c.what;
    EXPECT_EQ(testing::snapshot(space.conn), before) << c.what;
    EXPECT_EQ(schema(space), before_schema) << c.what;
    EXPECT_FALSE(space.conn.in_transaction()) << c.what;
  }
}

// An image announced by another device whose bytes never came: compaction
// would drop its add for good, so it waits, until the image's item is gone.
TEST(CompactionRefusal, AnImageWithoutItsBytesBlocksUntilItsItemIsTombstoned) {
  TestSpace sender;
  TestSpace space;
  fill(space);
  const std::string idea = must(notes::capture(sender.conn, sender.clock, "见图1"));
  const unsigned char gif[] = {'G', 'I', 'F', 8, 9};
  must(images::attach(sender.conn, sender.clock, idea, gif, "image/gif"));
  for (const auto& op : testing::logged_remote_ops(sender.conn)) {
    ASSERT_TRUE(replay::apply_remote_op(space.conn, space.clock, op).ok()) << op.kind;
  }
  ASSERT_EQ(count(space, "SELECT COUNT(*) FROM item_image WHERE item_id = '" + idea + "'"), 0);

  const auto before = testing::snapshot(space.conn);
  auto refused = compact_inner(space.conn);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "压实前有 1 张图缺字节:先在线补齐(压实丢弃死 add,缺字节图会永失)");
  EXPECT_EQ(testing::snapshot(space.conn), before);

  const size_t sent = testing::ops(sender.conn).size();
  must_ok(notes::delete_inbox(sender.conn, sender.clock, idea));
  for (const auto& op : testing::logged_remote_ops(sender.conn)) {
    if (op.origin_seq <= static_cast<int64_t>(sent)) continue;
    ASSERT_TRUE(replay::apply_remote_op(space.conn, space.clock, op).ok()) << op.kind;
  }
  auto report = compact_inner(space.conn);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(count(space, "SELECT COUNT(*) FROM oplog WHERE entity_id = '" + idea + "'"), 0);
}

// ---------------------------------------------------------------- self-checks

struct SelfCheck {
  const char* what;
  bool configured;
  const char* sql;  // run on the filled space before compaction
  const char* message;
};

TEST(CompactionSelfCheck, AFailedCheckRollsEverythingBack) {
  const SelfCheck cases[] = {
      {"the device id update is swallowed", false,
       "CREATE TRIGGER t BEFORE UPDATE ON sync_meta WHEN NEW.key = 'device_id' "
       "BEGIN SELECT RAISE(IGNORE); END",
       "轮换后时钟身份与新 device_id 不符(必是 bug),拒绝提交"},
      {"the device id update is swallowed, configured", true,
       "CREATE TRIGGER t BEFORE UPDATE ON sync_meta WHEN NEW.key = 'device_id' "
       "BEGIN SELECT RAISE(IGNORE); END",
       "轮换后时钟身份与新 device_id 不符(必是 bug),拒绝提交"},
      {"a quarantine row survives", false,
       "CREATE TRIGGER t BEFORE DELETE ON sync_quarantine BEGIN SELECT RAISE(IGNORE); END",
       "压实自验收:sync_quarantine 仍余 1 行(清除被吞?),拒绝提交"},
      {"the poison breaker survives", false,
       "CREATE TRIGGER t BEFORE DELETE ON sync_meta WHEN OLD.key = 'poison_breaker' "
       "BEGIN SELECT RAISE(IGNORE); END",
       "压实自验收:poison_breaker 未复位(清除被吞?),拒绝提交"},
      {"a topic edited while the device id changes (before the baseline)", false,
       "CREATE TRIGGER t AFTER UPDATE ON sync_meta WHEN NEW.key = 'device_id' "
       "BEGIN UPDATE topics SET title = title || '!'; END",
       "压实自验收:用户数据表与压实前不相等(必是 bug),拒绝提交"},
      {"a revision written by the column tombstone rebase (after the baseline)", false,
       "CREATE TRIGGER t AFTER UPDATE OF tombstoned_at ON board_column "
       "BEGIN INSERT INTO item_revisions (item_id, content, archived_at) "
       "SELECT id, 'x', '2026-09-01T10:00:00.000Z' FROM items LIMIT 1; END",
       "压实自验收:用户数据表与压实前不相等(必是 bug),拒绝提交"},
      // Images may not be updated; REPLACE puts other bytes under the same
      // row id, as a rewrite would.
      {"an image's bytes replaced while the device id changes (before the baseline)", false,
       "CREATE TRIGGER t AFTER UPDATE ON sync_meta WHEN NEW.key = 'device_id' "
       "BEGIN INSERT OR REPLACE INTO item_image (id, item_id, seq, mime, created_at, data) "
       "SELECT id, item_id, seq, mime, created_at, zeroblob(length(data)) FROM item_image; END",
       "压实自验收:用户数据表与压实前不相等(必是 bug),拒绝提交"},
      {"the epoch is never written", false,
       "CREATE TRIGGER t BEFORE INSERT ON sync_meta WHEN NEW.key = 'epoch' "
       "BEGIN SELECT RAISE(IGNORE); END",
       "压实自验收:sync_meta.epoch 终值 None ≠ 期望(轮换被静默吞?),拒绝提交"},
      {"a key outside the list changes", false,
       "INSERT INTO sync_meta (key, value) VALUES ('ui_note', 'a'); "
       "CREATE TRIGGER t AFTER UPDATE ON sync_meta WHEN NEW.key = 'device_id' "
       "BEGIN UPDATE sync_meta SET value = 'b' WHERE key = 'ui_note'; END",
       "压实自验收:sync_meta 白名单外的键「ui_note」被改动(必是 bug),拒绝提交"},
      {"a key outside the list appears", false,
       "CREATE TRIGGER t AFTER UPDATE ON sync_meta WHEN NEW.key = 'device_id' "
       "BEGIN INSERT INTO sync_meta (key, value) VALUES ('server_url', 'https://x.test'); END",
       "压实自验收:sync_meta 白名单外的键「server_url」被改动(必是 bug),拒绝提交"},
      {"last_pushed changes on an unconfigured space", false,
       "INSERT INTO sync_meta (key, value) VALUES ('last_pushed', '9'); "
       "CREATE TRIGGER t AFTER UPDATE ON sync_meta WHEN NEW.key = 'device_id' "
       "BEGIN UPDATE sync_meta SET value = '0' WHERE key = 'last_pushed'; END",
       "压实自验收:sync_meta 白名单外的键「last_pushed」被改动(必是 bug),拒绝提交"},
      {"the account id changes on a configured space", true,
       "CREATE TRIGGER t AFTER UPDATE ON sync_meta WHEN NEW.key = 'device_id' "
       "BEGIN UPDATE sync_meta SET value = 'acct-other' WHERE key = 'account_id'; END",
       "压实自验收:sync_meta 白名单外的键「account_id」被改动(必是 bug),拒绝提交"},
      // The two secrets are only said to be there, and how long they are.
      {"the account key rotation is swallowed", true,
       "CREATE TRIGGER t AFTER UPDATE ON sync_meta WHEN NEW.key = 'k_acc' "
       "BEGIN UPDATE sync_meta SET value = OLD.value WHERE key = 'k_acc'; END",
       "压实自验收:sync_meta.k_acc 终值 Some(<密钥已隐去,64 字符>) ≠ 期望(轮换被静默吞?),拒绝提交"},
      {"the device key is cut short", true,
       "CREATE TRIGGER t AFTER UPDATE ON sync_meta WHEN NEW.key = 'device_key' "
       "BEGIN UPDATE sync_meta SET value = substr(NEW.value, 1, 10) WHERE key = 'device_key'; END",
       "压实自验收:sync_meta.device_key 终值 Some(<密钥已隐去,10 字符>) ≠ 期望(轮换被静默吞?),"
       "拒绝提交"},
      {"last_pushed keeps its value", true,
       "INSERT INTO sync_meta (key, value) VALUES ('last_pushed', '42'); "
       "CREATE TRIGGER t AFTER UPDATE ON sync_meta WHEN NEW.key = 'last_pushed' "
       "BEGIN UPDATE sync_meta SET value = OLD.value WHERE key = 'last_pushed'; END",
       "压实自验收:sync_meta.last_pushed 终值 Some(\"42\") ≠ 期望(轮换被静默吞?),拒绝提交"},
      {"a pending key is not consumed", true,
       "CREATE TRIGGER t BEFORE DELETE ON sync_meta WHEN OLD.key = 'pending_pubkey' "
       "BEGIN SELECT RAISE(IGNORE); END",
       "压实自验收:pending 键「pending_pubkey」未消费删除,拒绝提交"},
  };
  for (const SelfCheck& c : cases) {
    TestSpace space;
    fill(space);
    quarantine_and_trip(space);
    if (c.configured) configured(space, testing::new_pending_identity());
    must_exec(space.conn, c.sql);
    const auto before = testing::snapshot(space.conn);
    const auto before_schema = schema(space);
    auto report = compact_inner(space.conn);
    ASSERT_FALSE(report.ok()) << c.what;
    EXPECT_EQ(report.error().message, c.message) << c.what;
    EXPECT_EQ(testing::snapshot(space.conn), before) << c.what;
    EXPECT_EQ(schema(space), before_schema) << c.what;
    EXPECT_FALSE(space.conn.in_transaction()) << c.what;
    // The refused text never carries a secret.
    for (const char* secret : {"k_acc", "device_key", "pending_device_key"}) {
      if (auto value = meta(space, secret); value && !value->empty()) {
        EXPECT_EQ(report.error().message.find(*value), std::string::npos) << c.what;
      }
    }
  }
}

std::string debug_form(const std::vector<SchemaRow>& rows) {
  std::string out = "[";
  for (const SchemaRow& row : rows) {
    if (out.size() > 1) out += ", ";
    out += "(\"" + row.type + "\", \"" + row.name + "\", \"" + row.sql + "\")";
  }
  return out + "]";
}

// An index of the op log that the schema does not have is lost with the
// rebuild: the op log would not be the same table any more.
TEST(CompactionSelfCheck, AnOpLogThatIsNotRebuiltAlikeIsRefusedWithBothSchemas) {
  TestSpace space;
  fill(space);
  must_exec(space.conn, "CREATE INDEX idx_oplog_kind ON oplog (kind)");
  const auto before_rows = must(oplog_schema_normalized(space.conn));
  std::vector<SchemaRow> after_rows;
  for (const auto& row : before_rows) {
    if (row.name != "idx_oplog_kind") after_rows.push_back(row);
  }
  ASSERT_EQ(after_rows.size(), 6u);
  const auto before = testing::snapshot(space.conn);
  auto report = compact_inner(space.conn);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message, "压实自验收:oplog 重建前后 schema 不同构,拒绝提交。\n前:" +
                                        debug_form(before_rows) + "\n后:" + debug_form(after_rows));
  EXPECT_EQ(testing::snapshot(space.conn), before);
  EXPECT_EQ(must(oplog_schema_normalized(space.conn)), before_rows);
}

// A row that no op of the right shape can state (a topic title over the
// content limit, which no writer makes) fails the audit of the rewritten
// space, which is then rolled back.
TEST(CompactionSelfCheck, ARowTheBaselineCannotStateFailsTheBattery) {
  TestSpace space;
  fill(space);
  must(space.conn.execute(
      "INSERT INTO topics (id, title, created_at, updated_at) VALUES "
      "('01JTOPIC00000000000000000X', ?1, '2026-09-01T10:00:00.000Z', '2026-09-01T10:00:00.000Z')",
      std::string(repo::CONTENT_MAX_BYTES + 1, 'a')));
  const auto before = testing::snapshot(space.conn);
  auto report = compact_inner(space.conn);
  ASSERT_FALSE(report.ok());
  // The battery's own text, naming the audit and the op.
  EXPECT_THAT(report.error().message, ::testing::HasSubstr("op-shape"));
  EXPECT_THAT(report.error().message, ::testing::HasSubstr("内容太长"));
  EXPECT_EQ(testing::snapshot(space.conn), before);
  EXPECT_FALSE(space.conn.in_transaction());
}

// Bytes replaced after the baseline stated their digest: the battery hashes
// them anew and finds them unlike their image_add.
TEST(CompactionSelfCheck, ImageBytesReplacedAfterTheBaselineFailTheBattery) {
  TestSpace space;
  fill(space);
  const std::string image = must(space.conn.query_text("SELECT id FROM item_image")).value();
  must_exec(space.conn,
            "CREATE TRIGGER t AFTER UPDATE OF tombstoned_at ON board_column "
            "BEGIN INSERT OR REPLACE INTO item_image (id, item_id, seq, mime, created_at, data) "
            "SELECT id, item_id, seq, mime, created_at, zeroblob(length(data)) FROM item_image; END");
  const auto before = testing::snapshot(space.conn);
  auto report = compact_inner(space.conn);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message,
            "导入后语义审计:图 " + image + " 的字节 sha256 与 image_add 声明不符,整体回滚");
  EXPECT_EQ(testing::snapshot(space.conn), before);
  EXPECT_FALSE(space.conn.in_transaction());
}

// ---------------------------------------------------------------- successes

TEST(Compaction, TheNewLogIsTheBaselineUnderANewDevice) {
  TestSpace space;
  fill(space);
  quarantine_and_trip(space);
  testing::put_meta(space.conn, "ui_note", "kept");
  const std::string old_device = space.clock.device_id;
  const std::string old_max = max_hlc(space);
  const auto expected = lines_of(must(synthesize_baseline(space.conn)));
  const auto schema_before = must(oplog_schema_normalized(space.conn));

  auto report = compact_inner(space.conn);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->kind, CompactKind::Unconfigured);
  EXPECT_FALSE(report->recovery_code.has_value());
  EXPECT_NE(report->device_id, old_device);
  EXPECT_TRUE(sync_proto::is_ulid(report->device_id));
  EXPECT_EQ(meta(space, "device_id"), report->device_id);
  EXPECT_EQ(testing::op_lines(space.conn), expected);
  expect_new_epoch_log(space, report->device_id, old_max, report->baseline_ops);

  EXPECT_EQ(meta(space, "epoch"), "2");
  EXPECT_EQ(meta(space, "ui_note"), "kept");
  EXPECT_EQ(meta(space, "poison_breaker"), std::nullopt);
  EXPECT_EQ(count(space, "SELECT COUNT(*) FROM sync_quarantine"), 0);
  EXPECT_EQ(must(oplog_schema_normalized(space.conn)), schema_before);
  // The clock's watermark is the last op's.
  EXPECT_EQ(meta(space, "last_hlc"), max_hlc(space).substr(0, clock::WATERMARK_LEN));
  // The device id is frozen again and the op log append-only.
  EXPECT_FALSE(space.conn.exec("UPDATE sync_meta SET value = 'X' WHERE key = 'device_id'").ok());
  EXPECT_FALSE(space.conn.exec("DELETE FROM oplog").ok());
  EXPECT_TRUE(sync::boot::strict_battery(space.conn).ok());

  // The space works on under its new identity.
  auto reloaded = must(clock::Clock::load(space.conn));
  EXPECT_EQ(reloaded.device_id, report->device_id);
  must(notes::capture(space.conn, reloaded, "压实之后"));
  const auto after = testing::ops(space.conn);
  EXPECT_EQ(after.back().origin_seq, static_cast<int64_t>(report->baseline_ops + 1));
}

TEST(Compaction, TombstonedColumnsTakeTheirBaselineTombstonesHlc) {
  TestSpace space;
  fill(space);
  must_ok(board::delete_column(space.conn, space.clock, "doing", board::gate::RuntimeFacts{}));
  // Every authorisation written, kept aside as the schema's trigger removes it.
  must_exec(space.conn,
            "CREATE TABLE auth_seen (column_id, op_id, from_hlc, to_hlc, mode); "
            "CREATE TRIGGER auth_seen_t AFTER INSERT ON sync_board_column_tombstone_apply BEGIN "
            "INSERT INTO auth_seen VALUES (NEW.column_id, NEW.op_id, NEW.from_hlc, NEW.to_hlc, "
            "NEW.mode); END");
  std::map<std::string, std::string> old_tombstones;
  {
    auto stmt = must(space.conn.prepare(
        "SELECT id, tombstoned_at FROM board_column WHERE tombstoned_at IS NOT NULL"));
    while (must(stmt.step())) old_tombstones[stmt.column_text(0)] = stmt.column_text(1);
  }
  ASSERT_EQ(old_tombstones.size(), 2u);

  auto report = compact_inner(space.conn);
  ASSERT_TRUE(report.ok()) << report.error().message;

  std::vector<std::string> expected_auth;
  for (const auto& op : testing::ops(space.conn)) {
    if (op.entity != "board_column" || op.kind != "tombstone") continue;
    ASSERT_TRUE(old_tombstones.count(op.entity_id)) << op.entity_id;
    const std::string& old_value = old_tombstones[op.entity_id];
    EXPECT_EQ(must(space.conn.query_text("SELECT tombstoned_at FROM board_column WHERE id = ?1",
                                         op.entity_id)),
              op.hlc);
    EXPECT_GT(op.hlc, old_value);
    expected_auth.push_back(op.entity_id + "|" + op.op_id + "|" + old_value + "|" + op.hlc +
                            "|epoch_rebase");
  }
  EXPECT_EQ(expected_auth.size(), 2u);
  std::vector<std::string> seen;
  auto stmt = must(space.conn.prepare(
      "SELECT column_id || '|' || op_id || '|' || from_hlc || '|' || to_hlc || '|' || mode "
      "FROM auth_seen ORDER BY rowid"));
  while (must(stmt.step())) seen.push_back(stmt.column_text(0));
  EXPECT_EQ(seen, expected_auth);
  EXPECT_EQ(count(space, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply"), 0);
}

TEST(Compaction, AnEmptyLogStartsTheBaselineAtOne) {
  TestSpace space;
  ASSERT_EQ(count(space, "SELECT COUNT(*) FROM oplog"), 0);
  const auto start_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto report = compact_inner(space.conn);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->baseline_ops, 8u);
  expect_new_epoch_log(space, report->device_id, "", 8);
  // Nothing was observed: the stamps are the wall clock's.
  const auto first = must(clock::Hlc::parse(testing::ops(space.conn).front().hlc));
  EXPECT_GE(first.wall_ms, start_ms);
  EXPECT_LT(first.wall_ms, start_ms + 60'000);
}

TEST(Compaction, ConfiguredMovesOntoTheRegisteredIdentityWithANewAccountKey) {
  TestSpace space;
  fill(space);
  quarantine_and_trip(space);
  testing::join_account(space.conn);
  testing::put_meta(space.conn, "last_pushed", "57");
  const PendingIdentity pending = testing::new_pending_identity();
  testing::store_pending(space.conn, pending);
  const auto before_meta = must(meta_all(space.conn));
  const std::string old_max = max_hlc(space);

  auto report = compact_inner(space.conn);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->kind, CompactKind::Configured);
  EXPECT_EQ(report->device_id, pending.device_id);
  EXPECT_EQ(meta(space, "device_id"), pending.device_id);
  expect_new_epoch_log(space, pending.device_id, old_max, report->baseline_ops);

  const std::string k_acc = meta(space, "k_acc").value_or("");
  EXPECT_NE(k_acc, before_meta.at("k_acc"));
  EXPECT_EQ(k_acc.size(), 64u);
  EXPECT_EQ(k_acc.find_first_not_of("0123456789abcdef"), std::string::npos) << k_acc;
  ASSERT_TRUE(report->recovery_code.has_value());
  auto decoded = sync::crypto::crockford_decode32(*report->recovery_code);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(hex_lower(*decoded), k_acc);

  EXPECT_EQ(meta(space, "device_key"), pending.seed_hex);
  EXPECT_EQ(meta(space, "last_pushed"), "0");
  EXPECT_EQ(meta(space, "account_id"), before_meta.at("account_id"));
  EXPECT_EQ(meta(space, "server_url"), before_meta.at("server_url"));
  for (const char* key :
       {"pending_device_id", "pending_device_key", "pending_pubkey", "pending_state",
        "poison_breaker"}) {
    EXPECT_EQ(meta(space, key), std::nullopt) << key;
  }
  EXPECT_EQ(meta(space, "epoch"), "2");
  EXPECT_EQ(count(space, "SELECT COUNT(*) FROM sync_quarantine"), 0);
}

// A peer's stamp far in the future, with its counter used up, that this
// clock never saw: compaction must still stamp the whole baseline above it.
TEST(Compaction, AFarFutureStampInTheOldLogIsPassedByOneTickPerOp) {
  TestSpace space;
  fill(space);
  constexpr uint64_t kYear3000 = 32503680000000;
  const std::string far = testing::hlc_text(kYear3000, 0xffffffff, testing::device_id('F'));
  must(space.conn.execute(
      "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
      "VALUES (?1, ?2, 'space', 'profile', 'set_field', '{\"field\":\"name\",\"value\":\"家\"}', 1)",
      clock::new_ulid(), far));
  ASSERT_LT(meta(space, "last_hlc").value_or(""), far.substr(0, clock::WATERMARK_LEN));

  auto report = compact_inner(space.conn);
  ASSERT_TRUE(report.ok()) << report.error().message;
  expect_new_epoch_log(space, report->device_id, far, report->baseline_ops);
  const auto log = testing::ops(space.conn);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].hlc, testing::hlc_text(kYear3000 + 1, static_cast<uint32_t>(i),
                                            report->device_id));
  }
}

TEST(Compaction, ARandomSpaceCompactsAndKeepsItsRows) {
  testing::Devices devices(1);
  testing::Rng rng(7);
  for (int i = 0; i < 150; ++i) testing::random_local_change(devices, 0, rng, {true});
  auto& space = devices.all[0]->space;
  const auto before = testing::synced_projection(space.conn);
  auto report = compact_inner(space.conn);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_GT(report->baseline_ops, 8u);
  // A deleted column's tombstone moves to its baseline op's stamp.
  EXPECT_EQ(without_tombstone_stamps(testing::synced_projection(space.conn)),
            without_tombstone_stamps(before));
}

}  // namespace
}  // namespace quorvel::epoch
