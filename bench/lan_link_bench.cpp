// Sync over one LAN link, each beside its reference, measured by the wall
// clock in one run. Every benchmark that moves bytes between two sockets
// runs twice, side by side: on this machine's loopback (the listener's
// loopback setting), and on a gigabit wire made inside the process (a veth
// pair between two network namespaces of its own, each direction shaped
// to 1 Gbit/s; gigabit_wire.h), the listener and so every accepted socket
// on the wire's far end and every connecting socket on its near end.
// Without root or the ip and tc programs the wire runs are skipped with the
// reason, and the loopback ones still run.
// - 10,000 ops made on device A (2,000 captured ideas, each edited four
//   times) reaching a fresh device B over one link: both routers and
//   engines on real space files, the link's read and write pumps on
//   connected sockets, A's catch-up read on the blocking pool; beside the
//   same ops through the routers' in-memory relay (Hellos, A's catch-up a
//   batch at a time through the relay data window). The relay's rate is a
//   ceiling for any real relay, which adds TLS, WebSocket framing and two
//   network hops; of_relay is the link's rate as a share of it (goal: at
//   least 1, LAN no slower), on either path.
// - Two images of 32 MiB (64 MiB in 256 chunks of 262,144 bytes) pulled by
//   B over the link: A's write pump reads and seals each chunk, B's read
//   pump hands it to B's router and engine, which store the image; beside
//   a raw copy of 64 MiB over a TCP connection on the same path, in writes
//   of the same size. of_raw is the link's byte rate as a share of the raw
//   copy's on the same path, and the goal (at least 0.5) is the gigabit
//   wire's figure: there the raw copy is bound by the wire (about 114
//   MiB/s), as on a real LAN, while on loopback it is a memory copy (some
//   GB/s) that no link which seals every chunk and stores 64 MiB in SQLite
//   can come near, so loopback's of_raw only tracks the link's own costs.
//   Beside them, where the time goes: the same chunks carried by the link
//   alone on each path (B's runtime takes them off its queue unopened),
//   and the two images attached on one device, the storing that every
//   path pays once: the carrying and the storing add up to nearly the
//   whole transfer. On the wire, `resent` counts the TCP segments that
//   either end resent during the runs (none when the wire's queues are
//   long enough).
//
// The runtime's part is played as in the LAN sync tests: one loop runs the
// pumps and, between its handlers, both routers take their link events,
// faults and ops-changed notices, the relay staying down.
//
// Run them together so that the shares are reported (as root, for the
// wire):
//   bench/quorvel_bench --benchmark_filter=LanLink
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "bench_space.h"
#include "edited_ideas.h"
#include "gigabit_wire.h"
#include "images/images.h"
#include "notes/ideas.h"
#include "relay_bench_baselines.h"
#include "support/deck_carrier.h"
#include "sync/engine/engine.h"
#include "sync/lan_net/lan_stream.h"
#include "sync/transport/common/config.h"
#include "sync/transport/lan/lan_reports.h"
#include "sync/transport/slot/relay_data.h"

// A named namespace: the unity build puts this file beside others.
namespace lan_link_bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quorvel;
using bench_support::BenchSpace;
using bench_support::InNamespace;
using bench_support::must;
using bench_support::WirePath;
using Clock = std::chrono::steady_clock;
namespace transport = sync::transport;

constexpr int64_t kSyncOps = 10'000;
constexpr int kEditsPerIdea = 4;
constexpr size_t kImages = 2;
constexpr size_t kImageBytes = images::MAX_IMAGE_BYTES;
constexpr size_t kChunkBytes = 262'144;
constexpr auto kRunLimit = std::chrono::seconds(120);

// Where each transfer benchmark runs: beside itself on this machine's
// loopback, and on the shaped gigabit wire (gigabit_wire.h).
enum class Path { loopback, gigabit_wire };

std::string path_name(Path path) { return path == Path::loopback ? "loopback" : "gigabit_wire"; }

// Where the path's sockets go, or none once the run is skipped with the
// reason (the loopback runs go on without the wire).
const WirePath* sockets_for(benchmark::State& state, Path path) {
  static const WirePath loopback;
  if (path == Path::loopback) return &loopback;
  const bench_support::GigabitWire& wire = bench_support::gigabit_wire();
  if (wire.unavailable.empty()) return &wire.path;
  const std::string reason = "No gigabit wire: " + wire.unavailable +
                             " (it needs root and the ip and tc programs; the loopback runs do not)";
  state.SkipWithError(reason.c_str());
  return nullptr;
}

