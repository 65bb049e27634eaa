/*
 * Fetches a snapshot from an online peer for a space that has no engine. try_request seals a Req
 * for the front peer and records it as source; that peer's Offer opens a receiver, and its chunks
 * fill the file until on_chunk hands it out. The caller runs the import and reports its end to
 * on_imported; until then the importing flag holds requests, offers and chunks back. One deadline
 * serves both as watchdog over the source and as alarm after a failed import.
 */
#include "sync/transport/boot/boot_flow.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/boot/boot_seal.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/slot/engine_slot.h"
#include "sync/transport/common/free_space.h"
#include "sync/transport/common/server_texts.h"

namespace quorvel::sync::transport {

namespace {

void flow_error(deck::Deck& deck, std::string text) {
  set_status(deck.status, deck.events, [&](SyncStatus& s) { s.error = std::move(text); });
}

void flow_progress(deck::Deck& deck, const boot::BootReceiver& rx) {
  deck.events.send(SyncEvent{SyncEvent::Boot{rx.received_bytes(), rx.announced_bytes()}});
}

}  // namespace

// With a watchdog of 30 s the waits are 30, 60, 120, 240, 480 and 960 s; the seventh would be 1920
// s and is cut to 1800. The loop stops at the cap, so a high count cannot overflow the wait.
std::chrono::milliseconds failed_import_wait(std::chrono::milliseconds watchdog, uint32_t failed_in_row) {
  const std::chrono::milliseconds most = kBootFailedMostWait;
  std::chrono::milliseconds wait = watchdog;
  for (uint32_t i = 1; i < failed_in_row && wait < most; ++i) wait *= 2;
  return std::min(wait, most);
}

uint64_t disk_needed(uint64_t bytes) {
  // Dividing the limit avoids a wrapped product, which would make a huge snapshot seem to fit.
  if (bytes > std::numeric_limits<uint64_t>::max() / kBootDiskFactor) return std::numeric_limits<uint64_t>::max();
  return bytes * kBootDiskFactor;
}

void BootFlow::peer_online(const std::string& device) {
  if (std::find(peers.begin(), peers.end(), device) == peers.end()) peers.push_back(device);
}

void BootFlow::peer_offline(const std::string& device) {
  peers.erase(std::remove(peers.begin(), peers.end(), device), peers.end());
  // During an import the file is already here, so losing its sender changes nothing. Otherwise the
  // partial transfer is dropped, and no new request goes out until try_request is called.
  if (source == device && !importing) rotate();
}

void BootFlow::rotate() {
  source.reset();
  rx.reset();  // a receiver still receiving deletes its file
  deadline.reset();
  if (peers.size() >= 2) {
    peers.push_back(std::move(peers.front()));
    peers.pop_front();
  }
}

Status BootFlow::try_request(deck::Deck& deck) {
  if (deck.slot.engine || source || importing || peers.empty()) return {};
  if (memory.not_before && deck.now < *memory.not_before) {
    // Asked again once the wait after the failed imports is over.
    deadline = *memory.not_before;
    return {};
  }
  const std::string peer = peers.front();
  const SyncConfig& cfg = deck.cfg;
  const crypto::FrameCtx ctx{cfg.account_id, cfg.device_id, peer, crypto::Domain::Snapshot};
  std::vector<uint8_t> sealed = crypto::seal_msg(cfg.k_acc.view(), ctx, boot::BootMsg{boot::BootMsg::Req{}});
  QV_TRY(deck.send_envelope(sent::BootReq{}, std::move(sealed), peer, engine::Lane::Direct));
  source = peer;
  deadline = deck.now + watchdog;
  return {};
}

// For trouble with an offer or a chunk, not with an import: memory is left alone, so no wait is
// added before the next request.
Status BootFlow::refused(deck::Deck& deck, std::string text) {
  flow_error(deck, std::move(text));
  rotate();
  return try_request(deck);
}

Result<std::optional<OwnedFile>> BootFlow::on_msg(deck::Deck& deck, const std::string& from, boot::BootMsg msg) {
  if (auto* offer = std::get_if<boot::BootMsg::Offer>(&msg.body)) {
    QV_TRY(on_offer(deck, from, *offer));
    return std::optional<OwnedFile>();
  }
  if (auto* chunk = std::get_if<boot::BootMsg::Chunk>(&msg.body)) return on_chunk(deck, from, std::move(*chunk));
  return std::optional<OwnedFile>();  // a Req is the serving side's
}

Status BootFlow::on_offer(deck::Deck& deck, const std::string& from, const boot::BootMsg::Offer& offer) {
  // Only the peer asked, and only while there is nothing yet.
  if (deck.slot.engine || importing || source != from) return {};
  Result<boot::BootReceiver> started = boot::BootReceiver::start(dir, from, offer.transfer, offer.bytes, offer.sha256);
  if (!started) return refused(deck, fmt::format("引导流开启失败:{}", started.error().message));
  const uint64_t bytes = static_cast<uint64_t>(offer.bytes);  // at least 1: the receiver checked
  // A probe that was set goes before the real one. When neither gives a value, the space check is
  // skipped.
  const std::optional<uint64_t> free = free_space ? free_space(dir.native()) : transport::free_space(dir.native());
  if (free && *free < disk_needed(bytes)) {
    started->abort();
    const std::string text =
        fmt::format("初始同步空间不足:快照 {},导入峰值约需 {},本机仅剩 {}——请清理存储,{} 分钟后自动重试",
                    human_bytes(bytes), human_bytes(disk_needed(bytes)), human_bytes(*free), 5);
    deck.toast(text);
    flow_error(deck, text);
    rx.reset();
    // source stays set, which keeps try_request from asking anyone else before the session ends.
    disk_pause = true;
    return {};
  }
  // A second offer of the same peer replaces the first and its file.
  rx = std::move(*started);
  deadline = deck.now + watchdog;
  flow_progress(deck, *rx);
  return {};
}

Result<std::optional<OwnedFile>> BootFlow::on_chunk(deck::Deck& deck, const std::string& from,
                                                    boot::BootMsg::Chunk chunk) {
  if (!rx || importing) return std::optional<OwnedFile>();
  Result<boot::ChunkOutcome> taken = rx->on_chunk(from, chunk.transfer, chunk.idx, chunk.last, chunk.data);
  if (!taken) {
    QV_TRY(refused(deck, fmt::format("引导流中断:{}", taken.error().message)));
    return std::optional<OwnedFile>();
  }
  // An ignored chunk does not move the deadline, so stray messages cannot keep a stalled source
  // alive.
  if (*taken == boot::ChunkOutcome::Ignored) return std::optional<OwnedFile>();
  flow_progress(deck, *rx);
  if (*taken == boot::ChunkOutcome::Accepted) {
    deadline = deck.now + watchdog;
    return std::optional<OwnedFile>();
  }
  // Complete: the file is the import's now; the watchdog rests meanwhile.
  OwnedFile received(rx->path());
  rx.reset();
  deadline.reset();
  importing = true;
  return std::optional<OwnedFile>(std::move(received));
}

Status BootFlow::on_deadline(deck::Deck& deck) {
  if (!deadline || deck.now < *deadline || importing) return {};
  // With a source this is the watchdog; without one it is the end of the wait after a failed
  // import, and the order of the peers stays.
  if (source) rotate();
  // Cleared here for the case without a source: try_request may return without setting a new
  // deadline, and the old one would stay due.
  deadline.reset();
  return try_request(deck);
}

ImportEnd BootFlow::on_imported(deck::Deck& deck, ImportedSnapshot result, const BootCommitSlot& commit) {
  importing = false;
  source.reset();
  deadline.reset();
  ImportEnd end;
  if (!result.imported) {
    const std::string text = fmt::format("初始同步失败:{}", result.imported.error().message);
    deck.toast(text);
    flow_error(deck, text);
    // Has to run before the new deadline is set below, because it clears deadline.
    rotate();
    if (result.disk_full) {
      // The disk, not the snapshot: the pause of a full disk, no count.
      end.disk_pause = true;
      return end;
    }
    ++memory.failed_in_row;
    // The third failure in a row with a 30 s watchdog gives 120 s. not_before carries the wait
    // into later sessions, while deadline wakes this one.
    memory.not_before = deck.now + failed_import_wait(watchdog, memory.failed_in_row);
    deadline = memory.not_before;
    return end;
  }
  memory = BootMemory{};
  const boot::ImportOutcome& outcome = *result.imported;
  BootCommitNotice notice{outcome.topic_count, outcome.item_count,   outcome.link_count, outcome.image_count,
                          outcome.revision_count, outcome.op_count, std::nullopt,       false};
  if (outcome.restart_reason) {
    set_status(deck.status, deck.events, [&](SyncStatus& s) {
      s.state = "off";
      s.error = fmt::format("初始同步已完成,但需要重启同步会话:{}", *outcome.restart_reason);
    });
    notice.restart = true;
    end.restart = outcome.restart_reason;
  } else {
    deck.toast(fmt::format("初始同步完成:{} 条内容、{} 张配图已就位", outcome.item_count, outcome.image_count));
    end.engine_ready = true;
  }
  // Only a successful import gets here; after a failure a waiting reply stays in the slot for a
  // later import.
  if (commit) {
    std::optional<Reply<BootCommitNotice>> waiting;
    {
      std::lock_guard lock(commit->mutex);
      // Emptying the slot under the lock lets the reply be taken only once; it is sent after the
      // lock is released.
      waiting = std::exchange(commit->value, std::nullopt);
    }
    if (waiting) std::move(*waiting).send(std::move(notice));
  }
  deck.events.send(SyncEvent{SyncEvent::Changed{}});
  deck.events.send(SyncEvent{SyncEvent::NameChanged{}});
  return end;
}

}  // namespace quorvel::sync::transport
