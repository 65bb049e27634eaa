/*
 * Keeps the table that decides which inbound connections may run and which space they belong to. A
 * connection enters through admit_conn, gets its abort handle through set_abort, is tied to a seat
 * by bind_task, answered by accept and ended by release, while spaces come and go through
 * register_seat, deregister and revoke. These share one table under one mutex, and a seat's epoch
 * tells work begun under an earlier seat from the present one. Methods that cut tasks mark the
 * records under the lock and abort only after letting it go.
 */
#include "sync/lan_net/lan_admission.h"

#include <algorithm>

namespace quorvel::sync::lan_net {
namespace {

// Called once the mutex is released, so that whatever an abort sets off may take it again.
void abort_all(const std::vector<TaskHandle>& handles) {
  for (const TaskHandle& handle : handles) handle.abort();
}

lan::IntroFacts facts_of(const IntroRef& intro) { return lan::IntroFacts{intro.from, intro.nonce_d, intro.mac}; }

}  // namespace

// Marks the connections bound to the space and returns the handles known so far. A marked record
// without a handle is not in the result; set_abort aborts that task when its handle arrives.
// Connections not yet bound are left alone, as their space is still unknown.
std::vector<TaskHandle> abort_bound_to(std::map<uint64_t, Inflight>& inflight, std::string_view space_id) {
  std::vector<TaskHandle> out;
  for (auto& [id, record] : inflight) {
    if (!record.bound_to || record.bound_to->first != space_id) continue;
    record.doomed = true;
    if (record.abort) out.push_back(*record.abort);
  }
  return out;
}

// Removes a seat with its duplicate cache and marks its connections. The caller must hold the
// mutex, and must abort the returned handles after releasing it.
std::vector<TaskHandle> drop_entry(Table& table, std::string_view space_id, uint64_t generation) {
  auto seat = table.spaces.find(space_id);
  // A release by an older runtime never removes the seat of a newer one.
  if (seat == table.spaces.end() || seat->second.generation != generation) return {};
  table.spaces.erase(seat);
  if (auto cache = table.dup_caches.find(space_id); cache != table.dup_caches.end()) table.dup_caches.erase(cache);
  return abort_bound_to(table.inflight, space_id);
}

std::vector<lan::LanAdmit> admit_entries(const std::map<std::string, SpaceEntry, std::less<>>& spaces) {
  std::vector<lan::LanAdmit> out;
  out.reserve(spaces.size());
  for (const auto& [id, entry] : spaces) {
    out.push_back(lan::LanAdmit{id, entry.account_id, entry.k_acc, entry.device_key, entry.device_id});
  }
  // The map is ordered already; the sort says the order is part of the
  // contract whatever map holds the seats.
  std::stable_sort(out.begin(), out.end(),
                   [](const lan::LanAdmit& a, const lan::LanAdmit& b) { return a.space_id < b.space_id; });
  return out;
}

LanAdmission::LanAdmission(ListenerStart start, Clock clock) : start_(std::move(start)), clock_(std::move(clock)) {
  const Instant now = clock_();
  table_.started_at = now;
  table_.refilled_at = now;
}

std::shared_ptr<LanAdmission> LanAdmission::create() {
  return create(nullptr, [] { return std::chrono::steady_clock::now(); });
}

std::shared_ptr<LanAdmission> LanAdmission::create(ListenerStart start, Clock clock) {
  std::shared_ptr<LanAdmission> admission(new LanAdmission(std::move(start), std::move(clock)));
  // Set here and not in the constructor, because the shared owner exists only after construction.
  // register_seat passes it to the listener start.
  admission->self_ref_ = admission;
  return admission;
}

LanAdmission::~LanAdmission() {
  // The accept loop holds the admission only weakly; with the admission
  // gone it must stop accepting, also while no connection arrives.
  if (table_.accept_task) table_.accept_task->abort();
}

// Adds the tokens earned since the last refill, up to the capacity. refilled_at moves with each
// call, so no stretch of time is counted twice, and a clock that has not advanced adds nothing.
void LanAdmission::refill(Table& table, Instant now) {
  const double elapsed =
      now > table.refilled_at ? std::chrono::duration<double>(now - table.refilled_at).count() : 0.0;
  table.refilled_at = now;
  table.tokens = std::min(kTokenCapacity, table.tokens + kTokensPerSecond * elapsed);
}

Result<uint16_t> LanAdmission::register_seat(SeatRequest request) {
  std::vector<TaskHandle> doomed;
  uint16_t port = 0;
  {
    std::lock_guard lock(mutex_);
    Table& t = table_;
    // The floor outlives the seat: once generation 5 is revoked, requests of generation 5 or lower
    // fail, while 6 passes.
    if (auto floor = t.revoked.find(request.space_id); floor != t.revoked.end() && request.generation <= floor->second) {
      return fail("本 runtime 的局域网席位已撤销(空间正在停机或重置)");
    }
    // The first seat starts the listener and later ones reuse its port. A failed start leaves the
    // port unset, so the next registration tries again.
    if (!t.port) {
      if (!start_) return fail("内部错:局域网监听未配置");
      auto started = start_(self_ref_);
      if (!started) return started.error();
      t.port = started->port;
      t.accept_task = started->accept_task;
    }
    port = *t.port;
    auto seat = t.spaces.find(request.space_id);
    // The same generation, identity and keys mean a repeated registration: only the handles are
    // refreshed, while the epoch, the duplicate cache and running handshakes stay valid.
    if (seat != t.spaces.end() && seat->second.generation == request.generation &&
        seat->second.account_id == request.account_id && seat->second.device_id == request.device_id &&
        seat->second.k_acc == request.k_acc && seat->second.device_key == request.device_key) {
      SpaceEntry& entry = seat->second;
      entry.space_db = std::move(request.space_db);
      entry.active_view = std::move(request.active_view);
      entry.gate = std::move(request.gate);
      entry.adopt_tx = std::move(request.adopt_tx);
      return port;
    }
    // Anything else replaces the seat. The new epoch makes accept and epoch_current turn down a
    // Bound taken under the old one, and the duplicate cache starts empty.
    t.epoch_seq += 1;
    doomed = abort_bound_to(t.inflight, request.space_id);
    t.dup_caches.insert_or_assign(request.space_id, lan::DupCache{});
    SpaceEntry entry{std::move(request.account_id), std::move(request.device_id), std::move(request.space_db),
                     std::move(request.active_view),  std::move(request.gate),      std::move(request.adopt_tx),
                     request.generation,              t.epoch_seq,                  request.k_acc,
                     request.device_key};
    t.spaces.insert_or_assign(request.space_id, std::move(entry));
  }
  abort_all(doomed);
  return port;
}

void LanAdmission::deregister(std::string_view space_id, uint64_t generation) {
  std::vector<TaskHandle> doomed;
  {
    std::lock_guard lock(mutex_);
    doomed = drop_entry(table_, space_id, generation);
  }
  abort_all(doomed);
}

// The floor is recorded even when no seat exists, so that a registration of that runtime arriving
// late still fails. It never sinks: after 7, revoking 5 leaves it at 7.
void LanAdmission::revoke(std::string_view space_id, uint64_t generation) {
  std::vector<TaskHandle> doomed;
  {
    std::lock_guard lock(mutex_);
    auto floor = table_.revoked.find(space_id);
    if (floor == table_.revoked.end()) {
      table_.revoked.emplace(std::string(space_id), generation);
    } else {
      floor->second = std::max(floor->second, generation);
    }
    doomed = drop_entry(table_, space_id, generation);
  }
  abort_all(doomed);
}

bool LanAdmission::is_revoked(std::string_view space_id, uint64_t generation) const {
  std::lock_guard lock(mutex_);
  auto floor = table_.revoked.find(space_id);
  return floor != table_.revoked.end() && generation <= floor->second;
}

// Cuts only those connections of the space whose peer lost its right; the seat and its epoch stay.
// The denied mark makes release keep their token.
void LanAdmission::apply_denied(std::string_view space_id, const lan::NewlyDenied& denied) {
  std::vector<TaskHandle> cut;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, record] : table_.inflight) {
      if (!record.bound_to || record.bound_to->first != space_id || !denied.hits(record.bound_to->second)) continue;
      record.doomed = true;
      record.denied = true;
      if (record.abort) cut.push_back(*record.abort);
    }
  }
  abort_all(cut);
}

