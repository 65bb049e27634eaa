// What the engine does without a peer message: after own ops were
// committed, when new own ops must be offered to the other devices, and on
// the runtime's ticks.
#include <fmt/format.h>

#include "sync/engine/engine.h"
#include "sync/engine/missing_blobs.h"
#include "sync/ops_serve/log_reads.h"

namespace quorvel::sync::engine {

Status Engine::on_local_ops_settled(db::Connection& conn) {
  QV_ASSIGN(int64_t w, watermark(conn, device_id));
  if (settled_seq >= w) return {};
  struct Deletion {
    std::string kind;
    std::string entity_id;
  };
  std::vector<Deletion> deletions;
  {
    QV_ASSIGN(db::Statement stmt,
              conn.prepare("SELECT kind, entity_id FROM oplog WHERE origin = ?1 AND origin_seq > ?2 "
                           "AND origin_seq <= ?3 AND ((entity = 'image' AND kind = "
                           "'image_tombstone') OR (entity = 'item' AND kind = 'tombstone')) "
                           "ORDER BY origin_seq"));
    QV_TRY(stmt.bind_all(device_id, settled_seq, w));
    for (;;) {
      QV_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      QV_ASSIGN(std::string kind, stmt.text_at(0));
      QV_ASSIGN(std::string entity_id, stmt.text_at(1));
      deletions.push_back({std::move(kind), std::move(entity_id)});
    }
  }
  for (const auto& deletion : deletions) {
    if (deletion.kind == "image_tombstone") {
      forget_image(deletion.entity_id);
      continue;
    }
    QV_ASSIGN(std::vector<std::string> images, images_of_item(conn, deletion.entity_id));
    for (const auto& image_id : images) forget_image(image_id);
  }
  settled_seq = w;
  return {};
}

Status Engine::outbound(db::Connection& conn, Outputs& outputs) {
  QV_ASSIGN(int64_t w, watermark(conn, device_id));
  if (w <= announced_seq) return {};
  ops_serve::Admitted admitted;
  {
    auto works = ops_serve::lock_ops(*ops_works);
    admitted = works->on_want(std::string(ops_serve::kAllDevices), device_id, announced_seq + 1,
                              tick);
  }
  switch (admitted.admit) {
    case ops_serve::Admit::Ok:
      announced_seq = w;
      if (admitted.wake) outputs.push_back(output::ServeOps{std::nullopt, Route::Relay});
      return {};
    case ops_serve::Admit::Overload:
      // announced_seq stays, so the next call asks again.
      outputs.push_back(ops_notice(std::string(ops_serve::kAllDevices), true));
      return {};
    case ops_serve::Admit::Collapsed:
    case ops_serve::Admit::Malformed:
      break;
  }
  return fail(fmt::format("内部错:本机 outbound 的追赶登记回了 {}",
                          ops_serve::admit_name(admitted.admit)));
}

Status Engine::ops_tick(db::Connection& conn, Outputs& outputs) {
  QV_TRY(outbound(conn, outputs));
  QV_ASSIGN(int64_t bound, ops_serve::snapshot_rowid(conn));
  auto works = ops_serve::lock_ops(*ops_works);
  works->on_tick(tick, bound);
  return {};
}

Outputs Engine::on_tick() {
  ++tick;
  // Route cool-downs that end now: the leg may be asked for images again,
  // and a leg that is down has no reason left to keep its entry.
  std::vector<PeerRoute> cooled;
  for (const auto& [pair, state] : routes) {
    if (state.deadline && *state.deadline <= tick) cooled.push_back(pair);
  }
  // A leg back from its cool-down may deliver what nobody else could.
  if (!cooled.empty()) want_pace.clear();
  for (const auto& pair : cooled) {
    auto entry = routes.find(pair);
    entry->second.deadline.reset();
    if (!entry->second.up) routes.erase(entry);
    for (auto it = failed_sources.begin(); it != failed_sources.end();) {
      it->second.erase(pair);
      it = it->second.empty() ? failed_sources.erase(it) : std::next(it);
    }
  }
  // Pull time-outs: two ticks without an accepted chunk.
  std::vector<std::pair<std::string, PeerRoute>> idle;
  for (auto& [image_id, pull] : pulls) {
    if (++pull.idle_ticks >= kPullIdleTicks) idle.push_back({image_id, {pull.peer, pull.route}});
  }
  Outputs outputs;
  for (const auto& [image_id, source] : idle) {
    Outputs failed = fail_pull(image_id, source.first, source.second);
    outputs.insert(outputs.end(), std::make_move_iterator(failed.begin()),
                   std::make_move_iterator(failed.end()));
  }
  append_want_batch(outputs);
  return outputs;
}

}  // namespace quorvel::sync::engine
