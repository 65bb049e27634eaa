// What the relay benchmarks set up before they measure: the real
// quorvel-relay program with the limits a benchmark needs, the accounts and
// devices it serves, and the figures read from the program's process.
//
// Threading: the benchmark's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "relay_bench_ws.h"
#include "support/relay_process.h"
#include "support/test_device.h"

namespace quorvel::bench_support {

// The relay's settings for a benchmark: sessions of one device are not
// rate-limited (a run reconnects its devices many times) and no connection
// is closed for idleness while a run lasts. `extra` adds or overrides keys.
nlohmann::json bench_settings(const nlohmann::json& extra = nlohmann::json::object());

// Starts the program with `settings` on `database_args` (RelayOptions's:
// {"--pg", conninfo}, say), or on a fresh SQLite file when they are empty.
Result<std::unique_ptr<relay::testing::RelayProcess>> start_relay(
    const nlohmann::json& settings, const std::vector<std::string>& database_args = {});

// One account of two devices: `a` created it (RegisterFirst) and registered
// `b` through a pairing that `b` joined, as a second device is added.
struct PairedAccount {
  relay::testing::TestDevice a;
  relay::testing::TestDevice b;
};
Result<PairedAccount> register_paired_account(WsLoop& loop, const std::string& url);
// The same for two given devices of one account (a space's own ids, say).
Status register_pair_of(WsLoop& loop, const std::string& url, const relay::testing::TestDevice& a,
                        const relay::testing::TestDevice& b);

// `count` accounts of one device each, registered `in_parallel` at a time;
// every connection is closed again.
Result<std::vector<relay::testing::TestDevice>> register_single_accounts(WsLoop& loop, const std::string& url,
                                                                          size_t count, size_t in_parallel);

// Keeps this process's large blocks in its heap: glibc maps every block
// of 128 KiB or more on its own and gives it back when freed, so a client
// that builds and reads a 256 KiB message at a time would spend its time in
// page faults rather than on the wire. The programs it starts are not
// affected. Idempotent.
void keep_large_blocks_in_heap();

// CPU time (user and system) that the process has used so far, in seconds,
// to the kernel's clock tick.
Result<double> process_cpu_seconds(pid_t pid);

// CPU time that the calling thread has used so far, in seconds.
double thread_cpu_seconds();

// VmRSS of the process, in KiB.
Result<double> resident_kib(pid_t pid);

// Raises this process's soft limit of open files to at least `wanted` (up
// to the hard limit), so that it and the programs it starts afterwards can
// hold that many descriptors. The limit in force afterwards.
Result<size_t> raise_open_file_limit(size_t wanted);

}  // namespace quorvel::bench_support