// A refusal returns before any count changes, so it costs no token. An admitted connection takes
// one token and one place for its address, and its id must later be passed to release with the
// same source.
std::optional<uint64_t> LanAdmission::admit_conn(const lan::Ipv4& source) {
  std::lock_guard lock(mutex_);
  Table& t = table_;
  refill(t, clock_());
  if (t.tokens < 1.0) return std::nullopt;
  if (t.inflight.size() >= kMaxInflight) return std::nullopt;
  if (auto count = t.per_ip.find(source); count != t.per_ip.end() && count->second >= kMaxInflightPerAddress) {
    return std::nullopt;
  }
  // Ids only count up, so a late call for an ended connection cannot hit the record of another.
  const uint64_t id = ++t.conn_seq;
  t.tokens = std::max(t.tokens - 1.0, 0.0);
  t.per_ip[source] += 1;
  t.inflight.emplace(id, Inflight{});
  return id;
}

void LanAdmission::set_abort(uint64_t conn_id, TaskHandle handle) {
  bool abort_now = false;
  {
    std::lock_guard lock(mutex_);
    auto record = table_.inflight.find(conn_id);
    if (record == table_.inflight.end()) return;  // the task ended already
    // The connection was cut before its handle was known, so the abort is made up for here,
    // outside the lock.
    if (record->second.doomed) {
      abort_now = true;
    } else {
      record->second.abort = handle;
    }
  }
  if (abort_now) handle.abort();
}

