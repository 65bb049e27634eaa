// A device's space with a log of at least `ops` own ops: ideas captured and
// each edited `edits` times, the mix the sync benchmarks send to a peer.
#pragma once

#include <cstdint>
#include <string>

#include "bench_space.h"
#include "notes/ideas.h"
#include "sync/engine/engine.h"

namespace quorvel::bench_support {

inline void capture_edited_ideas(BenchSpace& space, int64_t ops, int edits) {
  for (int i = 0; must(sync::engine::watermark(space.conn, space.clock.device_id)) < ops; ++i) {
    std::string id = must(notes::capture(space.conn, space.clock, "第 " + std::to_string(i) + " 条想法"));
    for (int e = 0; e < edits; ++e) {
      must(notes::edit(space.conn, space.clock, id,
                       "第 " + std::to_string(i) + " 条想法,改过 " + std::to_string(e + 1) + " 次"));
    }
  }
}

}  // namespace quorvel::bench_support
