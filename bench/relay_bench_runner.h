// What the relay benchmarks that start space runtimes one at a time share:
// a supervisor of the product's run body with its own executor and the
// thread that runs it, until the runner goes; a space's device of an
// account; a wait for a condition on the benchmark's thread.
//
// Threading: the benchmark's thread calls; the runtimes run on the
// runner's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <sodium.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_space.h"
#include "support/test_device.h"
#include "sync/supervisor/space_supervisor.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync/transport/common/event_queue.h"

namespace quorvel::bench_support {

struct Runner {
  explicit Runner(sync::supervisor::RuntimeSetup setup)
      : supervisor(io.get_executor(), 8, nullptr, std::move(setup)), thread([this] { io.run(); }) {}
  // Stops every runtime and waits for it (at most 30 s each).
  ~Runner() {
    for (auto& runtime : supervisor.all()) runtime->shutdown->request();
    for (auto& runtime : supervisor.all()) {
      if (auto task = runtime->take_task()) task->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    }
    work.reset();
    thread.join();
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the runtime of `space` (its connection and clock move into it),
  // serving snapshots, with its snapshots in `boot_dir`.
  std::shared_ptr<sync::supervisor::ActiveRuntime> activate(BenchSpace& space, const std::string& id,
                                                            const std::filesystem::path& boot_dir,
                                                            sync::transport::EventSender events = {}) {
    sync::supervisor::ActivateSpec spec;
    spec.id = id;
    spec.db_path = space.path;
    spec.boot_dir = boot_dir;
    spec.events = std::move(events);
    spec.serves_snapshots = true;
    return must(supervisor.activate(std::move(spec), std::move(space.conn), std::move(space.clock)));
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  sync::supervisor::SpaceSupervisor supervisor;
  std::thread thread;
};

// A device of `account` for the space of `conn`: its own device id and a
// new key.
inline relay::testing::TestDevice space_device(db::Connection& conn, const std::string& account) {
  relay::testing::TestDevice device;
  device.account = account;
  device.device = *must(sync::transport::meta_get(conn, "device_id"));
  randombytes_buf(device.seed.data(), device.seed.size());
  device.pubkey = sync::transport::pubkey_of(device.seed);
  return device;
}

// Looks again every half millisecond, for at most `limit`: whether `done`
// came to hold.
template <class F>
bool wait_until_true(F done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace quorvel::bench_support
