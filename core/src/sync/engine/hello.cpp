// Hellos: the watermark map this device sends, and what a received one
// does besides op serving: the peer's capabilities, and the sweep that
// asks the peer, a slice per Hello, for the origins where it leads.
#include <fmt/format.h>

#include "clock/ulid.h"
#include "sync/engine/engine.h"
#include "sync/ops_serve/log_reads.h"
#include "sync/ops_serve/watermarks.h"

namespace quorvel::sync::engine {

uint64_t origins_fingerprint(const ops_serve::Watermarks& map) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const auto& entry : map) {
    for (unsigned char byte : entry.first) mix(byte);
    mix(0xFF);
  }
  return hash;
}

Result<Outputs> Engine::make_hello(db::Connection& conn, const std::string& peer, Route route) {
  Outputs outputs;
  ops_serve::Watermarks map;
  {
    auto works = ops_serve::lock_ops(*ops_works);
    std::optional<std::string>* cursor = works->hello_cursor(peer, tick);
    if (cursor != nullptr) {
      QV_ASSIGN(map, ops_serve::bounded_watermarks(conn, *cursor, ops_serve::kHelloMapBudget));
    } else {
      // Without a cursor the map still starts from the first origin: an
      // empty map would read as "I hold nothing" and make every peer serve
      // the whole log again.
      std::optional<std::string> from_start;
      QV_ASSIGN(map, ops_serve::bounded_watermarks(conn, from_start, ops_serve::kHelloMapBudget));
      outputs.push_back(ops_notice(peer, true));
    }
  }
  Msg::Hello hello{std::move(map), std::nullopt, std::vector<std::string>{std::string(BOARD_COLUMNS_V1)}};
  outputs.push_back(output::Send{peer, Msg{std::move(hello)}, false, route});
  return outputs;
}

Status Engine::on_hello(db::Connection& conn, const std::string& from, Route route,
                        const Msg::Hello& hello, Outputs& outputs) {
  QV_ASSIGN(int64_t bound, ops_serve::snapshot_rowid(conn));
  auto vetted = ops_serve::vet_watermarks(hello.watermarks);
  if (!vetted) {
    outputs.push_back(event_output(event::MessageRefused{from, vetted.error().message}));
    append_want_batch(outputs);
    return {};
  }
  const bool canonical = clock::is_canonical_device_id(from);
  if (canonical) peer_caps->record_hello(from, hello.caps);

  Outputs wants;
  if (canonical && !vetted->entries.empty()) {
    QV_ASSIGN(wants, sweep_hello(conn, from, vetted->entries));
  }

  ops_serve::Admitted admitted;
  {
    auto works = ops_serve::lock_ops(*ops_works);
    admitted = works->on_hello(from, std::move(vetted).value(), bound, tick);
  }
  switch (admitted.admit) {
    case ops_serve::Admit::Malformed:
      outputs.push_back(
          event_output(event::MessageRefused{from, "hello 的发送方 id 形态不合规范设备 id"}));
      return {};
    case ops_serve::Admit::Collapsed:
      outputs.push_back(ops_notice(from, false));
      break;
    case ops_serve::Admit::Overload:
      outputs.push_back(ops_notice(from, true));
      break;
    case ops_serve::Admit::Ok:
      break;
  }
  if (admitted.wake) outputs.push_back(output::ServeOps{from, route});
  outputs.insert(outputs.end(), std::make_move_iterator(wants.begin()),
                 std::make_move_iterator(wants.end()));
  append_want_batch(outputs);
  return {};
}

Result<Outputs> Engine::sweep_hello(db::Connection& conn, const std::string& from,
                                    const ops_serve::Watermarks& map) {
  const std::pair<std::string, uint64_t> key{from, origins_fingerprint(map)};
  std::optional<std::string> start;
  if (auto stored = hello_sweeps.find(key); stored != hello_sweeps.end()) {
    start = stored->second.cursor;
  }

  // The walk: the origins after the stored cursor, then from the first
  // origin up to and including it; without a cursor the whole map once.
  std::vector<std::pair<const std::string*, bool>> order;  // origin, from the wrapped part
  order.reserve(map.size());
  if (start) {
    for (auto it = map.upper_bound(*start); it != map.end(); ++it) order.push_back({&it->first, false});
    for (auto it = map.begin(); it != map.end() && it->first <= *start; ++it) {
      order.push_back({&it->first, true});
    }
  } else {
    for (const auto& entry : map) order.push_back({&entry.first, false});
  }

  Outputs wants;
  size_t examined = 0;
  bool wrapped = false;
  const std::string* last = nullptr;
  for (const auto& [origin, in_wrapped_part] : order) {
    if (wants.size() >= kSweepWants || examined >= kSweepOrigins) break;
    last = origin;
    ++examined;
    if (in_wrapped_part) wrapped = true;
    if (frozen.contains(*origin) || quarantined.contains(*origin)) continue;
    QV_ASSIGN(int64_t ours, watermark(conn, *origin));
    if (map.at(*origin) > ours) {
      wants.push_back(output::Send{from, Msg{Msg::Want{*origin, ours + 1}}, false, std::nullopt});
    }
  }

  if (wrapped) {
    hello_sweeps.erase(key);
  } else if (last != nullptr) {
    if (hello_sweeps.size() >= kMaxSweeps && !hello_sweeps.contains(key)) {
      std::erase_if(hello_sweeps, [this](const auto& entry) {
        const uint64_t age = tick > entry.second.stamp ? tick - entry.second.stamp : 0;
        return age >= kSweepAgeTicks;
      });
    }
    if (hello_sweeps.size() < kMaxSweeps || hello_sweeps.contains(key)) {
      hello_sweeps[key] = HelloSweep{*last, tick};
    }
  }
  return wants;
}

}  // namespace quorvel::sync::engine
