// The pairing that a connected server session runs as the opening device:
// the one pairing record a session holds, and the steps that start it,
// feed it the server's pairing messages, carry out the opener's outputs
// (drive_pair), time it out and end it (fail_pair). Progress and outcome
// leave as pairing events ("joined", "registering", "done", "failed").
//
// The session owns the record; these functions run on its task only and
// take no lock. Sending goes through the session's send path, which only
// queues: a failed send is a session error and ends the session, and the
// record then goes with it (no event, no PairClose).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/pair/opener.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/control.h"
#include "sync/transport/common/event_queue.h"
#include "sync/transport/common/time_source.h"
#include "sync/transport/common/timing.h"
#include "sync_proto/client_msg.h"
#include "sync_proto/server_msg.h"

namespace quorvel::sync::transport {

inline constexpr std::string_view kPairSlotTimeoutText = "等服务器分配配对槽超时";
inline constexpr std::string_view kPairTimeoutText = "配对超时(配对码 10 分钟内有效)";
inline constexpr std::string_view kPairUnclaimedText = "配对码无人接收(发起方已放弃等待)";
inline constexpr std::string_view kPairPeerLeftText = "对方离开(配对码不对,或对方取消)";
inline constexpr std::string_view kJoinedDetail = "对方已连上,正在校验配对码";
inline constexpr std::string_view kPairDoneDetail = "新设备已加入账户,正在初始同步";
inline constexpr std::string_view kJoinerOutputText = "opener 不该输出 joiner 侧变体(编排 bug)";
// A slot number no pairing code can show: the server is not one we can pair
// through.
inline constexpr std::string_view kSlotOutOfRangeText = "服务器分配的配对槽号超出配对码范围(服务端版本不符?)";

// The pairing record of one session.
struct PairFlow {
  std::optional<uint64_t> slot;                // absent until PairSlot
  std::optional<Reply<std::string>> reply;     // the pair-start request, until answered
  std::optional<pair::Opener> opener;          // made together with slot
  std::string secret;                          // the code's secret (gen_secret)
  SteadyTime deadline{};                       // slot wait, then the code's life
  // The device the opener asked the server to register: only its
  // Registered advances the opener.
  std::optional<std::string> registering;
  // A joiner entered the slot: a Closed after that is the joiner's, one
  // before it can only be the server ending the slot's life.
  bool joined = false;
};

// What the pairing steps use of their session.
struct PairPort {
  const SyncConfig& cfg;
  const EventSender& events;
  std::function<Status(const sync_proto::ClientMsg&)> send;
  SteadyTime now{};
  const Timing& timing;
  // Called once a pairing has added its device ("done").
  std::function<void()> on_done{};
};

// Starts a pairing that passed the session's checks: sends PairOpen and
// makes the record (slot deadline now + pair_slot). A failed send is the
// session's error; the reply then goes unanswered (closed) with the call.
Status start_pair(std::optional<PairFlow>& pair, const PairPort& port, Reply<std::string> reply);

// Carries out one opener step; no step is nothing to do. A PairError ends
// the pairing (fail_pair, PairClose); the error returned is a failed send
// or an orchestration bug and ends the session.
Status drive_pair(std::optional<PairFlow>& pair, const PairPort& port, std::optional<pair::Steps> step);

// Ends the pairing in progress, if any: answers a waiting pair-start
// request with `reason`, sends PairClose when told to and a slot exists
// (its failure ignored), reports "failed".
void fail_pair(std::optional<PairFlow>& pair, const PairPort& port, std::string reason, bool tell_server);

// A server message of the pairing (PairSlot, PairPeer, PairMsg, Registered,
// or an Err while a pairing runs and late errors are not for the status
// only). Returns nullopt when the message is not the pairing's, else the
// step's result.
std::optional<Status> on_pair_server(std::optional<PairFlow>& pair, const PairPort& port,
                                     const sync_proto::ServerMsg& msg, bool late_errors);

// The record's deadline passed: the pairing fails with the slot's or the
// code's time-out.
void on_pair_deadline(std::optional<PairFlow>& pair, const PairPort& port);

// Whether a server error code ends a pairing in progress.
bool is_pairing_err(std::string_view code);

}  // namespace quorvel::sync::transport