// A listener on the path's listening side: accepted sockets stay there.
tcp::acceptor listen_on(asio::io_context& io, const WirePath& path) {
  InNamespace in(path.listen_namespace);
  return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address_v4(path.listen_address), 0));
}

// Opens `socket` on the path's connecting side and connects it to `to`.
void connect_from(const WirePath& path, tcp::socket& socket, const tcp::acceptor& to) {
  InNamespace in(path.connect_namespace);
  socket.connect(to.local_endpoint());
}

// TCP segments resent so far on both sides of the wire: none is the sign
// that its queues are long enough (see gigabit_wire.cpp).
int64_t wire_retransmits(const WirePath& path) {
  return bench_support::tcp_retransmits(path.listen_namespace) +
         bench_support::tcp_retransmits(path.connect_namespace);
}

BenchSpace& ops_source() {
  static BenchSpace space("lan-link-ops-source");
  static const bool made = [] {
    bench_support::capture_edited_ideas(space, kSyncOps, kEditsPerIdea);
    return true;
  }();
  (void)made;
  return space;
}

// One idea with two incompressible images of the largest size accepted.
BenchSpace& image_source() {
  static BenchSpace space("lan-link-image-source");
  static const bool made = [] {
    std::mt19937_64 random(53);
    std::vector<unsigned char> image(kImageBytes);
    const std::string idea = must(notes::capture(space.conn, space.clock, "两张大图"));
    for (size_t i = 0; i < kImages; ++i) {
      for (size_t j = 0; j < image.size(); j += 8) {
        const uint64_t word = random();
        std::memcpy(image.data() + j, &word, 8);
      }
      image[0] = 0x89, image[1] = 'P', image[2] = 'N', image[3] = 'G';
      must(images::attach(space.conn, space.clock, idea, image, "image/png"));
    }
    must(space.conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    return true;
  }();
  (void)made;
  return space;
}

int64_t own_ops(BenchSpace& space) { return must(sync::engine::watermark(space.conn, space.clock.device_id)); }

// A bench space's connection and clock shared as the runtime shares them,
// handed back when it goes. Commits are not synced to the disk: B syncs once
// per op it applies, on either path alike (about 10,600 syncs a run, the
// same count over the link and through the relay), and on a shared disk
// those syncs take most of the run and vary twofold between runs, hiding
// the paths' own costs.
struct Shared {
  explicit Shared(BenchSpace& s)
      : space(s),
        db(std::make_shared<spaces::Locked<db::Connection>>(std::move(s.conn))),
        clock(std::make_shared<spaces::Locked<clock::Clock>>(std::move(s.clock))) {
    must(db->value.exec("PRAGMA synchronous = OFF"));
  }
  ~Shared() {
    space.conn = std::move(db->value);
    space.clock = std::move(clock->value);
  }
  BenchSpace& space;
  spaces::SharedConnection db;
  spaces::SharedClock clock;
};

// Devices A and B of one account on the routers' carrier, its relay down,
// and what their LAN links run on.
struct LinkedPair {
  WirePath path;
  testing::DeckCarrier carrier;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor = listen_on(io, path);
  // The write pumps' database work; joined before the loop goes, since a
  // finished job posts its result to the loop.
  asio::thread_pool pool{1};
  // A device whose router is not fed only counts the frames of a chunk's
  // size that reach it.
  bool feed[2] = {true, true};
  int64_t chunk_frames[2] = {0, 0};
  // Frames each device took off its link.
  int64_t frames[2] = {0, 0};

  LinkedPair(Shared& a, Shared& b, const WirePath& on) : path(on) {
    carrier.add("A", a.db, a.clock);
    carrier.add("B", b.db, b.clock);
    for (size_t d = 0; d < 2; ++d) {
      slot(d).lan.reports = std::make_shared<transport::LanReports>(io.get_executor());
      slot(d).lan.blocking = [this](std::function<void()> job) { asio::post(pool, std::move(job)); };
    }
    // As the relay benchmark's: A's ops count as pushed, so that A only
    // serves them.
    std::lock_guard lock(a.db->mutex);
    must(transport::bump_last_pushed(a.db->value, kSyncOps * 2));
  }
  ~LinkedPair() {
    for (size_t d = 0; d < 2; ++d) slot(d).lan.clear();
    pool.join();
    for (size_t d = 0; d < 2; ++d) slot(d).lan.reports.reset();
  }

  transport::EngineSlot& slot(size_t d) { return *carrier.node(d).slot; }

  // One connection between the two, adopted by both.
  void link() {
    tcp::socket a(asio::make_strand(io));
    connect_from(path, a, acceptor);
    tcp::socket b = acceptor.accept(asio::make_strand(io));
    transport::AdoptedLink at_a{std::make_shared<sync::lan_net::LanStream>(std::move(a)), carrier.node(1).cfg.device_id,
                                {}};
    transport::AdoptedLink at_b{std::make_shared<sync::lan_net::LanStream>(std::move(b)), carrier.node(0).cfg.device_id,
                                {}};
    at_a.link_id[0] = 0x80;
    at_b.link_id[0] = 0x80;
    must(carrier.deck(0).lan_adopt(std::move(at_a)));
    must(carrier.deck(1).lan_adopt(std::move(at_b)));
  }

  // The loop runs what is ready (waiting at most a millisecond for
  // something), then each router takes its reports and notices.
  void step() {
    io.run_one_for(std::chrono::milliseconds(1));
    io.poll();
    for (size_t d = 0; d < 2; ++d) {
      transport::LanReports& reports = *slot(d).lan.reports;
      std::optional<transport::LanInbound> inbound;
      while (reports.inbound.try_receive(
          [&](boost::system::error_code, transport::LanInbound got) { inbound = std::move(got); })) {
        if (std::holds_alternative<transport::lan_event::Frame>(inbound->event)) ++frames[d];
        if (feed[d]) {
          must(carrier.deck(d).lan_event(std::move(*inbound)));
        } else if (auto* frame = std::get_if<transport::lan_event::Frame>(&inbound->event);
                   frame && frame->blob.size() >= kChunkBytes) {
          ++chunk_frames[d];
        }
      }
      std::optional<transport::LanFault> fault;
      while (reports.faults.try_receive(
          [&](boost::system::error_code, transport::LanFault got) { fault = std::move(got); })) {
        throw std::runtime_error("the link failed: " + fault->reason);
      }
      while (slot(d).ops_changed->wait_for(std::chrono::milliseconds(0))) must(carrier.deck(d).ops_changed_tick());
    }
  }

  // Steps until `done` holds, asked only after B took a frame: it counts
  // rows, which would cost more than a step.
  template <class Done>
  bool until_b(Done done) {
    const auto give_up = Clock::now() + kRunLimit;
    int64_t seen = -1;
    for (;;) {
      if (frames[1] != seen) {
        seen = frames[1];
        if (done()) return true;
      }
      if (Clock::now() > give_up) return false;
      step();
    }
  }
};

int64_t images_held(const spaces::SharedConnection& db) {
  std::lock_guard lock(db->mutex);
  return must(db->value.query_int("SELECT COUNT(*) FROM item_image")).value_or(0);
}

void BM_LanLinkOpsThroughRelay(benchmark::State& state) {
  const int64_t total = own_ops(ops_source());
  for (auto _ : state) {
    auto b_space = std::make_unique<BenchSpace>("lan-link-relay-b");
    Shared a(ops_source());
    Shared b(*b_space);
    auto carrier = std::make_unique<testing::DeckCarrier>(1);
    const size_t ai = carrier->add("A", a.db, a.clock);
    const size_t bi = carrier->add("B", b.db, b.clock);
    // The relay already holds A's ops: A's session brings no broadcast.
    {
      std::lock_guard lock(a.db->mutex);
      must(transport::bump_last_pushed(a.db->value, kSyncOps * 2));
    }
    carrier->relay_up(ai);
    carrier->run();
    const auto start = Clock::now();
    carrier->relay_up(bi);
    carrier->run();
    for (int ticks = 0; carrier->ok() && carrier->op_count(bi) < total && ticks < 100; ++ticks) carrier->tick();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!carrier->ok() || carrier->op_count(bi) != total) {
      state.SkipWithError(carrier->ok() ? "B did not get every op" : carrier->failure_text().c_str());
      return;
    }
    state.SetIterationTime(seconds);
    bench_support::record_baseline("lan_link/relay_ops", static_cast<double>(total) / seconds);
    state.counters["data_envelopes"] = static_cast<double>(carrier->stats.data_envelopes);
  }
  if (auto rate = bench_support::baseline_median("lan_link/relay_ops")) state.counters["ops_per_s"] = *rate;
}
BENCHMARK(BM_LanLinkOpsThroughRelay)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LanLinkOpsOverOneLink(benchmark::State& state, Path on) {
  const WirePath* sockets = sockets_for(state, on);
  if (sockets == nullptr) return;
  const int64_t total = own_ops(ops_source());
  double seconds = 0;
  for (auto _ : state) {
    auto b_space = std::make_unique<BenchSpace>("lan-link-ops-b");
    Shared a(ops_source());
    Shared b(*b_space);
    LinkedPair pair(a, b, *sockets);
    const auto start = Clock::now();
    pair.link();
    if (!pair.until_b([&] { return pair.carrier.op_count(1) >= total; })) {
      state.SkipWithError("B did not get every op over the link within the run's limit.");
      return;
    }
    const double run = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(run);
    seconds += run;
    state.counters["frames_to_b"] = static_cast<double>(pair.frames[1]);
  }
  const double rate = static_cast<double>(total) * static_cast<double>(state.iterations()) / seconds;
  state.counters["ops_per_s"] = rate;
  if (auto relay = bench_support::baseline_median("lan_link/relay_ops")) state.counters["of_relay"] = rate / *relay;
}
BENCHMARK_CAPTURE(BM_LanLinkOpsOverOneLink, loopback, Path::loopback)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LanLinkOpsOverOneLink, gigabit_wire, Path::gigabit_wire)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The key under which the raw copy on `path` keeps its rates.
std::string raw_key(Path path) { return "lan_link/raw_mib/" + path_name(path); }

