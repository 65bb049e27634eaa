// Compaction's self-checks on the rewritten space, before the commit.
#include <fmt/format.h>

#include <set>

#include "base/bug.h"
#include "epoch/compact_internal.h"
#include "epoch/meta.h"
#include "epoch/schema_probes.h"
#include "clock/ulid.h"
#include "sync/boot/battery.h"

namespace quorvel::epoch {
namespace {

using Meta = std::map<std::string, std::string>;

// Keys that may differ after compaction, not keys that must: the required end values are checked
// one by one in audit_meta. A new step that writes another sync_meta key fails the audit until its
// key is listed here.
const std::set<std::string> kUnconfiguredChanges = {"device_id", "last_hlc", "epoch",
                                                    "poison_breaker"};
const std::set<std::string> kConfiguredChanges = {
    "device_id",          "device_key",     "k_acc",        "last_hlc",
    "last_pushed",        "pending_device_id", "pending_device_key", "pending_pubkey",
    "pending_state",      "epoch",          "poison_breaker"};

// Keeps a missing key apart from one with an empty value, so adding or deleting an empty entry
// still counts as a change.
std::optional<std::string> value_of(const Meta& meta, const std::string& key) {
  auto it = meta.find(key);
  if (it == meta.end()) return std::nullopt;
  return it->second;
}

// The value found, for the refusal text. The two keys hold secrets, which
// the text (shown to the user by the restore) only says are there, and how
// long.
std::string found_text(const std::string& key, const std::optional<std::string>& value) {
  if (!value) return "None";
  if (key == "k_acc" || key == "device_key") {
    return fmt::format("Some(<密钥已隐去,{} 字符>)", value->size());
  }
  return fmt::format("Some(\"{}\")", *value);
}

Status expect_value(const Meta& after, const std::string& key, const std::string& expected) {
  auto found = value_of(after, key);
  // A missing key equals no expected text, so it is refused as well and shows as None in the
  // message.
  if (found == expected) return {};
  return fail(fmt::format("压实自验收:sync_meta.{} 终值 {} ≠ 期望(轮换被静默吞?),拒绝提交", key,
                          found_text(key, found)));
}

Status audit_meta(const CompactPlan& plan, const Meta& before, const Meta& after,
                  const std::optional<std::array<unsigned char, 32>>& new_account_key) {
  const bool configured = plan.kind == CompactKind::Configured;
  const auto& permitted = configured ? kConfiguredChanges : kUnconfiguredChanges;
  // Both maps are walked because each can hold keys the other lacks. A deleted key is met only in
  // the earlier map and an added one only in the later; a walk over one side would miss one of the
  // two.
  for (const Meta* side : {&before, &after}) {
    for (const auto& [key, value] : *side) {
      if (permitted.contains(key)) continue;
      if (value_of(before, key) != value_of(after, key)) {
        return fail(fmt::format("压实自验收:sync_meta 白名单外的键「{}」被改动(必是 bug),拒绝提交", key));
      }
    }
  }
  if (!configured) {
    // Checked by presence in the final state, so even an empty value is refused. An unconfigured
    // space must end with none of the four keys, just as the plan found it.
    for (const char* key : {"account_id", "k_acc", "device_key", "server_url"}) {
      if (after.contains(key)) {
        return fail(fmt::format("压实自验收:未配置压实不得出现配置键「{}」(四元组必须保持全空)", key));
      }
    }
  }
  QV_TRY(expect_value(after, "device_id", plan.new_device_id));
  QV_TRY(expect_value(after, "epoch", std::string(kEpochValue)));
  if (configured) {
    // Both values are read through their optionals below, so they must be there. Their absence is
    // a bug in the calling code and not a state of the database, hence no ordinary refusal.
    if (!plan.pending_device_key) raise_bug("Configured 必有");
    if (!new_account_key) raise_bug("Configured 必轮换");
    QV_TRY(expect_value(after, "device_key", *plan.pending_device_key));
    QV_TRY(expect_value(after, "k_acc", hex(*new_account_key)));
    QV_TRY(expect_value(after, "last_pushed", "0"));
    for (const char* key :
         {"pending_device_id", "pending_device_key", "pending_pubkey", "pending_state"}) {
      if (after.contains(key)) {
        return fail(fmt::format("压实自验收:pending 键「{}」未消费删除,拒绝提交", key));
      }
    }
  }
  if (after.contains("poison_breaker")) {
    return fail("压实自验收:poison_breaker 未复位(清除被吞?),拒绝提交");
  }
  return {};
}

// The freeze trigger must refuse a device id change again.
Status audit_device_id_frozen(db::Connection& conn) {
  QV_TRY(conn.exec("SAVEPOINT epoch_meta_probe"));
  // Success is the bad outcome here. When the trigger does its work, its ABORT undoes just this
  // statement and leaves the surrounding transaction open for the commit.
  const bool changed = conn.exec("UPDATE sync_meta SET value = 'PROBE' WHERE key = 'device_id'").ok();
  // Takes the probe value back if the update went through. Rolling back to a savepoint leaves it
  // open, so it still has to be released.
  QV_TRY(conn.exec("ROLLBACK TO epoch_meta_probe"));
  QV_TRY(conn.exec("RELEASE epoch_meta_probe"));
  if (changed) return fail("压实自验收:device_id 冻结触发器失效(改得动),拒绝提交");
  return {};
}

}  // namespace

// An empty list gives "[]". Quotes inside the SQL are not escaped: the text is for the refusal
// message and is not meant to be parsed.
std::string debug_rows(const std::vector<SchemaRow>& rows) {
  std::string text = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("(\"{}\", \"{}\", \"{}\")", rows[i].type, rows[i].name, rows[i].sql);
  }
  return text + "]";
}

