// A small group of devices of one space for convergence tests: each device
// is a TestSpace with its own device id and clock. Devices change their
// space through the notebook's real operations (random_local_change), and
// their ops reach each other only through replay::apply_remote_op, in the
// order rules of the sync engine (exchange, settle): each origin in
// origin_seq order, origins interleaved at random, an op that waits for a
// dependency held and retried after progress. What one device receives in
// one delivery is one batch, as an engine's drain: the content corrections
// of its renumberings are decided at its end (replay::correct_due_content).
// Image bytes follow their image_add apart, at random moments, through
// replay::apply_image_bytes.
//
// Failures of the exchange (an op refused as Rejected or Local, an op that
// can never be applied) are recorded as gtest failures that name the op.
// Single-threaded, like every test space.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "support/test_space.h"

namespace quorvel::testing {

using Rng = std::mt19937_64;

// The random draws of the property tests, shared by their files.
inline size_t uniform(Rng& rng, size_t n) {
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}
inline bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

struct Device {
  TestSpace space;
  std::string id;   // the device id of this space's clock, also its origin
  char name = 'A';  // a short name for traces: A, B, C, ...
  // Images whose image_add was applied here and whose bytes were not handed
  // over yet, with the index of the device that sent the add.
  std::map<std::string, size_t> pending_bytes;
  // How far this device's wall clock runs ahead of the test's time (see
  // Devices::skewed_time_ms).
  uint64_t skew_ms = 0;
};

// Closes the device's space and opens it again from its file as the
// program's start-up does: the clock loaded from disk, the legacy space name
// and topic positions healed. Bytes still to be handed over stay pending.
void restart(Device& device);

// What happened over a run, to tell a run that exercised nothing.
struct ConvergeStats {
  int64_t local_done = 0;
  int64_t local_refused = 0;
  int64_t ops_applied = 0;  // remote ops accepted with any outcome
  int64_t holds = 0;        // MissingDependency or Unknown answers
  int64_t renumbered = 0;   // image_adds that renumbered rows
  int64_t corrected = 0;    // contents corrected at the end of a delivery
  int64_t bytes_stored = 0;
  int64_t bytes_at_new_number = 0;  // stored at another number than their add's
  int64_t restarts = 0;
};

struct Devices {
  explicit Devices(size_t count);
  std::vector<std::unique_ptr<Device>> all;
  // The time skewed wall clocks count from: the moment of draw_skews, moved
  // on only by advance_skewed_time. Before each local change of a device
  // with a skew its clock is raised in memory to this time plus its skew, as
  // a tick reading that wall clock would raise it (and, like such a tick in
  // a refused change, without storing it). A clock far ahead thus reads one
  // millisecond across several deliveries, as a device's clock does while
  // it follows a stamp from further ahead, and the devices behind it count
  // on within that millisecond.
  uint64_t skewed_time_ms = 0;
  ConvergeStats stats;
  std::vector<std::string> trace;  // one line per step, printed on failure
};

struct ChangeMix {
  bool images = false;  // attach and remove images, write "图N" into content
};

// Skews of devices' wall clocks for runs with clock skew: none, a few
// milliseconds, seconds and minutes ahead, one draw per device.
void draw_skews(Devices& devices, Rng& rng);
// Moves the skewed clocks' time on by a few milliseconds, or not at all.
void advance_skewed_time(Devices& devices, Rng& rng);

// Restarts each device with probability p (see restart), counted and traced.
void restart_some(Devices& devices, Rng& rng, double p);

// One random local change on device `d`, through the notebook's own
// operations, with targets among the rows the device holds right now. A
// change its operation refuses is counted and skipped. Any other outcome
// (an exception from a Bug) propagates.
void random_local_change(Devices& devices, size_t d, Rng& rng, const ChangeMix& mix);

enum class Reach {
  Full,     // every device gets every op it lacks, and every pending byte
  Partial,  // some devices get a prefix of each origin's ops, some bytes
};

// Delivers ops of every origin to the other devices. Returns false after
// recording a failure. With Reach::Full an op that stays held is a failure.
bool exchange(Devices& devices, Rng& rng, Reach reach);

// Delivers the next `count` ops that device `from` wrote itself and device
// `to` lacks, in origin_seq order, as one batch; their image bytes stay
// pending. Returns false after recording a failure.
bool deliver_ops(Devices& devices, size_t from, size_t to, size_t count);

// Full exchanges until one moves nothing (content corrections written
// while receiving travel in the next one).
bool settle(Devices& devices, Rng& rng);

// The op log as sorted lines of all its columns.
std::vector<std::string> op_set(db::Connection& conn);

// Every synchronised row, per table, as sorted lines (see the .cpp for
// what is left out and why).
Snapshot synced_projection(db::Connection& conn);

// Records a failure for every device whose op set or projection differs
// from the first device's, showing the differing lines.
void expect_converged(Devices& devices);

// Records a failure for every image row whose number is not its effective
// number (replay::effective_seqs) or whose item's counter is below the
// item's high mark.
void expect_images_at_effective_numbers(Devices& devices);

// Returns once the wall clock reads a later millisecond than the HLC text's
// (at most a millisecond here: a stamp ahead of the wall clock fails the
// test). Lets a test have one device's stamp after another's as the wall
// clocks of two machines give it, without setting a clock ahead.
void after_millisecond_of(const std::string& hlc);

// The seeds to run: the one in QUORVEL_CONVERGE_SEED when set, else `fixed`.
std::vector<uint64_t> converge_seeds(const std::vector<uint64_t>& fixed);

}  // namespace quorvel::testing
