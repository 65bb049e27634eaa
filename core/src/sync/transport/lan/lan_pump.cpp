#include "sync/transport/lan/lan_pump.h"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/bug.h"
#include "sync/crypto/aad.h"
#include "sync/engine/blob_read.h"
#include "sync/lan_net/lan_stream.h"
#include "sync/transport/common/identity_check.h"
#include "sync/transport/lan/lan_frames.h"
#include "sync/transport/lan/lan_reports.h"

namespace quorvel::sync::transport {

namespace asio = boost::asio;
using lan_net::use_tuple;

namespace {

// What a job on the blocking pool gave: its value, or the text of the
// exception that ended it.
template <class R>
struct JobResult {
  std::optional<R> value;
  std::string failure;
};

// Runs `job` through `blocking` (the system executor's threads when empty)
// and resumes the caller on its own executor with the result.
template <class R, class Job>
asio::awaitable<JobResult<R>> run_blocking(BlockingPost blocking, Job job) {
  auto initiate = [blocking = std::move(blocking), job = std::move(job)](auto handler) mutable {
    using Handler = decltype(handler);
    // Keeps the caller's executor from running out of work meanwhile.
    auto work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                             asio::execution::outstanding_work.tracked);
    auto held = std::make_shared<std::pair<Handler, decltype(work)>>(std::move(handler), std::move(work));
    auto body = std::make_shared<Job>(std::move(job));
    std::function<void()> run = [held, body] {
      JobResult<R> result;
      try {
        result.value.emplace((*body)());
      } catch (const std::exception& e) {
        result.failure = e.what();
      } catch (...) {
        result.failure = "未知异常";
      }
      auto executor = held->second;
      asio::post(executor, [held, result = std::move(result)]() mutable {
        std::move(held->first)(std::move(result));
      });
    };
    if (blocking) {
      blocking(std::move(run));
    } else {
      asio::post(asio::system_executor(), std::move(run));
    }
  };
  JobResult<R> result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(JobResult<R>)>(
      std::move(initiate), asio::use_awaitable);
  co_return result;
}

asio::awaitable<void> report_fault(std::shared_ptr<LanReports> reports, std::string peer, std::string reason,
                                   uint64_t generation) {
  LanFault fault{std::move(peer), std::move(reason), generation};
  // A closed queue (the runtime has gone) is ignored.
  co_await reports->faults.async_send(boost::system::error_code(), std::move(fault), use_tuple);
}

std::string misaddressed(std::string_view detail) {
  return fmt::format("帧地址不符:{}", lan::out_of_order(detail).text());
}

}  // namespace

asio::awaitable<void> lan_read_pump(std::string peer, std::string own_device,
                                    std::shared_ptr<lan_net::LanStream> stream,
                                    std::shared_ptr<LanLinkQueues> queues,
                                    std::shared_ptr<LanReports> reports, uint64_t generation) {
  std::optional<std::string> fault;
  for (;;) {
    Result<lan::LanWire> wire = co_await lan_net::read_wire(stream->socket, true);
    if (queues->dropped.load(std::memory_order_acquire)) co_return;
    if (!wire) {
      fault = wire.error().message;
      break;
    }
    LanEvent event;
    if (auto* frame = std::get_if<lan::LanWire::Frame>(&wire->body)) {
      // The sender first, then the recipient, both byte for byte.
      if (frame->from != peer) {
        fault = misaddressed("Frame.from 不是本链路对端");
        break;
      }
      if (frame->to != own_device && frame->to != crypto::kAllDevices) {
        fault = misaddressed("Frame.to 不是本机也不是广播");
        break;
      }
      event = lan_event::Frame{std::move(frame->from), std::move(frame->to), std::move(frame->blob)};
    } else if (std::holds_alternative<lan::LanWire::Ping>(wire->body)) {
      event = lan_event::Ping{};
    } else if (std::holds_alternative<lan::LanWire::Pong>(wire->body)) {
      event = lan_event::Pong{};
    } else {
      fault = "建链后又收到握手帧";
      break;
    }
    LanInbound inbound{peer, std::move(event), generation};
    auto [error] = co_await reports->inbound.async_send(boost::system::error_code(), std::move(inbound), use_tuple);
    // The runtime has closed its queue: nobody listens any more.
    if (error) co_return;
  }
  co_await report_fault(reports, peer, std::move(*fault), generation);
}

