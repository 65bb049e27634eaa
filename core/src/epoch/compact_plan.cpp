// The checks of compaction before its transaction: nothing is written.
#include <fmt/format.h>
#include <sodium.h>

#include "clock/ulid.h"
#include "epoch/compact_internal.h"
#include "epoch/meta.h"
#include "sync/engine/missing_blobs.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync_proto/ids.h"

namespace quorvel::epoch {
namespace {

// These count as one unit: a space has all four or none. plan_compaction counts them to choose the
// kind.
constexpr const char* kAccountKeys[] = {"account_id", "k_acc", "device_key", "server_url"};

struct Pending {
  std::optional<std::string> device_id, device_key, pubkey, state;
  // Tests presence, not content: a stored empty text counts as a leftover too.
  bool any() const { return device_id || device_key || pubkey || state; }
};

Result<Pending> read_pending(db::Connection& conn) {
  Pending p;
  QV_ASSIGN(p.device_id, meta_get(conn, "pending_device_id"));
  QV_ASSIGN(p.device_key, meta_get(conn, "pending_device_key"));
  QV_ASSIGN(p.pubkey, meta_get(conn, "pending_pubkey"));
  QV_ASSIGN(p.state, meta_get(conn, "pending_state"));
  return p;
}

// The registered identity the configured space moves to.
Status check_registered(const Pending& p) {
  // A missing state differs from "registered" and is refused here as well, so the check of the
  // materials below runs only for a registered identity.
  if (p.state != "registered") {
    return fail(
        "已配置空间的压实必须先完成新身份预注册(Prepared→Registered),再离线压实——当前 pending "
        "身份不在 Registered 态");
  }
  if (!p.device_id || !p.device_key || !p.pubkey) {
    return fail("pending 身份材料残缺(有状态无材料),拒绝压实");
  }
  // The stored public key must be the one this seed yields, or the space would move to a key other
  // than the registered one. The decoded seed is wiped right after its single use, before either
  // outcome returns. The comparison is of texts, so the stored key must be written just as hex()
  // writes it.
  QV_ASSIGN(auto seed, unhex32(*p.device_key));
  const auto public_key = sync::transport::pubkey_of(seed);
  sodium_memzero(seed.data(), seed.size());
  if (hex(public_key) != *p.pubkey) {
    return fail("pending 种子派生的公钥与注册存档不符(材料损坏),拒绝压实");
  }
  if (!sync_proto::is_ulid(*p.device_id)) {
    return fail(fmt::format("pending device_id 不是规范 ULID:{}", *p.device_id));
  }
  return {};
}

}  // namespace

Result<CompactPlan> plan_compaction(db::Connection& conn) {
  QV_TRY(ensure_current_schema(conn));
  {
    // SQLite answers a sound database with the single text "ok"; other text describes damage and
    // goes into the refusal.
    QV_ASSIGN(std::optional<std::string> integrity, conn.query_text("PRAGMA integrity_check"));
    if (integrity != "ok") {
      return fail(fmt::format("压实前 integrity_check 不过:{},先修库", integrity.value_or("")));
    }
  }
  {
    // Compaction keeps only the images whose rows exist: bytes still on
    // their way would be lost for good.
    QV_ASSIGN(auto missing, sync::engine::missing_blobs_where(conn, std::nullopt));
    if (!missing.empty()) {
      return fail(fmt::format("压实前有 {} 张图缺字节:先在线补齐(压实丢弃死 add,缺字节图会永失)",
                              missing.size()));
    }
  }
  int present = 0;
  for (const char* key : kAccountKeys) {
    QV_ASSIGN(std::optional<std::string> value, meta_get(conn, key));
    if (value) ++present;
  }
  // Three keys present, say with server_url missing, is neither kind of space. Stopping here keeps
  // the choice below to two clear cases.
  if (present != 0 && present != 4) {
    return fail(fmt::format("sync_meta 配置键残缺({}/4):不是合法库状态,拒绝压实", present));
  }
  CompactPlan plan;
  plan.kind = present == 4 ? CompactKind::Configured : CompactKind::Unconfigured;

  QV_ASSIGN(Pending pending, read_pending(conn));
  if (plan.kind == CompactKind::Unconfigured) {
    // Without an account there is no registration to consume, so the new id is simply drawn here.
    // A configured space must instead take the id that was registered beforehand, together with
    // its key.
    if (pending.any()) return fail("未配置库不该有 pending 身份(状态残留),拒绝压实");
    plan.new_device_id = clock::new_ulid();
  } else {
    QV_TRY(check_registered(pending));
    plan.new_device_id = *pending.device_id;
    plan.pending_device_key = pending.device_key;
  }

  QV_ASSIGN(std::optional<std::string> old_id, meta_get(conn, "device_id"));
  if (!old_id) return fail("sync_meta 缺 device_id");
  // The new identity starts its numbering at 1 again, so it must not be the one that numbered the
  // old log.
  if (*old_id == plan.new_device_id) return fail("新 device_id 与旧身份相同(必是 bug),拒绝压实");
  plan.old_device_id = std::move(*old_id);
  return plan;
}

}  // namespace quorvel::epoch
