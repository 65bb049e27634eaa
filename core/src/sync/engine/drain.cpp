// Ordered application of buffered ops, and the two defences against
// origins whose ops can't be trusted: freezing a forked origin and the
// persisted poison breaker.
#include <fmt/format.h>

#include <map>
#include <variant>
#include <vector>

#include "replay/apply.h"
#include "sync/engine/engine.h"
#include "sync/engine/missing_blobs.h"

namespace quorvel::sync::engine {

// Moves buffered ops from the per-origin slots into the log and keeps the image transfer state in
// step. drain runs apply_ready, which passes over the slots until a pass applies nothing, then
// corrects item contents. settle_precheck reads what applying an op may change, so its answer must
// be taken before the apply and used after it, partly through forget_image. Apart from that path,
// freeze drops an origin's buffer and, once the table of frozen origins is full, hands over to
// trip_breaker.
Result<Engine::SettlePre> Engine::settle_precheck(db::Connection& conn,
                                                  const replay::RemoteOp& op) {
  SettlePre pre;
  if (op.entity == "item" && op.kind == "tombstone") {
    QV_ASSIGN(pre.item_images, images_of_item(conn, op.entity_id));
  } else if (op.entity == "image" && op.kind == "image_add" && !blobs_off) {
    // Asked before the apply because an applied image_add may itself create the row, after which
    // the answer would no longer tell old from new. With blobs_off neither query runs, and the
    // defaults are never consulted.
    QV_ASSIGN(auto present,
              conn.query_int_cached("SELECT 1 FROM item_image WHERE id = ?1", op.entity_id));
    pre.bytes_present = present.has_value();
    QV_ASSIGN(auto tombstoned,
              conn.query_int_cached("SELECT 1 FROM oplog WHERE entity = 'image' AND entity_id = ?1 "
                                    "AND kind = 'image_tombstone' LIMIT 1",
                                    op.entity_id));
    pre.image_tombstoned = tombstoned.has_value();
  }
  return pre;
}

// Erasing an absent id does nothing, so this suits images that were never wanted. A running pull
// is dropped as well; if that empties pulls while a message is handled, on_msg goes on to the next
// pull.
void Engine::forget_image(const std::string& image_id) {
  missing_images.erase(image_id);
  pulls.erase(image_id);
  failed_sources.erase(image_id);
  want_pace.erase(image_id);
  known_holders.erase(image_id);
}

Status Engine::drain(db::Connection& conn, clock::Clock& clock, Outputs& outputs) {
  replay::DueCorrections due;
  std::map<std::string, size_t> renumbered_at;
  Status applied = apply_ready(conn, clock, outputs, due, renumbered_at);
  // What was committed before a local fault is corrected all the same.
  auto corrected = replay::correct_due_content(conn, clock, due);
  if (corrected) {
    for (const std::string& item_id : *corrected) {
      auto at = renumbered_at.find(item_id);
      if (at == renumbered_at.end()) continue;
      // The stored index stays valid because outputs is only appended to during the drain. An item
      // renumbered twice has its flag set on the later event alone.
      auto& event = std::get<output::Event>(outputs[at->second]).event;
      std::get<event::ImagesRenumbered>(event).content_corrected = true;
    }
  }
  // When both steps fail, the apply error is the one returned, and the correction error is
  // dropped.
  if (!applied.ok()) return applied;
  if (!corrected) return corrected.error();
  return {};
}

Status Engine::apply_ready(db::Connection& conn, clock::Clock& clock, Outputs& outputs,
                           replay::DueCorrections& due,
                           std::map<std::string, size_t>& renumbered_at) {
  // Each further pass needs at least one op applied in the pass before, so the loop ends. Example:
  // A's op 5 needs B's op 3. Pass one suspends A and applies B's op; pass two finds A's dependency
  // in the log.
  for (;;) {
    if (slots.empty()) return {};
    std::vector<std::string> origins;
    origins.reserve(slots.size());
    // The names are copied because the body erases slots, which would invalidate an iterator over
    // the map.
    for (const auto& entry : slots) origins.push_back(entry.first);

    bool progress = false;
    for (const std::string& origin : origins) {
      for (;;) {
        // Looked up afresh for every op, since handling the previous one may have removed the slot
        // or suspended it.
        auto found = slots.find(origin);
        if (found == slots.end() || found->second.suspended) break;
        OriginSlot& slot = found->second;
        if (slot.pending.empty()) {
          slots.erase(found);
          break;
        }
        const int64_t head = slot.pending.begin()->first;
        // Read again from the log each time, so an op just applied moves the expected sequence on.
        // With watermark 7, a head of 8 is applied, while a head of 10 stays buffered until 8 and
        // 9 arrive.
        QV_ASSIGN(int64_t w, watermark(conn, origin));
        if (head != w + 1) break;
        QV_ASSIGN(SettlePre pre, settle_precheck(conn, slot.pending.begin()->second.op));

        // From here the op is out of the buffer. A branch that wants it retried must put it back;
        // a failure in the two reads above leaves it in place.
        PendingOp pending = slot.take(head);
        auto applied = replay::apply_remote_op(conn, clock, pending.op, due);
        if (applied.ok()) {
          // The origin moved on, so a later stall is reported again even if its text equals the
          // earlier one.
          slot.reported.reset();
          const replay::Outcome& outcome = applied.value();
          const replay::RemoteOp& op = pending.op;
          if (outcome.kind == replay::OutcomeKind::Applied && op.entity == "space") {
            outputs.push_back(event_output(event::SpaceChanged{}));
          } else if (outcome.kind == replay::OutcomeKind::Renumbered) {
            // Whether the content is corrected is known at the drain's end.
            outputs.push_back(event_output(event::ImagesRenumbered{outcome.renumbered, false}));
            if (auto item = op.payload.find("item_id");
                item != op.payload.end() && item->is_string()) {
              renumbered_at[item->get<std::string>()] = outputs.size() - 1;
            }
          }
          if (op.entity == "item" && op.kind == "tombstone") {
            for (const auto& image_id : pre.item_images) forget_image(image_id);
          } else if (op.entity == "image" && op.kind == "image_add") {
            // Other outcomes are successes too, but they added no image, so there are no bytes to
            // fetch.
            const bool added = outcome.kind == replay::OutcomeKind::Applied ||
                               outcome.kind == replay::OutcomeKind::Renumbered;
            // An image is wanted only if it is new here, has no tombstone logged earlier and is
            // not being pulled. The last test keeps an id from being in missing_images and pulls
            // at once.
            if (added && !pre.bytes_present && !pre.image_tombstoned && !blobs_off &&
                !pulls.contains(op.entity_id)) {
              missing_images.insert(op.entity_id);
            }
          } else if (op.entity == "image" && op.kind == "image_tombstone") {
            forget_image(op.entity_id);
          }
          progress = true;
          continue;
        }

        const replay::OpError& error = applied.error();
        switch (error.error_class) {
          case replay::OpErrorClass::Rejected:
            // The op is not put back: trying it again would not change a rejection, so the whole
            // origin is parked.
            QV_TRY(quarantine_origin(conn, origin, pending.op, error.message, pending.from,
                                     outputs));
            break;
          case replay::OpErrorClass::Local:
            // The fault is this device's, not the origin's. The op returns to the buffer for a
            // later drain, and this one stops with the error.
            slot.put(std::move(pending));
            return fail(error.message);
          case replay::OpErrorClass::Unknown:
          case replay::OpErrorClass::MissingDependency:
            slot.put(std::move(pending));
            // Retries in later passes and drains meet the same obstacle, so the event goes out
            // only when the text changes.
            if (slot.reported != error.message) {
              slot.reported = error.message;
              outputs.push_back(event_output(event::OriginStalled{origin, error.message}));
            }
            slot.suspended = error.message;
            break;
        }
        // Leaves the loop of this origin only; the break statements above merely end the switch.
        break;
      }
    }
    if (!progress) return {};
    // Anything applied may have been the dependency another origin waited for, so all get another
    // try. After a pass without progress the marks stay, and suspended_count reads them.
    for (auto& entry : slots) entry.second.suspended.reset();
  }
}

Status Engine::freeze(db::Connection& conn, const std::string& origin, std::string reason,
                      Outputs& outputs) {
  // An origin already frozen passes even at the cap: it takes no new entry, and only its reason is
  // replaced.
  if (frozen.size() >= kMaxFrozen && !frozen.contains(origin)) {
    QV_TRY(trip_breaker(conn,
                        fmt::format("冻结 origin 数达上限 {}(分叉风暴/伪造 origin):此后拒收一切尚未冻结/"
                                    "隔离在册的 origin 的帧",
                                    kMaxFrozen),
                        outputs));
    slots.erase(origin);
    return {};
  }
  slots.erase(origin);
  // The event copies the reason before the next line moves it into the map.
  outputs.push_back(event_output(event::OriginFrozen{origin, reason}));
  frozen[origin] = std::move(reason);
  return {};
}

Status Engine::trip_breaker(db::Connection& conn, std::string reason, Outputs& outputs) {
  if (breaker) return {};
  // Stored before the member is set: if the write fails, breaker stays empty, no event goes out,
  // and a later call tries again. create reads this row back, so a restart does not reset the
  // breaker.
  QV_TRY(conn.execute("INSERT INTO sync_meta (key, value) VALUES ('poison_breaker', ?1) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                      reason));
  outputs.push_back(event_output(event::BreakerTripped{reason}));
  breaker = std::move(reason);
  return {};
}

}  // namespace quorvel::sync::engine