// Goes from the table's shape to its contents: the schema first, since the later checks use the
// rebuilt log, then the probes and the strict audits. The user tables and sync_meta are compared
// after the probes, so traces a probe left in them would be found too. Nothing here commits;
// success only lets the caller do so.
Status audit_compaction(db::Connection& conn, const CompactPlan& plan, const BeforeState& before,
                        const std::optional<std::array<unsigned char, 32>>& new_account_key,
                        ImageDigests& digests) {
  {
    QV_ASSIGN(std::vector<SchemaRow> after, oplog_schema_normalized(conn));
    if (after != before.oplog_schema) {
      return fail(fmt::format("压实自验收:oplog 重建前后 schema 不同构,拒绝提交。\n前:{}\n后:{}",
                              debug_rows(before.oplog_schema), debug_rows(after)));
    }
  }
  // The probes run under a device of their own, which has no op in the log,
  // so their sequence numbers never meet the baseline's.
  QV_TRY(schema_probes(conn, clock::new_ulid()));
  QV_TRY(sync::boot::strict_battery(conn, &digests));
  {
    QV_ASSIGN(Fingerprint after, table_fingerprints(conn, &digests));
    if (after != before.fingerprint) {
      return fail("压实自验收:用户数据表与压实前不相等(必是 bug),拒绝提交");
    }
  }
  {
    QV_ASSIGN(Meta after, meta_all(conn));
    QV_TRY(audit_meta(plan, before.meta, after, new_account_key));
  }
  {
    QV_ASSIGN(std::optional<int64_t> left, conn.query_int("SELECT COUNT(*) FROM sync_quarantine"));
    // A missing count is taken as 0. The message can read the value directly, because only a count
    // that is present can differ from 0.
    if (left.value_or(0) != 0) {
      return fail(fmt::format("压实自验收:sync_quarantine 仍余 {} 行(清除被吞?),拒绝提交", *left));
    }
  }
  return audit_device_id_frozen(conn);
}

}  // namespace quorvel::epoch
