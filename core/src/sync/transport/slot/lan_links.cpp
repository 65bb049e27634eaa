/*
 * Bounded queues feed each LAN link's pumps, and the table of links fills them under a per-link
 * and a space-wide byte budget. A frame for a peer is first charged to its link's byte count, then
 * put in its queue, where a pump takes it. A link that cannot keep up is erased from the map, and
 * erasing runs the link's destructor, which closes the queues and aborts the pumps. Reports that
 * arrive later carry a generation, which must match the link now held for that peer.
 */
#include "sync/transport/slot/lan_links.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/bug.h"
#include "sync/lan/roster_gate.h"

namespace quorvel::sync::transport {

// ------------------------------------------------------------ the queues

QueuePut LanLinkQueues::put_frame(SharedFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (is_closed()) return QueuePut::Closed;
    if (frames_.size() >= kLinkFrameSlots) return QueuePut::Full;
    frames_.push_back(std::move(frame));
  }
  // Raised after the mutex is released, so the woken pump does not run straight into it in
  // take_frame.
  work.raise();
  return QueuePut::Taken;
}

QueuePut LanLinkQueues::put_job(engine::BlobServe job) {
  {
    std::lock_guard lock(mutex_);
    if (is_closed()) return QueuePut::Closed;
    if (jobs_.size() >= kLinkBlobSlots) return QueuePut::Full;
    jobs_.push_back(std::move(job));
  }
  work.raise();
  return QueuePut::Taken;
}

