// The initial sync of a space runtime against a scripted server that plays
// the relay and the other devices of the account: the joining side (which
// device is asked, the free-space check against the offer, offers and
// chunks that are ignored or refused, the watchdog, failed imports) and the
// serving side (one snapshot envelope awaiting its answer at a time, busy
// answers, a request while a snapshot is being sent). The runtime runs on
// virtual time: every wait of 1 s to 30 s is a step of the script.
#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "images/images.h"
#include "notes/ideas.h"
#include "session_fixture.h"
#include "spaces/data_dir.h"
#include "support/relay_process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "sync/boot/boot_test_hooks.h"
#include "sync/boot/make_snapshot.h"
#include "sync/boot/snapshot_file.h"
#include "sync/crypto/seal.h"
#include "sync/boot/boot_seal.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/boot/boot_serve.h"
#include "sync/transport/common/config.h"
#include "sync/transport/session/run.h"
#include "sync/transport/common/server_texts.h"

namespace quorvel::sync::transport {
namespace {

using namespace std::chrono_literals;
using namespace transport::testing;
using quorvel::testing::ScriptConn;
using quorvel::testing::ScriptedServer;
using supervisor::testing::SupervisorFixture;
using sync_proto::ClientMsg;
using sync_proto::ServerMsg;
namespace fs = std::filesystem;

// The runtime under test and the devices the script plays (A, C, D).
struct BootWorld {
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  quorvel::testing::TempDir dir;
  fs::path boot = dir.path() / ".boot";
  std::string account = relay::testing::new_ulid();
  std::array<unsigned char, 32> k_acc{};
  std::array<unsigned char, 32> seed{};
  std::string a = relay::testing::new_ulid();
  std::string c = relay::testing::new_ulid();
  std::string d = relay::testing::new_ulid();
  std::string me;
  // What the runtime's free-space probe answers; nullopt: unreadable.
  std::mutex free_mutex;
  std::optional<uint64_t> free_bytes = uint64_t{1} << 40;  // guarded by free_mutex
  std::unique_ptr<SupervisorFixture> f;
  SpaceRuntime runtime;

  BootWorld() {
    randombytes_buf(k_acc.data(), k_acc.size());
    randombytes_buf(seed.data(), seed.size());
    quorvel::testing::must_ok(spaces::ensure_data_dir(boot));
  }

  void set_free(std::optional<uint64_t> bytes) {
    std::lock_guard lock(free_mutex);
    free_bytes = bytes;
  }

  // Starts the runtime on a space stored with `url`; a founding space has
  // its data (and an engine), else it waits for the initial sync. `fill`
  // writes into the space first.
  void start(const std::string& url, bool founding, const std::function<void(quorvel::testing::TestSpace&)>& fill = {}) {
    supervisor::RuntimeSetup setup{run_body, TimeSource(time), Timing{}, {},
                                   [this](std::string_view) {
                                     std::lock_guard lock(free_mutex);
                                     return free_bytes;
                                   }};
    f = std::make_unique<SupervisorFixture>(8, std::move(setup));
    auto& space = f->new_space();
    if (fill) fill(space);
    me = *quorvel::testing::must(meta_get(space.conn, "device_id"));
    quorvel::testing::must_ok(save_config(space.conn, account, k_acc, seed, url, founding));
    supervisor::ActivateSpec spec = f->spec("main");
    spec.db_path = space.path;
    spec.boot_dir = boot;
    runtime = quorvel::testing::must(f->activate(space, std::move(spec)));
    f->run_in_background();
  }

  // The received or served snapshot files in ".boot".
  std::vector<fs::path> boot_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(boot)) files.push_back(entry.path());
    return files;
  }
  bool receiving(const std::string& transfer) const {
    return fs::exists(boot / (std::string(boot::kReceivePrefix) + transfer + ".sqlite3"));
  }
  bool bootstrapped() {
    std::lock_guard lock(runtime->db->mutex);
    auto at = meta_get(runtime->db->value, "bootstrapped_at");
    return at.ok() && at->has_value();
  }
};

// The script's side of one connection: the relay, and the devices behind it.
struct Play {
  ScriptConn& conn;
  BootWorld& w;

  bool auth() {
    conn.send(ServerMsg{ServerMsg::Challenge{quorvel::testing::script_nonce()}});
    if (!conn.recv(10s)) return false;
    return conn.send(ServerMsg{ServerMsg::Authed{}});
  }
  void peer(const std::string& device, bool online = true) { conn.send(ServerMsg{ServerMsg::Peer{device, online}}); }

