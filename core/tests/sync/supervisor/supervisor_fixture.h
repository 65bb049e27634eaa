// A supervisor over a real executor and real space databases, for the
// supervisor tests: each space is a TestSpace whose connection and clock are
// handed to activate.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/test_space.h"
#include "sync/lan_net/lan_admission.h"
#include "sync/supervisor/space_supervisor.h"
#include "sync/transport/common/event_queue.h"

namespace quorvel::sync::supervisor::testing {

using quorvel::testing::must;
using quorvel::testing::TestSpace;

// Short waits for resets that are meant to time out.
inline const ResetTiming kShortReset{std::chrono::milliseconds(100), std::chrono::milliseconds(5)};

// An admission whose listener "binds" without a socket: runtimes register
// their LAN seats as in the application, and no test listens by accident.
inline std::shared_ptr<lan_net::LanAdmission> unbound_admission() {
  return lan_net::LanAdmission::create(
      [](std::weak_ptr<lan_net::LanAdmission>) -> Result<lan_net::ListenerStarted> {
        return lan_net::ListenerStarted{lan_net::kListenPort, lan_net::TaskHandle{}};
      },
      [] { return std::chrono::steady_clock::now(); });
}

struct SupervisorFixture {
  explicit SupervisorFixture(size_t max_live = 8, RuntimeSetup runtimes = {})
      : lan(unbound_admission()), supervisor(io.get_executor(), max_live, lan, std::move(runtimes)) {}
  // Runtimes made of `body`, on virtual time.
  explicit SupervisorFixture(RuntimeBody body)
      : lan(unbound_admission()),
        supervisor(io.get_executor(), 8, lan, RuntimeSetup{std::move(body), transport::TimeSource(time), {}}) {}
  ~SupervisorFixture() {
    // Bodies that end on shutdown end now; the test releases any other.
    for (const auto& runtime : supervisor.all()) runtime->shutdown->request();
    work.reset();
    if (runner) {
      runner->join();
    } else {
      io.restart();
      io.run();
    }
  }

  // Runs the runtime tasks on a thread of their own until the fixture ends,
  // for tests whose own thread blocks (a reset).
  void run_in_background() {
    runner.emplace([this] { io.run(); });
  }

  // A new space database; lives as long as the fixture.
  TestSpace& new_space() { return spaces.emplace_back(); }

  ActivateSpec spec(const std::string& id, std::optional<std::string> veto = std::nullopt,
                    transport::EventSender events = {}) {
    ActivateSpec spec;
    spec.id = id;
    spec.db_path = "/spaces/" + id + ".sqlite3";
    spec.boot_dir = "/spaces/.boot";
    spec.veto = std::move(veto);
    spec.events = std::move(events);
    spec.serves_snapshots = true;
    return spec;
  }

  Result<std::shared_ptr<ActiveRuntime>> activate(TestSpace& space, ActivateSpec request) {
    return supervisor.activate(std::move(request), std::move(space.conn), std::move(space.clock));
  }

  std::shared_ptr<ActiveRuntime> activate_ok(const std::string& id) {
    return must(activate(new_space(), spec(id)));
  }

  // Declared first: destroyed after every runtime that holds their files.
  std::deque<TestSpace> spaces;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::optional<std::thread> runner;
  std::shared_ptr<transport::VirtualTime> time = std::make_shared<transport::VirtualTime>();
  std::shared_ptr<lan_net::LanAdmission> lan;
  SpaceSupervisor supervisor;
};

inline std::string error_of(const auto& result) { return result.ok() ? std::string("(ok)") : result.error().message; }

}  // namespace quorvel::sync::supervisor::testing
