// "join_space" and "join_space_cancel": a space of this computer made from
// an account that another device shows a pairing code for. The attempt
// builds a staging database, pairs over a connection of its own, runs a
// temporary sync runtime on the staging database until the initial sync is
// committed, stops it, publishes the file and brings the space up. The page
// follows it through "join-progress".
//
// Every way out either publishes the staging file or deletes it (or, when
// that fails, says so and leaves it to the start-up sweep); the account is
// reserved from the claim until the space runs or the attempt has cleaned
// up, so no other space takes it meanwhile.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app_context.h"
#include "blocking_work.h"
#include "commands/records.h"
#include "commands/spaces.h"
#include "setup/managed_state.h"
#include "spaces/account_dial.h"
#include "spaces/account_free.h"
#include "spaces/integrate.h"
#include "spaces/joining_slot.h"
#include "spaces/space_name.h"
#include "sync/pair/pair_code.h"
#include "sync/transport/pairing/account/pair_join.h"
#include "sync/transport/common/oplog_hook.h"
#include "sync/transport/session/run.h"
#include "sync/transport/common/ws_endpoint.h"

namespace quorvel::app_lib::space_cmd {

namespace asio = boost::asio;
namespace transport = sync::transport;
using namespace std::chrono_literals;
using quorvel::spaces::ClosedJoiningSlot;
using quorvel::spaces::JoiningSlot;
using sync::supervisor::RuntimeTask;

namespace {

constexpr std::string_view kCleanupFailed = "{};且暂存清理失败(重启青札后自动清理):{}";
constexpr std::string_view kCancelledText = "已取消加入空间";
constexpr std::string_view kClaimCancelledText = "已取消加入";
constexpr std::string_view kCancelledBootingText =
    "已取消加入空间。若配对已完成,账户侧会留下一台闲置设备注册;重复取消后加不进时,联系运营者吊销闲置设备再试";
// Our own: the lifecycle lock must not be held for ever by a join whose
// sources never answer.
constexpr std::string_view kNoProgressText =
    "十分钟内没有收到任何初始同步数据(账户里的其他设备都不在线?),已放弃本次加入";

// The staging runtime's task while it may still run.
struct StagingSlot {
  std::mutex mutex;
  std::optional<RuntimeTask> task;  // guarded by mutex
};

// The account this attempt reserved, once the claim did.
struct ReservationHolder {
  std::mutex mutex;
  std::optional<std::string> account;  // guarded by mutex
};

// What the forwarder tells the boot wait: when progress last came, and
// whether it may still speak to the page.
struct BootProgress {
  std::atomic<transport::SteadyTime::rep> last{0};
  std::atomic<bool> muted{false};
};

void emit_join_progress(App& app, const std::string& attempt_id, std::string_view phase, int64_t received = 0,
                        int64_t total = 0) {
  Json payload;
  payload["attempt_id"] = attempt_id;
  payload["phase"] = phase;
  payload["received"] = received;
  payload["total"] = total;
  app.shell.send_event(NOTEBOOK_LABEL, "join-progress", payload.dump());
}

// Reads the staging runtime's events until its queue closes: boot progress
// goes to the page as phase "booting", everything else is dropped, so the
// pages never see the staging runtime's status.
std::thread forward_boot_progress(App& app, std::string attempt_id, transport::EventReceiver events,
                                  std::shared_ptr<BootProgress> progress, transport::TimeSource time) {
  return std::thread([&app, attempt_id = std::move(attempt_id), events = std::move(events), progress, time]() mutable {
    while (std::optional<transport::SyncEvent> event = events.next()) {
      const auto* boot = std::get_if<transport::SyncEvent::Boot>(&event->kind);
      if (boot == nullptr) continue;
      progress->last.store(time.now().time_since_epoch().count());
      if (!progress->muted.load()) emit_join_progress(app, attempt_id, "booting", boot->received, boot->total);
    }
  });
}

// Waits until `done` holds or the time source reaches `deadline`; looks
// again every few milliseconds of real time, so that a virtual deadline
// passes only when a test moves time on. Whether `done` held.
template <class Done>
asio::awaitable<bool> poll_until(const transport::TimeSource& time, transport::SteadyTime deadline, Done done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    if (time.now() >= deadline) co_return false;
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

void release_join_reservation(spaces::Spaces& registry, ReservationHolder& holder) {
  std::lock_guard held(holder.mutex);
  if (!holder.account) return;
  std::lock_guard reserved(registry.reserved.mutex);
  registry.reserved.accounts.erase(*holder.account);
  holder.account.reset();
}

// Holds the handle taken out of the staging slot, and puts it back when
// the stopping is dropped half way, so that JoinFlight still sees it.
struct PutBack {
  std::shared_ptr<StagingSlot> slot;
  std::optional<RuntimeTask> task;
  ~PutBack() {
    if (!task) return;
    std::lock_guard lock(slot->mutex);
    slot->task = std::move(task);
  }
};

// Asks the staging runtime to stop and waits for its task to end, at most
// `limit`. A task cannot be aborted from outside: one that is still running
// goes back into the slot (JoinFlight waits for it), and the staging
// connection it holds makes the clean-up report the files as left.
asio::awaitable<void> stop_staging(transport::ShutdownWatch& shutdown, std::shared_ptr<StagingSlot> slot,
                                   const transport::TimeSource& time, std::chrono::milliseconds limit) {
  PutBack guard{slot, std::nullopt};
  {
    std::lock_guard lock(slot->mutex);
    guard.task = std::move(slot->task);
    slot->task.reset();
  }
  if (!guard.task) co_return;
  shutdown.request();
  const bool ended = co_await poll_until(time, time.now() + limit, [&] { return guard.task->finished(); });
  if (ended) guard.task.reset();
}

// The attempt's bookkeeping: when the command ends (or its task is dropped)
// the cancel watch goes, but only once the staging runtime has really
// ended, so a new join never overlaps the previous one's runtime.
struct JoinFlight {
  App& app;
  std::shared_ptr<spaces::Spaces> registry;
  std::shared_ptr<StagingSlot> staging;

  ~JoinFlight() {
    std::optional<RuntimeTask> task;
    {
      std::lock_guard lock(staging->mutex);
      task = std::move(staging->task);
      staging->task.reset();
    }
    auto clear = [registry = registry] {
      std::lock_guard lock(registry->join_cancel.mutex);
      registry->join_cancel.watch.reset();
    };
    if (!task || task->finished()) {
      clear();
      return;
    }
    asio::post(app.runtime.blocking, [task = *task, clear] {
      while (!task.wait_until(std::chrono::steady_clock::now() + 1h)) {
      }
      clear();
    });
  }
};

struct Attempt {
  App& app;
  std::shared_ptr<spaces::Spaces> registry;
  std::filesystem::path data_dir;
  std::string server_url;
  std::string code;
  std::string attempt_id;
  std::shared_ptr<transport::ShutdownWatch> cancel;
  std::shared_ptr<StagingSlot> staging;
  std::shared_ptr<ReservationHolder> holder = std::make_shared<ReservationHolder>();
};

// Waits (up to the staging limit) until nobody but the slot holds its
// connection, then deletes its files: a pairing or runtime winding down
// would otherwise make the abort leave the account's keys on disk.
asio::awaitable<Status> abort_slot(Attempt& a, JoiningSlot& slot) {
  const transport::TimeSource& time = a.registry->time;
  co_await poll_until(time, time.now() + a.registry->timing.staging_stop, [&] { return !slot.lent_out(); });
  co_return co_await on_blocking_pool(a.app, [&] { return std::move(slot).abort(); });
}

// The failure of an attempt that aborts its slot: the text alone and the
// reservation released, or the clean-up's failure added and the
// reservation kept.
asio::awaitable<CommandResult> fail_and_abort(Attempt& a, JoiningSlot& slot, std::string text) {
  Status aborted = co_await abort_slot(a, slot);
  if (!aborted.ok()) co_return fail(fmt::format(fmt::runtime(kCleanupFailed), text, aborted.error().message));
  release_join_reservation(*a.registry, *a.holder);
  co_return fail(std::move(text));
}

enum class BootEnd { Committed, Ended, Cancelled, Stalled };

struct BootWait {
  asio::cancellation_signal signal;
  std::optional<BootEnd> by_watch;
  bool settled = false;
};

// Ends the boot wait on a cancel, or when no progress came for `limit`.
// Runs on the boot wait's strand.
asio::awaitable<void> watch_boot(std::shared_ptr<BootWait> wait, std::shared_ptr<transport::ShutdownWatch> cancel,
                                 std::shared_ptr<BootProgress> progress, transport::TimeSource time,
                                 std::chrono::milliseconds limit) {
  // Counted from the last progress, which starts as the moment the phase
  // was announced: a watch that starts late must not give the boot longer.
  transport::SteadyTime deadline = transport::SteadyTime(transport::SteadyTime::duration(progress->last.load())) + limit;
  for (;;) {
    const transport::Wake wake = co_await time.async_wait_until(deadline, *cancel, asio::use_awaitable);
    if (wait->settled) co_return;
    if (wake == transport::Wake::Shutdown) {
      wait->by_watch = BootEnd::Cancelled;
      break;
    }
    const transport::SteadyTime last{transport::SteadyTime::duration(progress->last.load())};
    if (last + limit > time.now()) {
      deadline = last + limit;
      continue;
    }
    wait->by_watch = BootEnd::Stalled;
    break;
  }
  wait->signal.emit(asio::cancellation_type::all);
}

struct BootAnswer {
  BootEnd end = BootEnd::Ended;
  std::optional<transport::BootCommitNotice> notice;
};

// The race of the commit notice (first) and the cancel or the progress
// limit (second), on a strand where both meet.
asio::awaitable<BootAnswer> wait_for_commit(transport::ReplyWait<transport::BootCommitNotice> reply,
                                            std::shared_ptr<transport::ShutdownWatch> cancel,
                                            std::shared_ptr<BootProgress> progress, transport::TimeSource time,
                                            std::chrono::milliseconds limit) {
  auto wait = std::make_shared<BootWait>();
  asio::co_spawn(co_await asio::this_coro::executor, watch_boot(wait, cancel, progress, time, limit), asio::detached);
  auto [error, answer] = co_await reply->async_receive(
      asio::bind_cancellation_slot(wait->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  wait->settled = true;
  if (error && wait->by_watch) {
    // A notice that came as the wait was cancelled wins over the cancel.
    reply->try_receive([&](boost::system::error_code late_error, std::optional<Result<transport::BootCommitNotice>> late) {
      error = late_error;
      answer = std::move(late);
    });
  }
  reply->close();
  if (!error && answer && answer->ok()) co_return BootAnswer{BootEnd::Committed, std::move(**answer)};
  co_return BootAnswer{wait->by_watch.value_or(BootEnd::Ended), std::nullopt};
}

Json integrated_json(const sync::supervisor::ActiveRuntime& runtime, std::vector<std::string>& warnings) {
  std::optional<std::string> name;
  {
    auto lock = runtime.read_lock();
    Result<std::optional<std::string>> read = quorvel::spaces::space_name(lock.conn);
    if (read.ok()) {
      name = *read;
    } else {
      warnings.push_back("空间名读取失败(列表稍后自会刷新):" + read.error().message);
    }
  }
  Json space;
  space["id"] = runtime.id;
  space["name"] = records::optional_text(name);
  space["status"] = transport::to_json(runtime.status_copy());
  space["alive"] = true;
  Json outcome;
  outcome["kind"] = "integrated";
  outcome["space"] = std::move(space);
  outcome["warnings"] = warnings;
  return outcome;
}

asio::awaitable<CommandResult> join_space_inner(Attempt& a) {
  spaces::Spaces& registry = *a.registry;
  auto lifecycle = co_await registry.lock_lifecycle();
  auto transition = registry.supervisor->begin_config_transition();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  emit_join_progress(a.app, a.attempt_id, "preparing");
  Result<JoiningSlot> made = co_await on_blocking_pool(a.app, [&] { return JoiningSlot::create(a.data_dir); });
  if (!made) co_return made.error();
  JoiningSlot& slot = *made;

  emit_join_progress(a.app, a.attempt_id, "pairing");
  // A code or address typed badly fails before any connection with its own
  // text, even when a cancel came first.
  const bool well_formed = transport::ws_endpoint(a.server_url).ok() && sync::pair::parse_pair_code(a.code);
  auto claim = [registry = a.registry, cancel = a.cancel, holder = a.holder](
                   const std::string& account) -> std::optional<std::string> {
    if (auto refused = account_free_desktop(*registry, std::nullopt, account)) return refused;
    if (cancel->requested()) return std::string(kClaimCancelledText);
    {
      std::lock_guard lock(registry->reserved.mutex);
      registry->reserved.accounts.insert(account);
    }
    std::lock_guard lock(holder->mutex);
    holder->account = account;
    return std::nullopt;
  };
  Status paired = co_await transport::account::pair_join(
      spaces::account_dial(executor, registry), slot.db(), a.server_url, a.code, claim, *a.cancel);
  if (!paired.ok()) {
    std::string text = paired.error().message;
    if (well_formed && a.cancel->requested() && text != kClaimCancelledText) text = std::string(kCancelledText);
    co_return co_await fail_and_abort(a, slot, std::move(text));
  }

  // The staging runtime: fresh pieces around the slot's connection; it gets
  // no requests and serves nobody.
  transport::SharedStatus status = transport::make_shared_status();
  transport::EventQueue events = transport::make_event_queue();
  transport::ControlQueue control = transport::make_control_queue(executor);
  auto shutdown = std::make_shared<transport::ShutdownWatch>();
  auto commit = transport::make_reply<transport::BootCommitNotice>(executor);
  auto oplog = std::make_shared<transport::OpLogNotice>();
  {
    quorvel::spaces::SharedConnection db = slot.db();
    std::lock_guard lock(db->mutex);
    transport::hook_oplog_writes(db->value, oplog);
  }
  transport::Transport staged{
      .db_path = slot.path(),
      .boot_dir = registry.boot_dir,
      .lan = std::nullopt,
      .db = slot.db(),
      .clock = slot.clock(),
      .status = status,
      .events = std::move(events.sender),
      .control = std::move(control.receiver),
      .oplog = oplog,
      .shutdown = shutdown,
      .restart = std::make_shared<quorvel::spaces::Locked<std::optional<std::string>>>(std::nullopt),
      .gate_flag = std::make_shared<sync::transport::EngineFlag>(),
      .caps = std::make_shared<sync::engine::PeerCaps>(),
      .engine_flag = false,
      .serves_snapshots = false,
      .time = transport::TimeSource(),
      .timing = transport::Timing{},
      .blocking = a.app.runtime.blocking.get_executor(),
      .free_space = {},
      .extra_roots_pem = registry.extra_roots_pem,
      // Only the runtime holds the reply: its end closes the wait.
      .boot_commit = std::make_shared<quorvel::spaces::Locked<std::optional<transport::Reply<transport::BootCommitNotice>>>>(
          std::move(commit.reply)),
  };
  auto progress = std::make_shared<BootProgress>();
  progress->last.store(registry.time.now().time_since_epoch().count());
  // Announced before the runtime starts, so that no progress of its own
  // reaches the page ahead of the phase.
  emit_join_progress(a.app, a.attempt_id, "booting");
  {
    std::lock_guard lock(a.staging->mutex);
    a.staging->task = RuntimeTask::start(a.app.runtime.async.get_executor(),
                                         registry.staging_body ? registry.staging_body : transport::run_body,
                                         std::move(staged));
  }
  registry.keep_forwarder(
      forward_boot_progress(a.app, a.attempt_id, std::move(events.receiver), progress, registry.time));

  const auto strand = asio::make_strand(executor);
  std::optional<BootAnswer> booted = co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::optional<BootAnswer>> {
        co_return co_await wait_for_commit(commit.wait, a.cancel, progress, registry.time,
                                           registry.timing.join_progress);
      },
      asio::use_awaitable);
  // Ends the progress watch; nothing looks at the cancel from here on.
  a.cancel->request();
  const std::chrono::milliseconds stop_limit = registry.timing.staging_stop;
  if (booted->end != BootEnd::Committed) {
    if (booted->end != BootEnd::Ended) co_await stop_staging(*shutdown, a.staging, registry.time, stop_limit);
    progress->muted.store(true);
    control.sender.close();
    if (booted->end == BootEnd::Cancelled) {
      Status aborted = co_await abort_slot(a, slot);
      if (!aborted.ok()) co_return fail("已取消加入,但暂存清理失败(重启青札后自动清理):" + aborted.error().message);
      release_join_reservation(registry, *a.holder);
      co_return fail(std::string(kCancelledBootingText));
    }
    std::string why;
    if (booted->end == BootEnd::Stalled) {
      why = std::string(kNoProgressText);
    } else {
      std::lock_guard lock(status->mutex);
      why = status->value.error.value_or("同步会话意外退出");
    }
    co_return co_await fail_and_abort(a, slot, "加入失败:" + why);
  }

  emit_join_progress(a.app, a.attempt_id, "publishing");
  co_await stop_staging(*shutdown, a.staging, registry.time, stop_limit);
  progress->muted.store(true);
  control.sender.close();
  co_await poll_until(registry.time, registry.time.now() + stop_limit, [&] { return !slot.lent_out(); });
  auto closed = co_await on_blocking_pool(a.app, [&] { return std::move(slot).close(); });
  if (auto* refused = std::get_if<quorvel::spaces::CloseFailure>(&closed)) {
    co_return fail("加入未完成(收尾失败,重启青札后重试):" + refused->refusal);
  }
  ClosedJoiningSlot closed_slot = std::move(std::get<ClosedJoiningSlot>(closed));
  auto published = co_await on_blocking_pool(a.app, [&] { return std::move(closed_slot).publish(); });
  if (auto* failed = std::get_if<quorvel::spaces::PublishFailure>(&published)) {
    Status aborted = co_await on_blocking_pool(a.app, [&] { return std::move(failed->slot).abort(); });
    if (!aborted.ok()) co_return fail(fmt::format(fmt::runtime(kCleanupFailed), failed->error, aborted.error().message));
    co_return fail(failed->error + "(暂存已清理;重启青札后可重试加入)");
  }
  const quorvel::spaces::PublishedSpace& space = std::get<quorvel::spaces::PublishedSpace>(published);

  emit_join_progress(a.app, a.attempt_id, "integrating");
  std::vector<std::string> warnings;
  if (space.warning) warnings.push_back(*space.warning);
  if (booted->notice->notice && !booted->notice->restart) warnings.push_back(*booted->notice->notice);
  auto integrated = co_await on_blocking_pool(
      a.app, [&] { return spaces::integrate_space(a.app, registry, space.id, space.path); });
  if (auto* refused = std::get_if<spaces::IntegrateError>(&integrated)) {
    Json outcome;
    outcome["kind"] = "published_needs_restart";
    outcome["space_id"] = space.id;
    outcome["error"] = "空间已加入,但装配失败:" + refused->text + "——重启青札后空间会出现";
    co_return outcome;
  }
  release_join_reservation(registry, *a.holder);
  co_return integrated_json(*std::get<std::shared_ptr<sync::supervisor::ActiveRuntime>>(integrated), warnings);
}

}  // namespace

asio::awaitable<CommandResult> join_space(App& app, const std::string& server_url, const std::string& code,
                                          const std::string& attempt_id) {
  QV_CO_ASSIGN(ManagedState * state, managed(app, "join_space", "spaces"));
  std::shared_ptr<spaces::Spaces> registry = state->spaces;
  if (!registry->data_dir) co_return fail("测试模式(VD_DB_PATH)不加入空间");
  auto cancel = std::make_shared<transport::ShutdownWatch>();
  {
    std::lock_guard lock(registry->join_cancel.mutex);
    if (registry->join_cancel.watch) co_return fail("已有一次「加入空间」在进行中");
    registry->join_cancel.watch = cancel;
  }
  Attempt attempt{app, registry, *registry->data_dir, server_url, code, attempt_id, cancel,
                  std::make_shared<StagingSlot>()};
  JoinFlight flight{app, registry, attempt.staging};
  co_return co_await join_space_inner(attempt);
}

CommandResult join_space_cancel(App& app) {
  QV_ASSIGN(ManagedState * state, managed(app, "join_space_cancel", "spaces"));
  std::lock_guard lock(state->spaces->join_cancel.mutex);
  if (state->spaces->join_cancel.watch) state->spaces->join_cancel.watch->request();
  return Json(nullptr);
}

}  // namespace quorvel::app_lib::space_cmd
