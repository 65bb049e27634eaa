// What the connected server session answers a pairing, device
// administration or roster request with before it starts it, and the
// signed DeviceAdmin it sends. The identity check comes first and is the
// session's own: it also ends the session.
//
// Busy rule: one pairing, one administration request or one page waiting
// for the roster at a time, across the three kinds.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sync/transport/common/roster_sched.h"
#include "sync_proto/client_msg.h"

namespace quorvel::sync::transport {

inline constexpr std::string_view kEpochPairText = "纪元切换进行中,暂不能发起配对";
inline constexpr std::string_view kEpochAdminText = "纪元切换进行中,暂不能管理设备";
inline constexpr std::string_view kEpochRosterText = "纪元切换进行中,暂不能取设备名单";
inline constexpr std::string_view kInitialSyncPairText = "正在初始同步,完成后再发起配对";
inline constexpr std::string_view kPairRunsText = "已有配对在进行中";
inline constexpr std::string_view kBusyText = "已有操作在进行中,请稍后再试";
inline constexpr std::string_view kBadDeviceIdText = "设备编号形态不合法";

// What the session has open, as the checks see it.
struct SessionFlows {
  bool engine = false;   // the engine runs (no initial sync pending)
  bool pairing = false;  // a pairing is in progress
  const roster::RosterSched& roster;
  const std::optional<roster::AdminFlow>& admin;

  bool busy() const { return pairing || admin.has_value() || roster.has_waiter(); }
};

// The refusal text, or nullopt when the request may start.
std::optional<std::string_view> pair_start_refusal(const SessionFlows& flows);
std::optional<std::string_view> device_admin_refusal(const SessionFlows& flows,
                                                     std::string_view target);
std::optional<std::string_view> roster_refresh_refusal(const SessionFlows& flows);

// The DeviceAdmin that `device` of `account` sends on the connection whose
// Challenge carried `nonce`, signed with its 32-byte `device_key` seed.
sync_proto::ClientMsg device_admin_msg(std::span<const uint8_t> nonce, std::string_view account,
                                       std::string_view device,
                                       std::span<const unsigned char, 32> device_key,
                                       std::string_view target, sync_proto::DeviceAction action);

}  // namespace quorvel::sync::transport