  // The next snapshot message the client sends within `limit`, passing
  // over its Pings, roster requests and engine messages.
  std::optional<ClientMsg::Send> next_send(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      auto got = conn.recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      if (!got) return std::nullopt;
      if (auto* send = std::get_if<ClientMsg::Send>(&got->kind); send && open(*send)) return std::move(*send);
    }
    return std::nullopt;
  }

  std::optional<boot::BootMsg> open(const ClientMsg::Send& send) {
    const crypto::FrameCtx ctx{w.account, w.me, send.to, crypto::Domain::Snapshot};
    auto opened = crypto::open_msg<boot::BootMsg>(w.k_acc, ctx, send.blob);
    if (!opened.ok()) return std::nullopt;
    return std::move(*opened);
  }

  // The recipient of the next Send when it is a boot request; "" otherwise.
  std::string next_request(std::chrono::milliseconds limit = 10s) {
    auto send = next_send(limit);
    if (!send) return "";
    auto msg = open(*send);
    if (!msg || !std::holds_alternative<boot::BootMsg::Req>(msg->body)) return "not a request";
    last_n = send->n;
    return send->to;
  }

  void deliver(const std::string& from, const boot::BootMsg& msg) {
    const crypto::FrameCtx ctx{w.account, from, w.me, crypto::Domain::Snapshot};
    conn.send(ServerMsg{ServerMsg::Deliver{from, w.me, crypto::seal_msg(w.k_acc, ctx, msg)}});
  }

  uint64_t last_n = 0;
};

// A transfer of `data` as its sender would offer it.
struct Transfer {
  std::string id = relay::testing::new_ulid();
  std::vector<uint8_t> data;