namespace {

enum class Turn { Ops, Blob };

// What a chunk read on the blocking pool found.
struct ChunkRead {
  bool identity_changed = false;
  Result<std::optional<std::vector<uint8_t>>> bytes = std::optional<std::vector<uint8_t>>();
};

struct WritePump {
  std::string peer;
  uint64_t generation = 0;
  std::shared_ptr<lan_net::LanStream> stream;
  std::shared_ptr<LanLinkQueues> queues;
  std::shared_ptr<LanReports> reports;
  ServeCtx serve;
  BlockingPost blocking;

  // A new link first looks for ops to serve.
  bool ops_wanted = true;
  Turn last = Turn::Blob;
  std::optional<engine::BlobServe> job;
  // The batch that could not be sealed for LAN: (origin, first origin_seq),
  // and where the peer's work read it from.
  struct SkipMark {
    std::pair<std::string, int64_t> batch;
    ops_serve::NextRead read;
  };
  std::optional<SkipMark> skip_mark;
  int ops_turns = 0;
  // Set when the pump must end with this fault.
  std::optional<std::string> fault;

  // False when the pump must end (the fault set, or quietly).
  asio::awaitable<bool> write(const std::vector<uint8_t>& bytes) {
    auto [error, n] = co_await asio::async_write(stream->socket, asio::buffer(bytes), use_tuple);
    if (!error) co_return true;
    if (!queues->dropped.load(std::memory_order_acquire)) fault = fmt::format("写链路:{}", error.message());
    co_return false;
  }

  asio::awaitable<bool> write_queued(const SharedFrame& frame) {
    const bool written = co_await write(*frame);
    if (written) queues->queued_bytes.fetch_sub(frame->size(), std::memory_order_acq_rel);
    co_return written;
  }

  // A batch given back without the ops-changed wake-up: that wake-up would
  // make the runtime wake this writer, which would be handed the same batch
  // again at once, for ever. The writer asks again once the peer's work
  // has changed (skip_stands).
  void give_back_quietly(OpsTicket& ticket) {
    Status back = ticket.rollback_quiet();
    if (!back) serve.warn(fmt::format("ops 供流凭据回滚失败(在飞位已不是这一笔):{}", back.error().message));
  }

  // Whether the peer's work would hand out the skipped batch again: it
  // still reads from where that batch came from. Asked under the ops lock
  // alone, so that a wake-up that changed nothing for this peer (every
  // runtime tick wakes the writers of peers with work) costs neither the
  // database lock nor a read of the op log.
  bool skip_stands() const {
    if (!skip_mark) return false;
    ops_serve::OpsLock works = ops_serve::lock_ops(*serve.ops);
    const ops_serve::PeerWork* work = works->work_of(peer);
    return work != nullptr && work->next_read() == skip_mark->read;
  }

