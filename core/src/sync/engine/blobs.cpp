// Image blob transfer: image bytes travel apart from their ops. A device
// that applied an image_add without the bytes keeps asking every device for
// them (BlobWant), pulls them from one device that has them (BlobHave,
// BlobPull) over one leg, chunk by chunk (BlobChunk), and hands the whole
// image to replay, which checks and stores it. One pull at a time.
#include <fmt/format.h>

#include <algorithm>

#include "clock/ulid.h"
#include "replay/image_bytes.h"
#include "sync/engine/engine.h"

namespace quorvel::sync::engine {

namespace {

bool carries_blob_want(const Output& output, const std::string& image_id) {
  const auto* send = std::get_if<output::Send>(&output);
  if (send == nullptr) return false;
  const auto* want = std::get_if<Msg::BlobWant>(&send->msg.body);
  return want != nullptr && want->image_id == image_id;
}

// The leg to pull from `peer`: LAN before the relay, a leg that is up, not
// cooling down and that has not failed this image.
std::optional<std::pair<Route, uint64_t>> usable_route(
    const std::map<PeerRoute, RouteState>& routes, const std::set<PeerRoute>* failed,
    const std::string& peer, uint64_t tick) {
  for (Route route : {Route::Lan, Route::Relay}) {
    auto entry = routes.find(PeerRoute{peer, route});
    if (entry == routes.end() || !entry->second.up) continue;
    if (entry->second.deadline && tick < *entry->second.deadline) continue;
    if (failed != nullptr && failed->contains(PeerRoute{peer, route})) continue;
    return std::pair{route, entry->second.generation};
  }
  return std::nullopt;
}

}  // namespace

Outputs Engine::want_batch() {
  if (!pulls.empty() || missing_images.empty()) return {};
  std::erase_if(want_pace, [this](const auto& entry) { return !missing_images.contains(entry.first); });
  // missing_images iterates in ascending byte order already.
  std::vector<const std::string*> due;
  due.reserve(missing_images.size());
  for (const auto& id : missing_images) {
    auto pace = want_pace.find(id);
    if (pace == want_pace.end() || pace->second.next_tick <= tick) due.push_back(&id);
  }
  if (due.empty()) return {};
  const size_t n = due.size();
  const size_t start = static_cast<size_t>(want_cursor % n);
  const size_t k = std::min(n, kWantBatch);
  want_cursor += k;
  std::vector<std::string> ids;
  ids.reserve(k);
  for (size_t j = 0; j < k; ++j) {
    const std::string& id = *due[(start + j) % n];
    WantPace& pace = want_pace[id];
    pace.next_tick = tick + pace.gap;
    pace.gap = pace.gap == 0 ? 1 : std::min(pace.gap * 2, kMaxWantGapTicks);
    ids.push_back(id);
  }
  return rewant(ids);
}

void Engine::append_want_batch(Outputs& outputs) {
  Outputs batch = want_batch();
  for (auto& want : batch) {
    const auto& id = std::get<Msg::BlobWant>(std::get<output::Send>(want).msg.body).image_id;
    const bool already = std::any_of(outputs.begin(), outputs.end(), [&id](const Output& output) {
      return carries_blob_want(output, id);
    });
    if (!already) outputs.push_back(std::move(want));
  }
}

Status on_blob_want(db::Connection& conn, const std::string& from, const Msg::BlobWant& want,
                    Outputs& outputs) {
  QV_ASSIGN(std::optional<int64_t> present,
            conn.query_int_cached("SELECT 1 FROM item_image WHERE id = ?1", want.image_id));
  if (present) {
    outputs.push_back(output::Send{from, Msg{Msg::BlobHave{want.image_id}}, false, std::nullopt});
  }
  return {};
}

Status Engine::on_blob_have(db::Connection& conn, const std::string& from, Route,
                            const Msg::BlobHave& have, Outputs& outputs) {
  const std::string& image_id = have.image_id;
  if (blobs_off || !missing_images.contains(image_id)) return {};
  if (!pulls.empty()) {
    // Somebody holds the image: it is pulled from that device as soon as
    // the running pull ends, or, when that fails, asked for again without
    // the waits of rounds nobody answered.
    want_pace.erase(image_id);
    known_holders[image_id] = from;
    return {};
  }
  auto failed = failed_sources.find(image_id);
  auto chosen = usable_route(routes, failed == failed_sources.end() ? nullptr : &failed->second,
                             from, tick);
  if (!chosen) return {};

  QV_ASSIGN(db::Statement row,
            conn.prepare_cached("SELECT CAST(json_extract(payload, '$.bytes') AS INTEGER) FROM "
                                "oplog WHERE entity = 'image' AND entity_id = ?1 AND kind = "
                                "'image_add'"));
  QV_TRY(row.bind(1, image_id));
  QV_ASSIGN(bool found, row.step());
  if (!found) return {};
  // A NULL size is a damaged log: an error of the call, not a refusal.
  QV_ASSIGN(const int64_t expected, row.int_at(0));
  if (expected < 1 || expected > kMaxImageBytes) return {};

  missing_images.erase(image_id);
  want_pace.erase(image_id);
  const auto [route, generation] = *chosen;
  Pull pull;
  pull.peer = from;
  pull.transfer = clock::new_ulid();
  pull.generation = generation;
  pull.expected = expected;
  pull.route = route;
  outputs.push_back(
      output::Send{from, Msg{Msg::BlobPull{image_id, pull.transfer}}, true, route});
  pulls.emplace(image_id, std::move(pull));
  return {};
}

Status on_blob_pull(db::Connection& conn, const std::string& from, Route route,
                    const Msg::BlobPull& pull, Outputs& outputs) {
  if (!clock::is_ulid_text(pull.image_id) || !clock::is_ulid_text(pull.transfer)) {
    outputs.push_back(
        event_output(event::MessageRefused{from, "BlobPull 的 image_id / transfer 不是合法 ULID"}));
    return {};
  }
  QV_ASSIGN(db::Statement row,
            conn.prepare_cached("SELECT rowid, length(data) FROM item_image WHERE id = ?1"));
  QV_TRY(row.bind(1, pull.image_id));
  QV_ASSIGN(bool found, row.step());
  if (!found) {
    outputs.push_back(
        output::Send{from, Msg{Msg::BlobDeny{pull.image_id, pull.transfer}}, true, std::nullopt});
    return {};
  }
  outputs.push_back(output::ServeBlob{BlobServe{from, pull.image_id, pull.transfer,
                                                row.column_int64(0), row.column_int64(1), route}});
  return {};
}

void Engine::on_blob_deny(const std::string& from, Route route, const Msg::BlobDeny& deny,
                          Outputs& outputs) {
  auto entry = pulls.find(deny.image_id);
  if (entry == pulls.end()) return;
  const Pull& pull = entry->second;
  if (pull.peer != from || pull.route != route || pull.transfer != deny.transfer) return;
  // The peer no longer has the image: no fault of the source or the leg.
  pulls.erase(entry);
  missing_images.insert(deny.image_id);
  Outputs again = rewant({deny.image_id});
  outputs.insert(outputs.end(), std::make_move_iterator(again.begin()),
                 std::make_move_iterator(again.end()));
}

void Engine::on_blob_chunk(db::Connection& conn, const std::string& from, Route route,
                           Msg::BlobChunk& chunk, Outputs& outputs) {
  if (blobs_off) return;
  auto entry = pulls.find(chunk.image_id);
  if (entry == pulls.end()) return;
  Pull& pull = entry->second;
  if (pull.peer != from || pull.route != route || pull.transfer != chunk.transfer) return;

  const int64_t chunks = blob_chunk_count(pull.expected);
  const int64_t idx = chunk.idx;
  const bool accepted = idx == pull.next_idx && idx < chunks && chunk.last == (idx + 1 == chunks) &&
                        static_cast<int64_t>(chunk.data.size()) == blob_chunk_len(pull.expected, idx);
  if (!accepted) {
    Outputs failed = fail_pull(chunk.image_id, from, route);
    outputs.insert(outputs.end(), std::make_move_iterator(failed.begin()),
                   std::make_move_iterator(failed.end()));
    return;
  }
  // The whole image once, each chunk appended once: no regrowth copies.
  if (pull.received.empty()) pull.received.reserve(static_cast<size_t>(pull.expected));
  pull.received.insert(pull.received.end(), chunk.data.begin(), chunk.data.end());
  chunk.data = {};
  ++pull.next_idx;
  pull.idle_ticks = 0;
  if (!chunk.last) return;

  std::vector<uint8_t> bytes = std::move(pull.received);
  pulls.erase(entry);
  auto stored = replay::apply_image_bytes(conn, chunk.image_id, bytes);
  if (stored) return;
  Outputs failed = fail_pull(chunk.image_id, from, route);
  outputs.insert(outputs.end(), std::make_move_iterator(failed.begin()),
                 std::make_move_iterator(failed.end()));
  outputs.push_back(event_output(event::MessageRefused{from, stored.error().message}));
}

Status Engine::pull_from_known_holder(db::Connection& conn, Outputs& outputs) {
  while (pulls.empty() && !known_holders.empty()) {
    auto first = known_holders.begin();
    const std::string image_id = first->first;
    const std::string holder = std::move(first->second);
    known_holders.erase(first);
    // An image stored or tombstoned meanwhile is no longer wanted; a holder
    // whose leg is down or cooling starts nothing and the next one is tried.
    QV_TRY(on_blob_have(conn, holder, Route::Relay, Msg::BlobHave{image_id}, outputs));
  }
  return {};
}

Outputs Engine::fail_pull(const std::string& image_id, const std::string& peer, Route route) {
  pulls.erase(image_id);
  failed_sources[image_id].insert(PeerRoute{peer, route});
  // A leg that is not up gets an entry all the same, down, so that the
  // cool-down holds when it comes back up before the deadline.
  route_mut(peer, route).deadline = tick + kRouteCooldownTicks;
  missing_images.insert(image_id);
  return rewant({image_id});
}

}  // namespace quorvel::sync::engine