// Finds the seat an intro resolves to and returns its data with the epoch, by which later steps
// can tell whether that seat still stands. Noting the space and peer in the record is what lets a
// seat removal or a roster change find this connection.
std::optional<Bound> LanAdmission::bind_task(uint64_t conn_id, const IntroRef& intro) {
  std::lock_guard lock(mutex_);
  const std::vector<lan::LanAdmit> admits = admit_entries(table_.spaces);
  auto resolved = lan::resolve_intro(admits, facts_of(intro));
  if (!resolved) return std::nullopt;
  auto seat = table_.spaces.find(resolved->admit.space_id);
  if (seat == table_.spaces.end()) return std::nullopt;
  const SpaceEntry& e = seat->second;
  Bound bound{seat->first, e.account_id, e.device_id, e.space_db, e.k_acc, e.device_key,
              e.active_view, e.gate, e.adopt_tx, e.seat_epoch};
  if (auto record = table_.inflight.find(conn_id); record != table_.inflight.end()) {
    record->second.bound_to = std::make_pair(seat->first, std::string(intro.from));
  }
  return bound;
}

// The lock was free since bind_task, so the seat may be gone or replaced: the epoch is compared
// and the intro resolved anew. Time is passed on as milliseconds since started_at, held at 0 or
// above before the unsigned cast. The duplicate cache is used under the lock, so two connections
// of a space cannot work on it at once.
AcceptStep LanAdmission::accept(const Bound& bound, const IntroRef& intro, const PeerFacts& peer) {
  std::lock_guard lock(mutex_);
  const Instant now = clock_();
  const uint64_t now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(now - table_.started_at, Instant::duration{}))
          .count());
  auto seat = table_.spaces.find(bound.space_id);
  if (seat == table_.spaces.end() || seat->second.seat_epoch != bound.seat_epoch) return std::nullopt;
  const std::vector<lan::LanAdmit> admits = admit_entries(table_.spaces);
  auto resolved = lan::resolve_intro(admits, facts_of(intro));
  if (!resolved || resolved->admit.space_id != bound.space_id) return std::nullopt;
  auto cache = table_.dup_caches.find(bound.space_id);
  if (cache == table_.dup_caches.end()) return std::nullopt;
  return lan::LanListener::accept(*resolved, peer.key, peer.has_live_link, cache->second, now_ms);
}

// The answer holds only for the moment of the call, as the seat can change once the lock is
// released.
bool LanAdmission::epoch_current(const Bound& bound) const {
  std::lock_guard lock(mutex_);
  auto seat = table_.spaces.find(bound.space_id);
  return seat != table_.spaces.end() && seat->second.seat_epoch == bound.seat_epoch;
}

// Must run once per admitted id: the address count goes down even when the record is already gone.
void LanAdmission::release(uint64_t conn_id, const lan::Ipv4& source, bool penalize) {
  // Keep this above the lock: locals are destroyed in reverse order, so the mutex is released
  // before the handle goes.
  std::optional<TaskHandle> dropped;  // dropped outside the lock, never aborted
  std::lock_guard lock(mutex_);
  bool denied = false;
  if (auto record = table_.inflight.find(conn_id); record != table_.inflight.end()) {
    denied = record->second.denied;
    dropped = std::move(record->second.abort);
    table_.inflight.erase(record);
  }
  // Empty counts are erased, so the map holds only addresses with a connection in flight.
  if (auto count = table_.per_ip.find(source); count != table_.per_ip.end()) {
    if (--count->second == 0) table_.per_ip.erase(count);
  }
  if (penalize || denied) {
    ++table_.refused;
  } else {
    // Gives back the token admit_conn took: 3 tokens become 2 on admission and 3 again here, plus
    // what the elapsed time earned. A penalized or denied connection gets none back, so only
    // repeated refusals drain the bucket for long.
    refill(table_, clock_());
    table_.tokens = std::min(table_.tokens + 1.0, kTokenCapacity);
  }
}

LanAdmission::Counts LanAdmission::counts_for_tests() const {
  std::lock_guard lock(mutex_);
  Counts counts{table_.tokens, table_.inflight.size(), table_.per_ip.size(), table_.spaces.size(), table_.conn_seq, 0,
                table_.refused};
  // The maximum starts at 0, which is also the result when no connection is in flight.
  for (const auto& [address, count] : table_.per_ip) counts.most_from_one_address = std::max(counts.most_from_one_address, count);
  return counts;
}

std::optional<uint64_t> LanAdmission::epoch_for_tests(std::string_view space_id) const {
  std::lock_guard lock(mutex_);
  auto seat = table_.spaces.find(space_id);
  if (seat == table_.spaces.end()) return std::nullopt;
  return seat->second.seat_epoch;
}

transport::AdoptSender LanAdmission::adopt_sender_for_tests(std::string_view space_id) const {
  std::lock_guard lock(mutex_);
  auto seat = table_.spaces.find(space_id);
  if (seat == table_.spaces.end()) return nullptr;
  return seat->second.adopt_tx;
}

}  // namespace quorvel::sync::lan_net