  // One ops turn; false when the pump must end. `skipped` is set when the
  // turn skipped a batch by its mark.
  asio::awaitable<bool> ops_turn(bool& skipped) {
    if (skip_stands()) {
      ops_wanted = false;
      skipped = true;
      co_return true;
    }
    last = Turn::Ops;
    ++ops_turns;
    // The job in a variable of its own: g++ 12 destroys a temporary inside
    // a co_await expression twice.
    auto prepare = [serve = serve, peer = peer] { return ops_prepare(serve, peer); };
    JobResult<OpsTurn> prepared = co_await run_blocking<OpsTurn>(blocking, std::move(prepare));
    if (!prepared.value) {
      fault = fmt::format("ops 供流取数任务异常:{}", prepared.failure);
      co_return false;
    }
    OpsTurn& turn = *prepared.value;
    if (std::holds_alternative<turn::Idle>(turn) || std::holds_alternative<turn::Busy>(turn)) {
      ops_wanted = false;
      co_return true;
    }
    if (std::holds_alternative<turn::Advanced>(turn)) co_return true;
    if (std::holds_alternative<turn::IdentityChanged>(turn)) {
      fault = "本机身份已换代:ops 供流中止并拆链";
      co_return false;
    }
    if (auto* failed = std::get_if<turn::Failed>(&turn)) {
      fault = std::move(failed->text);
      co_return false;
    }
    turn::Ready& ready = std::get<turn::Ready>(turn);
    if (ready.batch.ops.empty()) raise_bug("取数产出的帧恒非空");
    std::pair<std::string, int64_t> mark{ready.batch.origin, ready.batch.ops.front().origin_seq};
    if (skip_mark && skip_mark->batch == mark) {
      // Read again from elsewhere, the same batch came out: skipped on the
      // new read until that one changes too.
      skip_mark->read = std::move(ready.read);
      give_back_quietly(ready.ticket);
      ops_wanted = false;
      skipped = true;
      co_return true;
    }
    skip_mark.reset();
    const engine::Msg msg{engine::Msg::Ops{std::move(ready.batch.origin), std::move(ready.batch.ops)}};
    Result<SharedFrame> sealed = seal_lan_frame(serve.k_acc, serve.account_id, serve.device_id, peer, msg);
    if (!sealed) {
      serve.warn(fmt::format("局域网 ops 帧封不出({});这一段改由中转腿供,本链跳过它", sealed.error().message));
      skip_mark = SkipMark{std::move(mark), std::move(ready.read)};
      ops_wanted = false;
      give_back_quietly(ready.ticket);
      co_return true;
    }
    // Unwritten, the ticket is dropped unsettled: the batch is given back.
    if (!co_await write(**sealed)) co_return false;
    // Over LAN a batch counts as delivered once written.
    if (Status settled = ready.ticket.settle(true); !settled) {
      fault = fmt::format("ops 供流凭据交不回:{}", settled.error().message);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> blob_turn() {
    last = Turn::Blob;
    engine::BlobServe current = std::move(*job);
    job.reset();
    const int64_t idx = current.next_idx;
    auto read_chunk = [serve = serve, current, idx] {
      ChunkRead result;
      std::lock_guard lock(serve.db->mutex);
      db::Connection& conn = serve.db->value;
      if (!identity_still_current_conn(conn, serve.account_id, serve.device_id, serve.k_acc.view(),
                                       serve.device_key.view())) {
        result.identity_changed = true;
        return result;
      }
      result.bytes = engine::read_blob_chunk(conn, current, idx);
      return result;
    };
    JobResult<ChunkRead> read = co_await run_blocking<ChunkRead>(blocking, std::move(read_chunk));
    if (!read.value) {
      fault = fmt::format("供流取数任务异常:{}", read.failure);
      co_return false;
    }
    if (read.value->identity_changed) {
      fault = "本机身份已换代:供流中止并拆链";
      co_return false;
    }
    Result<std::optional<std::vector<uint8_t>>>& bytes = read.value->bytes;
    const bool deny = !bytes || !*bytes;
    if (!bytes) {
      serve.warn(fmt::format("读 {} 的第 {} 块失败:{}", current.image_id, idx, bytes.error().message));
    }
    const bool last_chunk = current.is_last(idx);
    const engine::Msg msg =
        deny ? engine::Msg{engine::Msg::BlobDeny{current.image_id, current.transfer}}
             : engine::Msg{engine::Msg::BlobChunk{current.image_id, current.transfer, static_cast<uint32_t>(idx),
                                                  last_chunk, std::move(**bytes)}};
    Result<SharedFrame> sealed = seal_lan_frame(serve.k_acc, serve.account_id, serve.device_id, current.peer, msg);
    if (!sealed) {
      serve.warn(fmt::format("局域网供流帧封不出({})", sealed.error().message));
      co_return true;
    }
    if (!co_await write(**sealed)) co_return false;
    if (!deny && !last_chunk) {
      current.next_idx = static_cast<uint32_t>(idx + 1);
      job = std::move(current);
    }
    co_return true;
  }

  // Returns with `fault` set, or quietly.
  asio::awaitable<void> run() {
    boost::system::error_code ignored;
    stream->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    for (;;) {
      if (queues->ops_wake.exchange(false, std::memory_order_acq_rel)) ops_wanted = true;
      bool closed = false;
      if (std::optional<SharedFrame> frame = queues->take_frame(closed)) {
        if (!co_await write_queued(*frame)) co_return;
        continue;
      }
      if (closed) co_return;
      if (!job) {
        job = queues->take_job(closed);
        if (closed) co_return;
        if (job) job->next_idx = 0;
      }
      std::optional<Turn> turn;
      if (ops_wanted && job) {
        turn = last == Turn::Blob ? Turn::Ops : Turn::Blob;
      } else if (ops_wanted) {
        turn = Turn::Ops;
      } else if (job) {
        turn = Turn::Blob;
      }
      if (!turn) {
        // Every put and ops wake-up raises `work`; one raised while the
        // pump was busy ends this wait at once.
        const Wake wake = co_await queues->work.async_wait(queues->closed, asio::use_awaitable);
        if (wake == Wake::Shutdown) co_return;
        continue;
      }
      if (*turn == Turn::Blob) {
        if (!co_await blob_turn()) co_return;
        continue;
      }
      bool skipped = false;
      if (!co_await ops_turn(skipped)) co_return;
      if (skipped) continue;
      // At most 8 ops turns back to back.
      if (ops_turns > 7) {
        ops_turns = 0;
        co_await asio::post(stream->socket.get_executor(), asio::use_awaitable);
      }
    }
  }
};

}  // namespace

asio::awaitable<void> lan_write_pump(std::string peer, uint64_t generation,
                                     std::shared_ptr<lan_net::LanStream> stream,
                                     std::shared_ptr<LanLinkQueues> queues,
                                     std::shared_ptr<LanReports> reports, ServeCtx serve, BlockingPost blocking) {
  WritePump pump;
  pump.peer = peer;
  pump.generation = generation;
  pump.stream = std::move(stream);
  pump.queues = queues;
  pump.reports = std::move(reports);
  pump.serve = std::move(serve);
  pump.blocking = std::move(blocking);
  co_await pump.run();
  // Later puts find the link's queues closed; the peer sees our end.
  queues->close();
  boost::system::error_code ignored;
  pump.stream->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (pump.fault) co_await report_fault(pump.reports, std::move(peer), std::move(*pump.fault), generation);
}

void LanLinks::install(uint64_t generation, const std::string& own_device, AdoptedLink link, ServeCtx serve,
                       LanTime now) {
  if (!reports) raise_bug("局域网链路表缺少报告队列(编排 bug)");
  auto queues = std::make_shared<LanLinkQueues>();
  const auto executor = link.stream->socket.get_executor();
  asio::co_spawn(executor, lan_read_pump(link.peer_device_id, own_device, link.stream, queues, reports, generation),
                 asio::detached);
  asio::co_spawn(executor,
                 lan_write_pump(link.peer_device_id, generation, link.stream, queues, reports, std::move(serve),
                                blocking),
                 asio::detached);
  LanLink entry;
  entry.link_id = link.link_id;
  entry.generation = generation;
  entry.queues = std::move(queues);
  entry.abort = lan_net::abort_stream(link.stream);
  entry.last_rx = now;
  // A link of the same peer it replaces is dropped here, aborting its pumps.
  links.insert_or_assign(link.peer_device_id, std::move(entry));
}

}  // namespace quorvel::sync::transport
