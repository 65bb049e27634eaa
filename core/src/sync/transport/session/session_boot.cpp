#include "sync/transport/session/session.h"

#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace quorvel::sync::transport::run_loop {

namespace asio = boost::asio;

Status Session::boot_request() {
  if (slot.engine) return {};
  deck::Deck d = deck();
  return boot.try_request(d);
}

// Runs `job` on the blocking pool; its result comes back as an event of
// this session.
template <class Job>
void Session::start_boot_job(Job job) {
  auto work = [job = std::move(job), channel = hub.channel, ex = ex, session = number]() mutable {
    Event event = ev::BootJob{session, std::make_shared<BootJobResult>(job())};
    // The channel goes with the event: once the loop has it, the runtime
    // may end, and the context its channel belongs to with it, before
    // this thread has left this closure.
    asio::co_spawn(ex, post_event(std::move(channel), std::move(event)), asio::detached);
  };
  if (t.blocking) {
    asio::post(t.blocking, std::move(work));
  } else {
    asio::post(asio::system_executor(), std::move(work));
  }
}

void Session::start_import(OwnedFile received) {
  import_cancel = std::make_shared<ImportCancel>();
  start_boot_job([db = t.db, clock = t.clock, cancel = import_cancel,
                  file = std::make_shared<OwnedFile>(std::move(received))]() {
    return BootJobResult(import_job(db, clock, std::move(*file), cancel));
  });
}

Status Session::on_boot_msg(const std::string& from, boot::BootMsg msg) {
  deck::Deck d = deck();
  if (std::holds_alternative<boot::BootMsg::Req>(msg.body)) {
    if (serve.on_req(d, t.serves_snapshots, from)) {
      start_boot_job([space = t.db_path, dir = t.boot_dir]() { return BootJobResult(make_snapshot_job(space, dir)); });
    }
    return {};
  }
  Result<std::optional<OwnedFile>> complete = boot.on_msg(d, from, std::move(msg));
  if (!complete) return complete.error();
  if (*complete) start_import(std::move(**complete));
  return {};
}

// A snapshot was imported: the engine is assembled and the session goes
// on as a fresh one, with the peers reported online so far, whose op
// serving starts now.
Status Session::start_after_import() {
  QV_TRY(relay_session_up());
  for (const std::string& peer : boot.peers) {
    engine::Outputs outputs;
    Status noted = slot.engine->engine.on_peer_online_ops(peer, outputs);
    QV_TRY(dispatch(std::move(outputs)));
    QV_TRY(noted);
  }
  return {};
}

// A long step ended. The session's end when the import calls for one.
Result<std::optional<SessionEnd>> Session::on_boot_job(BootJobResult& result) {
  deck::Deck d = deck();
  if (auto* made = std::get_if<MadeSnapshot>(&result)) {
    QV_TRY(serve.on_made(d, std::move(*made)));
    return std::optional<SessionEnd>();
  }
  import_cancel.reset();
  const ImportEnd end = boot.on_imported(d, std::move(std::get<ImportedSnapshot>(result)), t.boot_commit);
  if (end.disk_pause) return std::optional<SessionEnd>(SessionEnd::DiskPause);
  if (end.restart) {
    restart_text = *end.restart;
    return std::optional<SessionEnd>(SessionEnd::Restart);
  }
  if (end.engine_ready) QV_TRY(start_after_import());
  // What waited for the database meanwhile.
  if (deferred_roster) {
    ServerMsg::Roster roster_msg = std::move(*deferred_roster);
    deferred_roster.reset();
    QV_TRY(on_roster(roster_msg));
  }
  if (std::exchange(deferred_oplog, false)) QV_TRY(local_ops());
  if (std::exchange(deferred_ops_changed, false)) QV_TRY(deck().ops_changed_tick());
  if (end.engine_ready) return std::optional<SessionEnd>();
  QV_TRY(boot_request());
  return std::optional<SessionEnd>();
}

// The one timer of the initial sync follows the earlier of the watchdog
// and the sender's resend.
void Session::arm_boot_timer() {
  std::optional<SteadyTime> want = boot.deadline;
  if (auto resend = serve.deadline(); resend && (!want || *resend < *want)) want = resend;
  if (want == boot_timer_at) return;
  boot_timer_at = want;
  boot_timer = want ? arm_deadline(hub, t, ex, *want) : 0;
}

Status Session::on_boot_timer() {
  boot_timer_at.reset();
  deck::Deck d = deck();
  QV_TRY(boot.on_deadline(d));
  return serve.on_deadline(d);
}

}  // namespace quorvel::sync::transport::run_loop