// 64 MiB from one socket to another on the path, written by a thread in
// writes of a chunk's size and read by this one.
void BM_LanLinkRawTcpCopy(benchmark::State& state, Path on) {
  const WirePath* sockets = sockets_for(state, on);
  if (sockets == nullptr) return;
  const size_t total = kImages * kImageBytes;
  const int64_t resent_before = on == Path::gigabit_wire ? wire_retransmits(*sockets) : 0;
  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acceptor = listen_on(io, *sockets);
    tcp::socket sender(io);
    connect_from(*sockets, sender, acceptor);
    tcp::socket receiver = acceptor.accept();
    std::vector<uint8_t> chunk(kChunkBytes, 0x5A);
    std::vector<uint8_t> into(kChunkBytes);
    const auto start = Clock::now();
    std::thread writer([&] {
      for (size_t sent = 0; sent < total; sent += chunk.size()) asio::write(sender, asio::buffer(chunk));
    });
    size_t got = 0;
    boost::system::error_code error;
    while (got < total && !error) got += receiver.read_some(asio::buffer(into), error);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    if (got != total) {
      state.SkipWithError("The raw copy stopped short.");
      return;
    }
    state.SetIterationTime(seconds);
    bench_support::record_baseline(raw_key(on), static_cast<double>(total) / (1 << 20) / seconds);
  }
  if (auto rate = bench_support::baseline_median(raw_key(on))) state.counters["MiB_per_s"] = *rate;
  if (on == Path::gigabit_wire) state.counters["resent"] = static_cast<double>(wire_retransmits(*sockets) - resent_before);
}
BENCHMARK_CAPTURE(BM_LanLinkRawTcpCopy, loopback, Path::loopback)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LanLinkRawTcpCopy, gigabit_wire, Path::gigabit_wire)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LanLinkImageChunks(benchmark::State& state, Path on) {
  const WirePath* sockets = sockets_for(state, on);
  if (sockets == nullptr) return;
  const size_t total = kImages * kImageBytes;
  image_source();
  const int64_t resent_before = on == Path::gigabit_wire ? wire_retransmits(*sockets) : 0;
  double seconds = 0;
  for (auto _ : state) {
    auto b_space = std::make_unique<BenchSpace>("lan-link-image-b");
    Shared a(image_source());
    Shared b(*b_space);
    LinkedPair pair(a, b, *sockets);
    const auto start = Clock::now();
    pair.link();
    if (!pair.until_b([&] { return images_held(b.db) == static_cast<int64_t>(kImages); })) {
      state.SkipWithError("B did not get both images over the link within the run's limit.");
      return;
    }
    const double run = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(run);
    seconds += run;
  }
  const double rate = static_cast<double>(total) / (1 << 20) * static_cast<double>(state.iterations()) / seconds;
  state.counters["MiB_per_s"] = rate;
  if (auto raw = bench_support::baseline_median(raw_key(on))) state.counters["of_raw"] = rate / *raw;
  if (on == Path::gigabit_wire) state.counters["resent"] = static_cast<double>(wire_retransmits(*sockets) - resent_before);
}
BENCHMARK_CAPTURE(BM_LanLinkImageChunks, loopback, Path::loopback)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LanLinkImageChunks, gigabit_wire, Path::gigabit_wire)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Where the time goes: the same chunks carried by the link alone (A's
// write pump reads, seals and writes them; B's read pump reads and checks
// each frame, and B's runtime takes it off the queue unopened) ...
void BM_LanLinkImageChunksCarriedAlone(benchmark::State& state, Path on) {
  const WirePath* sockets = sockets_for(state, on);
  if (sockets == nullptr) return;
  const size_t total = kImages * kImageBytes;
  image_source();
  const int64_t resent_before = on == Path::gigabit_wire ? wire_retransmits(*sockets) : 0;
  double seconds = 0;
  for (auto _ : state) {
    auto b_space = std::make_unique<BenchSpace>("lan-link-carry-b");
    Shared a(image_source());
    Shared b(*b_space);
    LinkedPair pair(a, b, *sockets);
    pair.feed[1] = false;
    std::vector<sync::engine::BlobServe> jobs;
    {
      std::lock_guard lock(a.db->mutex);
      db::Statement rows = must(a.db->value.prepare("SELECT rowid, id, length(data) FROM item_image"));
      while (must(rows.step())) {
        sync::engine::BlobServe job;
        job.peer = pair.carrier.node(1).cfg.device_id;
        job.rowid = must(rows.int_at(0));
        job.image_id = must(rows.text_at(1));
        job.transfer = clock::new_ulid();
        job.size = must(rows.int_at(2));
        job.route = sync::engine::Route::Lan;
        jobs.push_back(std::move(job));
      }
    }
    const int64_t chunks = static_cast<int64_t>(total / kChunkBytes);
    const auto start = Clock::now();
    pair.link();
    for (auto& job : jobs) {
      if (pair.slot(0).lan.enqueue_serve(job.peer, job)) {
        state.SkipWithError("The link refused a serving job.");
        return;
      }
    }
    if (!pair.until_b([&] { return pair.chunk_frames[1] >= chunks; })) {
      state.SkipWithError("The chunks did not all come over the link within the run's limit.");
      return;
    }
    const double run = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(run);
    seconds += run;
  }
  const double rate = static_cast<double>(total) / (1 << 20) * static_cast<double>(state.iterations()) / seconds;
  state.counters["MiB_per_s"] = rate;
  if (auto raw = bench_support::baseline_median(raw_key(on))) state.counters["of_raw"] = rate / *raw;
  if (on == Path::gigabit_wire) state.counters["resent"] = static_cast<double>(wire_retransmits(*sockets) - resent_before);
}
BENCHMARK_CAPTURE(BM_LanLinkImageChunksCarriedAlone, loopback, Path::loopback)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LanLinkImageChunksCarriedAlone, gigabit_wire, Path::gigabit_wire)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ... and the two images attached on one device, the work that storing
// them costs on any path.
void BM_LanLinkImagesAttachedLocally(benchmark::State& state) {
  const size_t total = kImages * kImageBytes;
  std::vector<std::vector<unsigned char>> bytes;
  {
    db::Statement rows = must(image_source().conn.prepare("SELECT data FROM item_image"));
    while (must(rows.step())) {
      const auto data = must(rows.blob_at(0));
      bytes.emplace_back(data.begin(), data.end());
    }
  }
  double seconds = 0;
  for (auto _ : state) {
    auto space = std::make_unique<BenchSpace>("lan-link-attach");
    must(space->conn.exec("PRAGMA synchronous = OFF"));
    const std::string idea = must(notes::capture(space->conn, space->clock, "两张大图"));
    const auto start = Clock::now();
    for (const auto& image : bytes) must(images::attach(space->conn, space->clock, idea, image, "image/png"));
    const double run = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(run);
    seconds += run;
  }
  const double rate = static_cast<double>(total) / (1 << 20) * static_cast<double>(state.iterations()) / seconds;
  state.counters["MiB_per_s"] = rate;
}
BENCHMARK(BM_LanLinkImagesAttachedLocally)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace lan_link_bench
