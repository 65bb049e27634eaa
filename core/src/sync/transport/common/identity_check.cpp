/*
 * Reads the space's stored identity state and compares it with the values the caller holds. The
 * pending rows of an identity switch are read first, and the configuration is loaded and compared
 * only when none of them blocks. The shared-connection variant takes the lock and delegates to the
 * other.
 */
#include "sync/transport/common/identity_check.h"

#include <fmt/format.h>

#include <mutex>

#include "sync/transport/common/config.h"

namespace quorvel::sync::transport {

Result<std::optional<std::string>> pending_identity_block(db::Connection& conn) {
  using Reason = std::optional<std::string>;
  QV_ASSIGN(auto state, meta_get(conn, "pending_state"));
  if (state) {
    if (*state == "prepared") {
      return Reason{
          "纪元切换进行中(新身份已备、注册未确认):普通同步已封闸,请完成新身份注册与离线压实"};
    }
    if (*state == "registered") {
      return Reason{"纪元切换进行中(新身份已注册):普通同步已封闸,完成离线压实后自动恢复"};
    }
    // Any other text, an empty one included, blocks as well, so an unknown state keeps sync
    // closed.
    return Reason{fmt::format("pending 身份状态异常:「{}」(库损坏?),拒绝同步", *state)};
  }
  // Without a state row a single leftover key is enough to block; the first one found in this
  // order is named.
  for (const char* key : {"pending_device_id", "pending_device_key", "pending_pubkey"}) {
    QV_ASSIGN(auto value, meta_get(conn, key));
    if (value) {
      return Reason{fmt::format("pending 身份材料残留({} 无状态键):库状态异常,拒绝同步", key)};
    }
  }
  return Reason{};
}

bool identity_still_current_conn(db::Connection& conn, std::string_view account_id,
                                 std::string_view device_id,
                                 std::span<const unsigned char, 32> k_acc,
                                 std::span<const unsigned char, 32> device_key) {
  auto block = pending_identity_block(conn);
  if (!block.ok() || block->has_value()) return false;
  auto config = load_config(conn);
  if (!config.ok() || !config->has_value()) return false;
  const SyncConfig& current = **config;
  return current.account_id == account_id && current.device_id == device_id &&
         same_key(current.k_acc, k_acc) && same_key(current.device_key, device_key);
}

bool identity_still_current(const spaces::SharedConnection& conn, std::string_view account_id,
                            std::string_view device_id, std::span<const unsigned char, 32> k_acc,
                            std::span<const unsigned char, 32> device_key) {
  // Held across both reads, so no writer that takes this mutex can change the identity between
  // them.
  std::lock_guard lock(conn->mutex);
  return identity_still_current_conn(conn->value, account_id, device_id, k_acc, device_key);
}

}  // namespace quorvel::sync::transport
