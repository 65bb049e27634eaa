// Devices with their own routers on real space files, joined to one
// account through the test carrier (support/deck_carrier.h), and the small
// readers the router tests share.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "notes/ideas.h"
#include "support/deck_carrier.h"
#include "support/test_space.h"
#include "sync/transport/common/sync_event.h"
#include "sync/transport/common/sync_status.h"

namespace quorvel::testing {

// A test space whose connection and clock are shared as the runtime shares
// them. lend() hands them back to the TestSpace for code that takes the
// plain objects (the notebook's operations, the projections) and returns
// them afterwards, holding both locks meanwhile (the database's first, as
// the runtime takes them): a LAN writer's database job on another thread
// would otherwise find the connection moved out and take the failing
// identity check for a changed identity, ending its link.
struct SharedSpace {
  explicit SharedSpace(TestSpace& test_space)
      : space(test_space),
        db(std::make_shared<spaces::Locked<db::Connection>>(std::move(space.conn))),
        clock(std::make_shared<spaces::Locked<clock::Clock>>(std::move(space.clock))) {
    // Test files need no durability; fsyncs only slow the tests down.
    must_ok(db->value.exec("PRAGMA synchronous = OFF"));
  }
  // The handles go back to the TestSpace.
  ~SharedSpace() {
    space.conn = std::move(db->value);
    space.clock = std::move(clock->value);
  }

  template <class F>
  auto lend(F&& f) {
    // Released after `back` has returned the handles.
    std::lock_guard db_lock(db->mutex);
    std::lock_guard clock_lock(clock->mutex);
    space.conn = std::move(db->value);
    space.clock = std::move(clock->value);
    struct Back {
      SharedSpace& s;
      ~Back() {
        s.db->value = std::move(s.space.conn);
        s.clock->value = std::move(s.space.clock);
      }
    } back{*this};
    return f(space.conn, space.clock);
  }

  TestSpace& space;
  spaces::SharedConnection db;
  spaces::SharedClock clock;
};

// Two or three devices on one carrier.
struct DeckDevices {
  explicit DeckDevices(size_t count, uint64_t seed = 1) : carrier(seed) {
    for (size_t d = 0; d < count; ++d) {
      test_spaces.push_back(std::make_unique<TestSpace>());
      spaces.push_back(std::make_unique<SharedSpace>(*test_spaces.back()));
      carrier.add(std::string(1, static_cast<char>('A' + d)), spaces[d]->db, spaces[d]->clock);
    }
  }

  const std::string& id(size_t d) { return carrier.node(d).cfg.device_id; }
  sync::transport::SyncStatus status(size_t d) {
    auto& shared = *carrier.node(d).status;
    std::lock_guard lock(shared.mutex);
    return shared.value;
  }
  // The events sent so far, taken from the queue.
  std::vector<sync::transport::SyncEvent> events(size_t d) {
    std::vector<sync::transport::SyncEvent> taken;
    while (auto event = carrier.node(d).events.receiver.try_next()) taken.push_back(std::move(*event));
    return taken;
  }
  std::vector<std::string> toasts(size_t d) {
    std::vector<std::string> texts;
    for (auto& event : events(d)) {
      if (auto* toast = std::get_if<sync::transport::SyncEvent::Toast>(&event.kind)) texts.push_back(toast->msg);
    }
    return texts;
  }

  std::vector<std::unique_ptr<TestSpace>> test_spaces;
  std::vector<std::unique_ptr<SharedSpace>> spaces;
  DeckCarrier carrier;
};

// An image serving job of `size` bytes for `peer`.
inline sync::engine::BlobServe blob_job(std::string peer, int64_t size) {
  sync::engine::BlobServe job;
  job.peer = std::move(peer);
  job.image_id = "01HIMAGE000000000000000000";
  job.transfer = "01HTRANSFER000000000000000";
  job.size = size;
  return job;
}

// Ideas captured on device `d`, announced to its engine.
inline void capture(DeckDevices& devices, size_t d, int count) {
  devices.spaces[d]->lend([&](db::Connection& conn, clock::Clock& clock) {
    for (int i = 0; i < count; ++i) must(notes::capture(conn, clock, fmt::format("想法 {}", i)));
    return 0;
  });
  devices.carrier.local_ops_committed(d);
}

}  // namespace quorvel::testing