  explicit Transfer(size_t bytes) : data(bytes) { randombytes_buf(data.data(), data.size()); }
  explicit Transfer(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
  boot::BootMsg offer() const {
    Sha256Stream digest;
    digest.update(data);
    const auto sha = digest.finish();
    return boot::BootMsg{boot::BootMsg::Offer{id, static_cast<int64_t>(data.size()), {sha.begin(), sha.end()}}};
  }
  boot::BootMsg chunk(uint32_t idx, bool last, std::vector<uint8_t> bytes) const {
    return boot::BootMsg{boot::BootMsg::Chunk{id, idx, last, std::move(bytes)}};
  }
  // Chunk `idx` as the sender cuts the data.
  boot::BootMsg piece(uint32_t idx) const {
    const size_t at = static_cast<size_t>(idx) * boot::kChunkBytes;
    const size_t end = std::min(data.size(), at + boot::kChunkBytes);
    return chunk(idx, end == data.size(), {data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(end)});
  }
};

// Runs `script` against the runtime of `w` and waits for it to finish.
void play(BootWorld& w, bool founding, const std::function<void(Play&)>& script,
          const std::function<void(quorvel::testing::TestSpace&)>& fill = {}) {
  auto done = std::make_shared<std::promise<void>>();
  ScriptedServer server([&, done](ScriptConn& c) {
    Play p{c, w};
    if (p.auth()) script(p);
    done->set_value();
    c.client_gone(100ms);
  });
  w.start(server.url(), founding, fill);
  ASSERT_EQ(done->get_future().wait_for(60s), std::future_status::ready);
}

TEST(RunBootScriptedTest, TheFreeSpaceMustHoldThreeTimesTheOffer) {
  const struct {
    const char* what;
    std::optional<uint64_t> free;
    bool starts;
  } cases[] = {
      {"2,999 bytes free for a 1,000-byte offer", 2'999, false},
      {"3,000 bytes free", 3'000, true},
      {"the free space unreadable", std::nullopt, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    BootWorld w;
    w.set_free(test.free);
    const Transfer transfer(1'000);
    play(w, false, [&](Play& p) {
      p.peer(w.a);
      EXPECT_EQ(p.next_request(), w.a);
      p.conn.send(ServerMsg{ServerMsg::Ack{p.last_n}});
      p.deliver(w.a, transfer.offer());
      if (test.starts) {
        EXPECT_TRUE(eventually([&] { return w.receiving(transfer.id); }));
        EXPECT_EQ(error_of(w.runtime), "");
        return;
      }
      // The session ends with the pause: the client closes.
      EXPECT_TRUE(p.conn.client_gone(10s));
      EXPECT_EQ(error_of(w.runtime),
                "初始同步空间不足:快照 " + human_bytes(1'000) + ",导入峰值约需 " + human_bytes(3'000) + ",本机仅剩 " +
                    human_bytes(2'999) + "——请清理存储,5 分钟后自动重试");
      EXPECT_TRUE(w.boot_files().empty());
    });
  }
}

TEST(RunBootScriptedTest, OnlyTheAskedDevicesOfferIsTakenAndASecondOfferReplacesTheFirst) {
  BootWorld w;
  play(w, false, [&](Play& p) {
    const Transfer early(1'000), stranger(1'000), first(1'000), second(2'000);
    // Nobody asked yet: A's offer is ignored.
    p.deliver(w.a, early.offer());
    p.peer(w.a);
    EXPECT_EQ(p.next_request(), w.a);
    // C was not asked.
    p.deliver(w.c, stranger.offer());
    p.deliver(w.a, first.offer());
    EXPECT_TRUE(eventually([&] { return w.receiving(first.id); }));
    p.deliver(w.a, second.offer());
    EXPECT_TRUE(eventually([&] { return w.receiving(second.id) && !w.receiving(first.id); }));
    EXPECT_EQ(w.boot_files().size(), 1u);
    // A chunk of the replaced transfer changes nothing.
    p.deliver(w.a, first.piece(0));
    p.deliver(w.a, second.piece(0));
    EXPECT_TRUE(eventually([&] { return error_of(w.runtime).starts_with("初始同步失败:"); })) << error_of(w.runtime);
    EXPECT_FALSE(w.receiving(early.id) || w.receiving(stranger.id));
  });
}

// Which device is asked: the first online one; the next after a
// "not_online" answer, a watchdog or the source going offline; one online
// device is asked again.
TEST(RunBootScriptedTest, DevicesAreAskedInTheOrderTheyCameOnline) {
  BootWorld w;
  play(w, false, [&](Play& p) {
    p.peer(w.a);
    EXPECT_EQ(p.next_request(), w.a);
    // Alone, A is asked again after a "not_online".
    p.conn.send(ServerMsg{ServerMsg::Nack{p.last_n, "not_online"}});
    EXPECT_EQ(p.next_request(), w.a);
    p.peer(w.c);
    p.peer(w.d);
    p.conn.send(ServerMsg{ServerMsg::Nack{p.last_n, "not_online"}});
    EXPECT_EQ(p.next_request(), w.c);
    // C stays silent: the watchdog moves on after 30 s, not before.
    w.time->advance(29s);
    EXPECT_EQ(p.next_request(300ms), "");
    w.time->advance(1s);
    EXPECT_EQ(p.next_request(), w.d);
    // D goes offline: it leaves the queue (A, C), which then turns once.
    p.peer(w.d, false);
    EXPECT_EQ(p.next_request(), w.c);
    EXPECT_EQ(state_of(w.runtime), "booting");
  });
}

TEST(RunBootScriptedTest, ARefusedChunkEndsTheTransferWithItsTextAndTheNextDeviceIsAsked) {
  const Transfer transfer(boot::kChunkBytes + 10);
  const struct {
    const char* what;
    std::vector<boot::BootMsg> chunks;
  } cases[] = {
      {"a gap", {transfer.piece(1)}},
      {"an empty chunk before the last", {transfer.chunk(0, false, {})}},
      {"a last chunk that does not match the digest",
       {transfer.piece(0), transfer.chunk(1, true, std::vector<uint8_t>(10, 0x5a))}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    BootWorld w;
    play(w, false, [&](Play& p) {
      p.peer(w.a);
      p.peer(w.c);
      EXPECT_EQ(p.next_request(), w.a);
      p.deliver(w.a, transfer.offer());
      EXPECT_TRUE(eventually([&] { return w.receiving(transfer.id); }));
      for (const auto& chunk : test.chunks) p.deliver(w.a, chunk);
      EXPECT_EQ(p.next_request(), w.c);
      EXPECT_TRUE(error_of(w.runtime).starts_with("引导流中断:")) << error_of(w.runtime);
      EXPECT_TRUE(w.boot_files().empty());
      // What A still sends of it is ignored.
      const std::string shown = error_of(w.runtime);
      p.deliver(w.a, transfer.piece(0));
      p.peer(w.d);
      EXPECT_EQ(p.next_send(300ms), std::nullopt);
      EXPECT_EQ(error_of(w.runtime), shown);
    });
  }
}

TEST(RunBootScriptedTest, ARefusedOfferEndsTheTransferWithItsTextAndTheNextDeviceIsAsked) {
  const Transfer transfer(1'000);
  auto offer_with = [&](auto change) {
    boot::BootMsg msg = transfer.offer();
    change(std::get<boot::BootMsg::Offer>(msg.body));
    return msg;
  };
  const struct {
    const char* what;
    boot::BootMsg offer;
  } cases[] = {
      {"a digest of 5 bytes", offer_with([](auto& o) { o.sha256.resize(5); })},
      {"no bytes", offer_with([](auto& o) { o.bytes = 0; })},
      {"a transfer id that is no ULID", offer_with([](auto& o) { o.transfer = "../x"; })},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    BootWorld w;
    play(w, false, [&](Play& p) {
      p.peer(w.a);
      p.peer(w.c);
      EXPECT_EQ(p.next_request(), w.a);
      p.deliver(w.a, test.offer);
      EXPECT_EQ(p.next_request(), w.c);
      EXPECT_TRUE(error_of(w.runtime).starts_with("引导流开启失败:")) << error_of(w.runtime);
      EXPECT_TRUE(w.boot_files().empty());
    });
  }
}

TEST(RunBootScriptedTest, AnOfferWhileTheEngineRunsIsIgnored) {
  BootWorld w;
  play(w, true, [&](Play& p) {
    const Transfer transfer(1'000);
    p.peer(w.a);
    p.deliver(w.a, transfer.offer());
    p.deliver(w.a, transfer.piece(0));
    EXPECT_EQ(p.next_send(300ms), std::nullopt);
    EXPECT_TRUE(w.boot_files().empty());
    EXPECT_EQ(state_of(w.runtime), "online");
    EXPECT_EQ(error_of(w.runtime), "");
  });
}

TEST(RunBootScriptedTest, EveryAcceptedChunkRearmsTheWatchdogAndSilenceMovesOn) {
  BootWorld w;
  play(w, false, [&](Play& p) {
    const Transfer transfer(2 * boot::kChunkBytes + 1);
    p.peer(w.a);
    p.peer(w.c);
    EXPECT_EQ(p.next_request(), w.a);
    p.deliver(w.a, transfer.offer());
    EXPECT_TRUE(eventually([&] { return w.receiving(transfer.id); }));
    const fs::path file = w.boot / (std::string(boot::kReceivePrefix) + transfer.id + ".sqlite3");
    for (uint32_t idx = 0; idx < 2; ++idx) {
      w.time->advance(29s);
      p.deliver(w.a, transfer.piece(idx));
      const auto written = static_cast<uintmax_t>((idx + 1) * boot::kChunkBytes);
      EXPECT_TRUE(eventually([&] { return fs::exists(file) && fs::file_size(file) == written; }));
    }
    EXPECT_EQ(p.next_send(300ms), std::nullopt);
    w.time->advance(30s);
    EXPECT_EQ(p.next_request(), w.c);
    EXPECT_TRUE(w.boot_files().empty());
  });
}

// A snapshot that never imports is not fetched again and again: the next
// request waits 30 s after the first failed import, 60 s after the second.
TEST(RunBootScriptedTest, FailedImportsInARowWaitLongerBeforeTheNextRequest) {
  BootWorld w;
  play(w, false, [&](Play& p) {
    p.peer(w.a);
    EXPECT_EQ(p.next_request(), w.a);
    for (const auto wait : {30s, 60s}) {
      SCOPED_TRACE(wait.count());
      const Transfer junk(1'000);  // not a database
      p.deliver(w.a, junk.offer());
      p.deliver(w.a, junk.piece(0));
      EXPECT_TRUE(eventually([&] { return error_of(w.runtime).starts_with("初始同步失败:"); })) << error_of(w.runtime);
      EXPECT_TRUE(eventually([&] { return w.boot_files().empty(); }));
      w.time->advance(wait - 1s);
      EXPECT_EQ(p.next_request(300ms), "");
      w.time->advance(1s);
      EXPECT_EQ(p.next_request(), w.a);
      p.conn.send(ServerMsg{ServerMsg::Ack{p.last_n}});
      set_status(w.runtime->status, {}, [](SyncStatus& s) { s.error.reset(); });
    }
    EXPECT_FALSE(w.bootstrapped());
  });
}

// The import waits at its first table copy until the test lets it go.
std::atomic<bool> import_reached{false};
std::atomic<bool> import_released{false};
// Set when the import may go on only once the runtime's stop has reached it.
std::atomic<bool> import_waits_for_stop{false};

// Whether the runtime's stop has reached the import on `db`: its progress
// handler then interrupts a statement long enough to be asked.
bool stop_reached(sqlite3* db) {
  const char* long_read =
      "WITH RECURSIVE n(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM n WHERE x < 5000) SELECT count(*) FROM n";
  return sqlite3_exec(db, long_read, nullptr, nullptr, nullptr) == SQLITE_INTERRUPT;
}

void hold_import(std::string_view step, sqlite3* db) {
  if (step != "import copying") return;
  import_reached = true;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!import_released && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  // Released the moment the shutdown is asked for, the import could run on
  // through statements too short to be interrupted before the stop arrives.
  while (import_waits_for_stop && !stop_reached(db) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
}

// A snapshot of a space of a few ideas, as a serving device makes it.
std::vector<uint8_t> a_snapshot() {
  quorvel::testing::TempDir dir;
  quorvel::testing::TestSpace source;
  for (int i = 0; i < 5; ++i) quorvel::testing::must(notes::capture(source.conn, source.clock, "idea " + std::to_string(i)));
  const boot::SnapshotFile made = quorvel::testing::must(boot::make_snapshot(source.path, dir.path()));
  std::ifstream in(made.path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// While the import runs on the blocking pool the session pings and answers
// requests; a shutdown interrupts it and leaves the space as it was.
TEST(RunBootScriptedTest, TheSessionGoesOnDuringAnImportAndAShutdownRollsItBack) {
  const Transfer snapshot(a_snapshot());
  for (const bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "shut down during the import" : "the import ends");
    import_reached = false;
    import_released = false;
    import_waits_for_stop = shutdown;
    boot::set_step_hook_for_tests(hold_import);
    BootWorld w;
    play(w, false, [&](Play& p) {
      p.peer(w.a);
      EXPECT_EQ(p.next_request(), w.a);
      p.deliver(w.a, snapshot.offer());
      EXPECT_TRUE(eventually([&] { return w.receiving(snapshot.id); }));
      quorvel::testing::Snapshot before;
      {
        std::lock_guard lock(w.runtime->db->mutex);
        before = quorvel::testing::snapshot(w.runtime->db->value);
      }
      for (uint32_t idx = 0; static_cast<size_t>(idx) * boot::kChunkBytes < snapshot.data.size(); ++idx) {
        p.deliver(w.a, snapshot.piece(idx));
      }
      ASSERT_TRUE(eventually([&] { return import_reached.load(); }));
      // The tick still pings, and a request is answered.
      w.time->advance(30s);
      bool pinged = false;
      for (auto got = p.conn.recv(5s); got && !pinged; got = pinged ? got : p.conn.recv(5s)) {
        pinged = std::holds_alternative<ClientMsg::Ping>(got->kind);
      }
      EXPECT_TRUE(pinged);
      EXPECT_NE(refresh(w.runtime, w.f->io.get_executor()), "no answer");
      EXPECT_FALSE(import_released);
      if (!shutdown) {
        import_released = true;
        EXPECT_TRUE(eventually([&] { return w.bootstrapped() && state_of(w.runtime) == "online"; }))
            << state_of(w.runtime) << " " << error_of(w.runtime);
        EXPECT_TRUE(w.boot_files().empty());
        return;
      }
      auto task = w.runtime->take_task();
      ASSERT_TRUE(task);
      w.runtime->shutdown->request();
      import_released = true;
      // Within the reset's deadline.
      EXPECT_TRUE(task->wait_until(std::chrono::steady_clock::now() + 10s));
      std::lock_guard lock(w.runtime->db->mutex);
      EXPECT_TRUE(quorvel::testing::snapshot(w.runtime->db->value) == before);
      EXPECT_TRUE(w.boot_files().empty());
    });
    boot::set_step_hook_for_tests(nullptr);
  }
}

// The default SQLite file layer, made to answer SQLITE_FULL to writes into
// the files of one database (its WAL included) once `room` bytes of them
// are written after arm(). Registered as the default for its lifetime.
class DiskFullVfs {
 public:
  DiskFullVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "disk-full-for-tests";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~DiskFullVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  void arm(const std::string& path, int64_t room) {
    std::lock_guard lock(mutex_);
    path_ = path;
    room_ = room;
  }
  void disarm() { arm("", 0); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    DiskFullVfs* owner;
    std::string name;
  };
  static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<DiskFullVfs*>(vfs->pAppData);
    auto* shim = reinterpret_cast<File*>(file);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    shim->owner = self;
    new (&shim->name) std::string(name ? name : "");
    const int rc = self->real_->xOpen(self->real_, name, shim->real, flags, out_flags);
    shim->base.pMethods = shim->real->pMethods ? &methods : nullptr;
    if (!shim->base.pMethods) shim->name.~basic_string();
    return rc;
  }
  static int close(sqlite3_file* f) {
    auto* shim = reinterpret_cast<File*>(f);
    const int rc = shim->real->pMethods->xClose(shim->real);
    shim->name.~basic_string();
    return rc;
  }
  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    auto* shim = reinterpret_cast<File*>(f);
    {
      std::lock_guard lock(shim->owner->mutex_);
      const std::string& armed = shim->owner->path_;
      if (!armed.empty() && shim->name.starts_with(armed)) {
        if (shim->owner->room_ < amount) return SQLITE_FULL;
        shim->owner->room_ -= amount;
      }
    }
    return inner(f)->pMethods->xWrite(inner(f), data, amount, offset);
  }
  static inline const sqlite3_io_methods methods = {
      3,
      close,
      [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), d, n, o); },
      write,
      [](sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); },
      [](sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); },
      [](sqlite3_file* f, int lock) { return inner(f)->pMethods->xLock(inner(f), lock); },
      [](sqlite3_file* f, int lock) { return inner(f)->pMethods->xUnlock(inner(f), lock); },
      [](sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return inner(f)->pMethods->xShmMap(inner(f), page, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) { return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags); },
      [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); },
      [](sqlite3_file* f, int remove) { return inner(f)->pMethods->xShmUnmap(inner(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return inner(f)->pMethods->xFetch(inner(f), o, n, out); },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return inner(f)->pMethods->xUnfetch(inner(f), o, p); },
  };

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::mutex mutex_;
  std::string path_;  // guarded by mutex_
  int64_t room_ = 0;  // guarded by mutex_
};

// A full disk during the import: nothing is imported, the session ends with
// the disk pause, and once there is room again the next attempt imports.
TEST(RunBootScriptedTest, AFullDiskDuringTheImportPausesAndTheNextAttemptImports) {
  DiskFullVfs disk;
  const Transfer snapshot(a_snapshot());
  BootWorld w;
  std::atomic<int> connections{0};
  std::promise<void> paused, imported;
  quorvel::testing::Snapshot before;
  ScriptedServer server([&](ScriptConn& c) {
    Play p{c, w};
    const int attempt = connections++;
    if (!p.auth()) return;
    p.peer(w.a);
    EXPECT_EQ(p.next_request(), w.a);
    p.deliver(w.a, snapshot.offer());
    if (attempt == 0) {
      EXPECT_TRUE(eventually([&] { return w.receiving(snapshot.id); }));
      std::lock_guard lock(w.runtime->db->mutex);
      before = quorvel::testing::snapshot(w.runtime->db->value);
      disk.arm(w.runtime->db_path.string(), 0);
    }
    for (uint32_t idx = 0; static_cast<size_t>(idx) * boot::kChunkBytes < snapshot.data.size(); ++idx) {
      p.deliver(w.a, snapshot.piece(idx));
    }
    if (attempt == 0) {
      EXPECT_TRUE(c.client_gone(10s));
      paused.set_value();
    } else {
      EXPECT_TRUE(eventually([&] { return w.bootstrapped() && state_of(w.runtime) == "online"; }))
          << state_of(w.runtime) << " " << error_of(w.runtime);
      imported.set_value();
      c.client_gone(100ms);
    }
  });
  w.start(server.url(), false);
  ASSERT_EQ(paused.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(error_of(w.runtime).starts_with("初始同步失败:")) << error_of(w.runtime);
  EXPECT_FALSE(w.bootstrapped());
  {
    std::lock_guard lock(w.runtime->db->mutex);
    EXPECT_TRUE(quorvel::testing::snapshot(w.runtime->db->value) == before);
  }
  EXPECT_TRUE(w.boot_files().empty());
  // What waits meanwhile is told why.
  ASSERT_TRUE(eventually([&] { return state_of(w.runtime) == "offline"; })) << state_of(w.runtime);
  EXPECT_EQ(refresh(w.runtime, w.f->io.get_executor()), kDiskPauseText);
  // Not before the pause is over.
  w.time->advance(299s);
  EXPECT_FALSE(server.wait_accepted(2, 300ms));
  disk.disarm();
  // The run loop may take the pause's start only after a step of time.
  for (int step = 0; step < 20 && !server.wait_accepted(2, 1s); ++step) w.time->advance(300s);
  ASSERT_EQ(imported.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(w.boot_files().empty());
}

// A read of the attached snapshot left open just before the commit: the
// commit goes through, but the snapshot's read transaction stays, so the
// detach after it fails ("database boot is locked").
sqlite3_stmt* g_open_read = nullptr;
void keep_snapshot_read_open(std::string_view step, sqlite3* conn) {
  if (step != "import committing") return;
  if (sqlite3_prepare_v2(conn, "SELECT name FROM boot.sqlite_master", -1, &g_open_read, nullptr) != SQLITE_OK) return;
  (void)sqlite3_step(g_open_read);
}

// An import that committed but could not let go of the snapshot leaves the
// connection still attached to it: the runtime ends on its own and asks for
// a restart instead of starting the engine on that connection.
TEST(RunBootScriptedTest, AnImportThatCannotDetachItsSnapshotAsksForARestart) {
  const Transfer snapshot(a_snapshot());
  boot::set_step_hook_for_tests(keep_snapshot_read_open);
  BootWorld w;
  play(w, false, [&](Play& p) {
    p.peer(w.a);
    EXPECT_EQ(p.next_request(), w.a);
    p.deliver(w.a, snapshot.offer());
    for (uint32_t idx = 0; static_cast<size_t>(idx) * boot::kChunkBytes < snapshot.data.size(); ++idx) {
      p.deliver(w.a, snapshot.piece(idx));
    }
    // The session closes as one that ends on purpose, and nobody asks the
    // runtime to stop.
    EXPECT_TRUE(p.conn.client_gone(20s));
    auto task = w.runtime->take_task();
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->wait_until(std::chrono::steady_clock::now() + 20s))
        << state_of(w.runtime) << " " << error_of(w.runtime);
  });
  boot::set_step_hook_for_tests(nullptr);
  ASSERT_NE(g_open_read, nullptr);
  const std::string reason = w.runtime->restart_required().value_or("no restart asked");
  EXPECT_TRUE(reason.starts_with("卸载快照失败(连接仍挂着引导库,须以新连接重开):")) << reason;
  EXPECT_EQ(state_of(w.runtime), "off");
  EXPECT_EQ(error_of(w.runtime), "初始同步已完成,但需要重启同步会话:" + reason);
  // The import itself stands.
  EXPECT_TRUE(w.bootstrapped());
  EXPECT_TRUE(w.boot_files().empty());
  {
    std::lock_guard lock(w.runtime->db->mutex);
    EXPECT_EQ(*quorvel::testing::must(w.runtime->db->value.query_int("SELECT COUNT(*) FROM items")), 5);
    sqlite3_finalize(std::exchange(g_open_read, nullptr));
  }
}

// ----- the serving side

// Ideas with an image of 300 KiB each: a snapshot of a few chunks.
void fill_space(quorvel::testing::TestSpace& space) {
  std::vector<unsigned char> bytes(300 * 1024);
  for (int i = 0; i < 3; ++i) {
    randombytes_buf(bytes.data(), bytes.size());
    const std::string id = quorvel::testing::must(notes::capture(space.conn, space.clock, "idea " + std::to_string(i)));
    quorvel::testing::must(images::attach(space.conn, space.clock, id, bytes, "image/png"));
  }
}

struct Served {
  boot::BootMsg::Offer offer;
  std::vector<boot::BootMsg::Chunk> chunks;
};

// Answers the served stream: `answer(index of the message, resends so far)`
// gives the code for each envelope ("" is an Ack). Returns what was taken
// in, or nothing when the stream stopped before its last chunk.
std::optional<Served> take_stream(Play& p, const std::function<std::string(size_t, int)>& answer) {
  Served got;
  size_t index = 0;
  int resends = 0;
  std::vector<uint8_t> last_blob;
  std::optional<ClientMsg::Send> send = p.next_send(10s);
  while (send) {
    EXPECT_EQ(send->to, p.w.a);
    EXPECT_EQ(send->lane, sync_proto::Lane::Direct);
    resends = send->blob == last_blob ? resends + 1 : 0;
    last_blob = send->blob;
    // Nothing else is sent before this one is answered.
    EXPECT_EQ(p.next_send(50ms), std::nullopt);
    const std::string code = answer(index, resends);
    if (code == "busy") {
      p.conn.send(ServerMsg{ServerMsg::Nack{send->n, code}});
      // The same message comes again after the pause, 1 s doubled each
      // time, or the stream is given up (its file goes). Time moves on
      // until one of them shows, as the runtime may take the answer only
      // after a step of time.
      send.reset();
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (!send && !p.w.boot_files().empty() && std::chrono::steady_clock::now() < limit) {
        p.w.time->advance(std::chrono::seconds(1 << resends));
        send = p.next_send(100ms);
      }
      continue;
    }
    if (!code.empty()) {
      p.conn.send(ServerMsg{ServerMsg::Nack{send->n, code}});
      return std::nullopt;
    }
    p.conn.send(ServerMsg{ServerMsg::Ack{send->n}});
    auto msg = p.open(*send);
    ++index;
    if (auto* offer = std::get_if<boot::BootMsg::Offer>(&msg->body)) got.offer = *offer;
    if (auto* chunk = std::get_if<boot::BootMsg::Chunk>(&msg->body)) {
      got.chunks.push_back(*chunk);
      if (chunk->last) return got;
    }
    send = p.next_send(10s);
  }
  return std::nullopt;
}

TEST(RunBootScriptedTest, BusyAnswersResendTheSameMessageAndTheStreamCompletesWithoutAGap) {
  BootWorld w;
  play(
      w, true,
      [&](Play& p) {
        p.deliver(w.a, boot::BootMsg{boot::BootMsg::Req{}});
        // The Offer once, chunk 1 three times and chunk 2 once are refused.
        auto served = take_stream(p, [&](size_t index, int resends) -> std::string {
          if (index == 1 && resends == 0) {
            // A request while a snapshot is being sent is dropped.
            p.deliver(w.c, boot::BootMsg{boot::BootMsg::Req{}});
          }
          if ((index == 0 && resends < 1) || (index == 2 && resends < 3) || (index == 3 && resends < 1)) return "busy";
          return "";
        });
        ASSERT_TRUE(served);
        Sha256Stream digest;
        int64_t bytes = 0;
        for (size_t i = 0; i < served->chunks.size(); ++i) {
          EXPECT_EQ(served->chunks[i].idx, i);
          EXPECT_EQ(served->chunks[i].transfer, served->offer.transfer);
          digest.update(served->chunks[i].data);
          bytes += static_cast<int64_t>(served->chunks[i].data.size());
        }
        EXPECT_GE(served->chunks.size(), 3u);
        EXPECT_EQ(bytes, served->offer.bytes);
        const auto sha = digest.finish();
        EXPECT_EQ(std::vector<uint8_t>(sha.begin(), sha.end()), served->offer.sha256);
        // Sent whole: the snapshot file is gone, and C got nothing.
        EXPECT_TRUE(eventually([&] { return w.boot_files().empty(); }));
        EXPECT_EQ(p.next_send(300ms), std::nullopt);
        EXPECT_EQ(error_of(w.runtime), "");
      },
      fill_space);
}

TEST(RunBootScriptedTest, AStreamThatCannotGoOnIsDiscarded) {
  const struct {
    const char* what;
    std::string code;
    std::string error;
  } cases[] = {
      {"busy past the 8 s pause", "busy", "引导供流中断:" + std::string(kBootBusyGiveUpText)},
      {"the joining device is gone", "not_online", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    BootWorld w;
    play(
        w, true,
        [&](Play& p) {
          p.deliver(w.a, boot::BootMsg{boot::BootMsg::Req{}});
          // Chunk 0 is refused every time: resent after 1, 2, 4 and 8 s.
          int refused = 0;
          auto served = take_stream(p, [&](size_t index, int) -> std::string {
            if (index < 1) return "";
            ++refused;
            return test.code;
          });
          EXPECT_FALSE(served);
          EXPECT_EQ(refused, test.code == "busy" ? 5 : 1);
          EXPECT_TRUE(eventually([&] { return w.boot_files().empty(); }));
          EXPECT_TRUE(eventually([&] { return error_of(w.runtime) == test.error; })) << error_of(w.runtime);
          // A new request is served again.
          p.deliver(w.a, boot::BootMsg{boot::BootMsg::Req{}});
          EXPECT_TRUE(take_stream(p, [](size_t, int) { return std::string(); }));
        },
        fill_space);
  }
}

}  // namespace
}  // namespace quorvel::sync::transport