std::optional<SharedFrame> LanLinkQueues::take_frame(bool& is_closed_now) {
  std::lock_guard lock(mutex_);
  // Read under the same lock as the queue, so a nullopt with the flag false means empty at that
  // moment, not closing.
  is_closed_now = is_closed();
  if (is_closed_now || frames_.empty()) return std::nullopt;
  SharedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::optional<engine::BlobServe> LanLinkQueues::take_job(bool& is_closed_now) {
  std::lock_guard lock(mutex_);
  is_closed_now = is_closed();
  if (is_closed_now || jobs_.empty()) return std::nullopt;
  engine::BlobServe job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void LanLinkQueues::raise_ops() {
  // The flag is stored before the raise, so a pump woken by it finds the flag set.
  ops_wake.store(true, std::memory_order_release);
  work.raise();
}

void LanLinkQueues::close() {
  {
    // Under the mutex, so that a put either lands before the close or is
    // refused by it.
    std::lock_guard lock(mutex_);
    closed.request();
    // Only this link's references go; a frame queued to other links too lives on there.
    frames_.clear();
    jobs_.clear();
  }
}

// ------------------------------------------------------------- one link

LanLink::LanLink(LanLink&& other) noexcept
    : link_id(other.link_id),
      generation(other.generation),
      queues(std::move(other.queues)),
      abort(std::exchange(other.abort, nullptr)),
      last_rx(other.last_rx) {}

LanLink& LanLink::operator=(LanLink&& other) noexcept {
  if (this != &other) {
    // The link being overwritten is shut down first, or its pumps would run on with nothing left
    // to abort them.
    drop();
    link_id = other.link_id;
    generation = other.generation;
    queues = std::move(other.queues);
    // A moved-from std::function may still hold its target. The exchange empties it, so the
    // source's destructor cannot abort the link that has just moved here.
    abort = std::exchange(other.abort, nullptr);
    last_rx = other.last_rx;
  }
  return *this;
}

LanLink::~LanLink() { drop(); }

void LanLink::drop() {
  if (queues) {
    // Set before close wakes the pumps, so that a pump ending because of this drop already sees it
    // and reports no fault.
    queues->dropped.store(true, std::memory_order_release);
    queues->close();
  }
  if (abort) std::exchange(abort, nullptr)();
  queues.reset();
}

// ------------------------------------------------------------ the table

namespace {

// The two ids as 32-byte unsigned big-endian numbers.
bool id_less(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Only judges; the table is unchanged. A peer that is already linked skips the capacity check,
// since its new link replaces the old one: with 16 links a 17th peer is refused, but one of the 16
// may still come in with a smaller link_id. An equal id is refused.
Status LanLinks::admit(const AdoptedLink& link) const {
  auto installed = links.find(link.peer_device_id);
  if (installed != links.end()) {
    // Both devices dialling each other at once keep the smaller id.
    if (id_less(link.link_id, installed->second.link_id)) return {};
    return fail("同对端已有链路且它的 link_id 更小(按 §7 二级规则保留在位那条)");
  }
  if (links.size() >= kMaxLanLinks) {
    return fail(fmt::format("本空间局域网链路已满({} 条):新对端的直连不可用", kMaxLanLinks));
  }
  return {};
}

BudgetProbe LanLinks::budget_probe() const {
  BudgetProbe probe;
  // Ascending peer order, so the first of equal counts is the smallest id.
  for (const auto& [peer, link] : links) {
    const uint64_t bytes = link.queues->queued_bytes.load(std::memory_order_acquire);
    probe.total_bytes += bytes;
    // Idle links are never the heaviest, so it stays empty when nothing is queued. With counts of
    // 3, 5 and 5 MiB the total is 13 MiB and the second link is reported.
    if (bytes > 0 && (!probe.heaviest || bytes > probe.heaviest->bytes)) {
      probe.heaviest = BudgetProbe::Heaviest{peer, link.generation, bytes};
    }
  }
  return probe;
}

LanEnqueued LanLinks::enqueue(const std::string& peer, const SharedFrame& frame) {
  LanEnqueued result;
  auto target = links.find(peer);
  if (target == links.end()) {
    result.failure = LanSendErr{};
    return result;
  }
  const uint64_t len = frame->size();
  auto remove_target = [&](std::string reason) {
    // Saved before the erase, which destroys the link and invalidates the iterator.
    const uint64_t generation = target->second.generation;
    links.erase(target);
    result.failure = LanSendErr{std::move(reason), generation};
    return result;
  };
  // Reaching the budget exactly is allowed: 7 MiB queued plus a 1 MiB frame passes, one byte more
  // drops the link.
  if (target->second.queues->queued_bytes.load(std::memory_order_acquire) + len > kLinkByteBudget) {
    return remove_target(fmt::format("链路发送队列超字节上界({} MiB)", kLinkByteBudget >> 20));
  }
  // Evicts the heaviest link until the frame fits. With links at 7, 7, 7, 6 and 4 MiB and a 2 MiB
  // frame for the last, 31 + 2 exceeds 32; the first 7 MiB link goes, and 24 + 2 fits.
  for (;;) {
    const BudgetProbe first = budget_probe();
    if (first.total_bytes + len <= kSpaceByteBudget) break;
    // The frame is at most 8 MiB here, so being over 32 MiB means more than 24 MiB was counted in
    // this very sample.
    if (!first.heaviest) raise_bug("同一份采样里预算超限 ⟹ 必有一条压着字节(len 已被每链闸限住)");
    const BudgetProbe second = budget_probe();
    if (second.total_bytes + len <= kSpaceByteBudget) break;
    // A write pump draining meanwhile makes the samples differ: sample
    // again rather than evict a link that is moving.
    if (second.heaviest != first.heaviest) continue;
    const std::string reason =
        fmt::format("本空间 lan 发送预算耗尽({} MiB):摘的是积压最多的那条", kSpaceByteBudget >> 20);
    // When the target itself is the heaviest, its frame fails, but links evicted in earlier rounds
    // are still reported in the result.
    if (first.heaviest->peer == peer) return remove_target(reason);
    links.erase(first.heaviest->peer);
    result.evicted.emplace_back(first.heaviest->peer, LanSendErr{reason, first.heaviest->generation});
  }
  target = links.find(peer);
  if (target == links.end()) raise_bug("腾挪从不摘本链:本链是最重者那支已提前返回");
  LanLinkQueues& queues = *target->second.queues;
  // Charged before the put: a pump may take and write the frame at once, and subtracting first
  // would wrap the unsigned count. Both refusals below undo the charge.
  queues.queued_bytes.fetch_add(len, std::memory_order_acq_rel);
  switch (queues.put_frame(frame)) {
    case QueuePut::Taken:
      return result;
    case QueuePut::Closed:
      queues.queued_bytes.fetch_sub(len, std::memory_order_acq_rel);
      return remove_target("链路写端已收场");
    case QueuePut::Full:
      break;
  }
  queues.queued_bytes.fetch_sub(len, std::memory_order_acq_rel);
  return remove_target(fmt::format("链路发送队列已满({} 帧)", kLinkFrameSlots));
}

std::optional<LanSendErr> LanLinks::enqueue_serve(const std::string& peer, engine::BlobServe job) {
  auto target = links.find(peer);
  if (target == links.end()) return LanSendErr{};
  // Jobs add nothing to queued_bytes; the four slots are their only bound here. A refused job is
  // lost together with the link.
  const QueuePut put = target->second.queues->put_job(std::move(job));
  if (put == QueuePut::Taken) return std::nullopt;
  const uint64_t generation = target->second.generation;
  links.erase(target);
  if (put == QueuePut::Closed) return LanSendErr{"链路写端已收场", generation};
  return LanSendErr{fmt::format("图字节供流队列已满({} 笔)", kLinkBlobSlots), generation};
}

LanBeats LanLinks::beats(LanTime now) const {
  LanBeats beats;
  for (const auto& [peer, link] : links) {
    // Exactly 90 seconds already counts as silent. Nothing is removed here; the generation
    // returned lets close miss a link that was replaced meanwhile.
    if (now - link.last_rx >= kLinkSilence) {
      beats.silent.emplace_back(peer, link.generation);
    } else {
      beats.alive.push_back(peer);
    }
  }
  return beats;
}

bool LanLinks::close(const std::string& peer, uint64_t generation) {
  auto found = links.find(peer);
  // A late report for generation 7 leaves generation 9 of the same peer standing.
  if (found == links.end() || found->second.generation != generation) return false;
  links.erase(found);
  return true;
}

bool LanLinks::holds(const std::string& peer, uint64_t generation) const {
  auto found = links.find(peer);
  return found != links.end() && found->second.generation == generation;
}

bool LanLinks::touch(const std::string& peer, uint64_t generation, LanTime now) {
  auto found = links.find(peer);
  // Traffic from a replaced link must not prolong the life of its successor.
  if (found == links.end() || found->second.generation != generation) return false;
  found->second.last_rx = now;
  return true;
}

std::vector<std::string> LanLinks::peers() const {
  std::vector<std::string> list;
  list.reserve(links.size());
  for (const auto& entry : links) list.push_back(entry.first);
  return list;
}

void LanLinks::wake_ops(const std::string& peer) {
  auto found = links.find(peer);
  if (found != links.end()) found->second.queues->raise_ops();
}

std::vector<std::pair<std::string, uint64_t>> LanLinks::denied_links(const lan::NewlyDenied& denied) const {
  std::vector<std::pair<std::string, uint64_t>> hit;
  for (const auto& [peer, link] : links) {
    // Links are only collected, since erasing inside this loop would invalidate its iterator.
    if (denied.hits(peer)) hit.emplace_back(peer, link.generation);
  }
  return hit;
}

void LanLinks::refresh_view() const {
  std::lock_guard lock(active_view->mutex);
  // Rebuilt in full under the view's lock, so a reader holding that lock never sees it half
  // filled. enqueue, enqueue_serve and close leave the view alone, so it matches the table again
  // only after this runs.
  active_view->peers.clear();
  for (const auto& entry : links) active_view->peers.insert(entry.first);
}

}  // namespace quorvel::sync::transport
