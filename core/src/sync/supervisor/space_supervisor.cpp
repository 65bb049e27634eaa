/*
 * Keeps one slot per space id in a table and limits how many exist at a time. activate() runs
 * reserve(), which inserts a Starting slot under a new ticket, and then commit(), which turns it
 * into an Active one that get() and all() hand out as a shared runtime. Removal compares tickets
 * under the same lock, so late clean-up cannot take a newer slot. Configuration transitions use a
 * separate counter and mutex.
 */
#include "sync/supervisor/space_supervisor.h"

#include <utility>

#include <fmt/format.h>

#include "base/bug.h"

namespace quorvel::sync::supervisor {

SpaceSupervisor::SpaceSupervisor(boost::asio::any_io_executor rt, size_t max_live,
                                 std::shared_ptr<lan_net::LanAdmission> lan, RuntimeSetup runtimes)
    : rt_(std::move(rt)), runtimes_(std::move(runtimes)), max_live_(max_live), lan_(std::move(lan)) {
  if (max_live_ == 0) raise_bug("max_live 至少 1");
}

Result<std::shared_ptr<ActiveRuntime>> SpaceSupervisor::activate(ActivateSpec spec, db::Connection conn,
                                                                 clock::Clock clock) {
  QV_ASSIGN(Reservation reservation, reserve(spec.id));
  return std::move(reservation).commit(std::move(spec), std::move(conn), std::move(clock));
}

Result<Reservation> SpaceSupervisor::reserve(std::string_view id) {
  std::unique_lock lock(live_mutex_);
  if (live_.find(id) != live_.end()) {
    return fail(fmt::format("空间 {} 已激活或正在启动/停止(重复激活是编排 bug)", id));
  }
  // Slots count in every state: with a limit of 1, a space still Starting or Resetting blocks the
  // next reservation.
  if (live_.size() >= max_live_) {
    return fail(fmt::format("live 空间已达上限 {}(先停当前空间、等它真退出,再激活)", max_live_));
  }
  const uint64_t ticket = take_ticket();
  live_.emplace(std::string(id), Starting{ticket});
  // The temporary is moved into the result while live_mutex_ is held. The move disarms it;
  // otherwise its destructor would call release_reservation() and lock the same mutex again.
  return Reservation(*this, std::string(id), ticket);
}

void SpaceSupervisor::release_reservation(std::string_view id, uint64_t ticket) {
  std::unique_lock lock(live_mutex_);
  auto slot = live_.find(id);
  if (slot == live_.end()) return;
  const auto* starting = std::get_if<Starting>(&slot->second);
  // A reservation with ticket 3 leaves the slot alone if it is Active by now or is Starting with
  // ticket 4.
  if (starting != nullptr && starting->ticket == ticket) live_.erase(slot);
}

Result<std::shared_ptr<ActiveRuntime>> SpaceSupervisor::get(std::string_view id) const {
  std::shared_lock lock(live_mutex_);
  auto slot = live_.find(id);
  if (slot == live_.end()) return fail(fmt::format("未知空间:{}", id));
  if (std::holds_alternative<Starting>(slot->second)) return fail(fmt::format("空间 {} 正在启动", id));
  if (std::holds_alternative<Resetting>(slot->second)) {
    return fail(fmt::format("空间 {} 正在重置(本机副本清除中)", id));
  }
  return std::get<Active>(slot->second).runtime;
}

std::vector<std::shared_ptr<ActiveRuntime>> SpaceSupervisor::all() const {
  std::shared_lock lock(live_mutex_);
  std::vector<std::shared_ptr<ActiveRuntime>> runtimes;
  for (const auto& [id, slot] : live_) {
    if (const auto* active = std::get_if<Active>(&slot)) runtimes.push_back(active->runtime);
  }
  return runtimes;
}

std::vector<std::string> SpaceSupervisor::stop_all(std::chrono::steady_clock::time_point deadline) {
  // all() returns copies and drops live_mutex_, so the waits below do not hold up other calls.
  // Slots that are Starting are not included, and the Active ones stay in the table.
  const std::vector<std::shared_ptr<ActiveRuntime>> runtimes = all();
  // Every runtime is asked first, so that they wind down side by side.
  for (const auto& runtime : runtimes) runtime->shutdown->request();
  std::vector<std::string> late;
  for (const auto& runtime : runtimes) {
    std::optional<RuntimeTask> task = runtime->take_task();
    // The deadline is one point in time shared by all waits: if it is 5 seconds away and the first
    // task takes 4, the second has 1 left. A runtime without a task handle is not reported as
    // late.
    if (task && !task->wait_until(deadline)) late.push_back(runtime->id);
  }
  return late;
}

bool SpaceSupervisor::is_stopped(std::string_view id) const {
  std::shared_lock lock(live_mutex_);
  return live_.find(id) == live_.end();
}

void SpaceSupervisor::finish_reset(ResetToken token) {
  std::unique_lock lock(live_mutex_);
  auto slot = live_.find(token.space_id);
  if (slot == live_.end()) return;
  const auto* resetting = std::get_if<Resetting>(&slot->second);
  if (resetting != nullptr && resetting->ticket == token.ticket) live_.erase(slot);
}

void SpaceSupervisor::drop_lan_seat(std::string_view id, uint64_t ticket) {
  if (lan_) lan_->revoke(id, ticket);
}

ConfigTransition SpaceSupervisor::begin_config_transition() {
  // The count and the flag change under one lock, so an ending transition cannot clear the flag
  // after a new one has set it.
  std::lock_guard lock(transitions_mutex_);
  ++transitions_;
  config_transition_.set(true);
  return ConfigTransition(*this);
}

void SpaceSupervisor::end_config_transition() {
  std::lock_guard lock(transitions_mutex_);
  // Overlapping changes (a restore while an account is created) keep the
  // flag set until the last of them ends.
  if (--transitions_ == 0) config_transition_.set(false);
}

ConfigTransition::ConfigTransition(ConfigTransition&& other) noexcept
    : supervisor_(std::exchange(other.supervisor_, nullptr)) {}

ConfigTransition::~ConfigTransition() {
  if (supervisor_ != nullptr) supervisor_->end_config_transition();
}

}  // namespace quorvel::sync::supervisor
