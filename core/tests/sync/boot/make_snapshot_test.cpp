// make_snapshot and the strip: what a snapshot holds and what it must never
// hold, where its bytes go while it is made, and that the space's writer
// is never kept waiting by it.
#include "sync/boot/make_snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "bulk_ideas.h"
#include "base/sha256.h"
#include "db/private_temp_dir.h"
#include "notes/ideas.h"
#include "spaces/data_dir.h"
#include "sync/boot/battery.h"
#include "sync/boot/boot_test_hooks.h"
#include "sync/boot/strip_derived.h"
#include "sync/transport/common/config.h"
#include "support/create_watch.h"
#include "support/test_keys.h"
#include "sync/boot/audit_space.h"
#include "sync/boot/snapshot_fixture.h"

namespace quorvel::sync::boot {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::must_ok;

using quorvel::testing::CreateWatch;

// Makes snapshots of small spaces and examines the file in two ways: as raw bytes, because SQL
// cannot see what lingers in free pages, and as a database whose rows are compared with the live
// space. One test writes to the space in the middle of the copy; it does so through the step hook
// and Served::current, which must both be set before make_snapshot and cleared after it. The
// others cover refusals, file names, temporary files and the strip called on its own.
Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An empty needle counts as found in any non-empty haystack, so a check for absence needs real
// bytes.
bool contains(const Bytes& haystack, std::span<const unsigned char> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A stored thumbnail row (the thumbnailer wants real JPEG bytes).
void put_thumb(db::Connection& conn, const Bytes& data) {
  // value() needs an image in the space, so build_notebook_space has to come first.
  const std::string image_id = must(conn.query_text("SELECT id FROM item_image LIMIT 1")).value();
  db::Statement stmt = must(conn.prepare(
      "INSERT INTO item_image_thumb (image_id, spec, data, created_at) "
      "VALUES (?1, '144sq-jpeg80', ?2, '2024-01-01T00:00:00Z')"));
  must_ok(stmt.bind(1, image_id));
  // `data` outlives the statement, so the bound pointer stays valid until run() has finished.
  must_ok(stmt.bind_blob(2, data.data(), data.size()));
  must_ok(stmt.run());
}

TEST(MakeSnapshot, CopiesEveryTableButThumbnailsAndKeysIntoAPrivateFile) {
  Served served;
  testing::NotebookIds ids = testing::build_notebook_space(served.space);
  const auto k_acc = testing::key_of(0x41);
  const auto device_key = testing::key_of(0x61);
  const auto pending_key = testing::key_of(0x81);
  must_ok(transport::save_config(served.space.conn, "01HZZZZZZZZZZZZZZZZZZZZZZQ", k_acc, device_key,
                                 "wss://relay.example", true));
  // This key is stored as hex text, which is why the file is searched below for both forms of each
  // key.
  must(served.space.conn.execute("INSERT INTO sync_meta (key, value) VALUES ('pending_device_key', ?1)",
                                 hex_lower(pending_key)));
  const Bytes thumb(600, 0x5A);
  put_thumb(served.space.conn, thumb);
  // Taken after all the setup, so it serves both as the state the live space must keep and as the
  // base for the expected copy.
  const testing::Snapshot live_before = testing::snapshot(served.space.conn);

  // With a mask of 0, SQLite's usual 0644 would stay as it is, so 0600 has to be set on purpose.
  // The mask belongs to the whole process and is put back before the first assertion that could
  // return.
  const mode_t old_umask = ::umask(0);  // the file's bits must not depend on it
  auto made = make_snapshot(served.space.path, served.boot);
  ::umask(old_umask);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(testing::snapshot(served.space.conn), live_before) << "the live space keeps its rows";

  struct stat st {};
  ASSERT_EQ(::stat(made->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(made->path.parent_path(), served.boot);
  EXPECT_TRUE(made->path.filename().string().starts_with("boot-snapshot-"));
  const Bytes bytes = file_bytes(made->path);
  EXPECT_EQ(made->bytes, static_cast<int64_t>(bytes.size()));
  Sha256Stream digest;
  // Recomputed from the bytes on disk, so a digest or size taken before the strip had finished
  // would not match.
  digest.update(bytes);
  EXPECT_EQ(made->sha256, digest.finish());
  // Guards the two reads below; a SQLite header is 100 bytes long.
  ASSERT_GE(bytes.size(), 100u);
  // Bytes 18 and 19 are the header's write and read format versions: 1 means a rollback journal, 2
  // would mean WAL.
  EXPECT_EQ(bytes[18], 1) << "the copy stays in rollback-journal mode";
  EXPECT_EQ(bytes[19], 1);
  for (auto key : {std::span<const unsigned char>(k_acc), std::span<const unsigned char>(device_key),
                   std::span<const unsigned char>(pending_key)}) {
    EXPECT_FALSE(contains(bytes, key)) << "a key's bytes are in the file, free pages included";
    const std::string as_hex = hex_lower(key);
    EXPECT_FALSE(contains(bytes, std::span<const unsigned char>(
                                     reinterpret_cast<const unsigned char*>(as_hex.data()), as_hex.size())));
  }
  EXPECT_FALSE(contains(bytes, thumb));

  db::Connection copy = must(db::Connection::open(made->path.string(), SQLITE_OPEN_READONLY));
  testing::Snapshot copied = testing::snapshot(copy);
  // The table stays though its rows go. Dropping it would change the schema, and an import refuses
  // a snapshot whose schema differs.
  EXPECT_TRUE(copied.contains("item_image_thumb"));
  EXPECT_TRUE(copied["item_image_thumb"].empty());
  testing::Snapshot expected = live_before;
  expected["item_image_thumb"].clear();
  // "pending_device_key" contains "device_key", so two searches cover all three keys. The row of
  // device_id matches neither and must survive, since an import needs it.
  std::erase_if(expected["sync_meta"], [](const std::string& row) {
    return row.find("k_acc") != std::string::npos || row.find("device_key") != std::string::npos;
  });
  EXPECT_EQ(copied, expected);
  EXPECT_TRUE(must(copy.query_text("SELECT value FROM sync_meta WHERE key = 'device_id'")));
  // Checked after the copy has been opened and read, when a file in WAL mode could have gained
  // one.
  EXPECT_FALSE(fs::exists(made->path.string() + "-wal"));
  (void)ids;
}

TEST(MakeSnapshot, RefusalsLeaveNoFile) {
  struct Case {
    std::string name;
    // Directory and message are functions because both depend on the Served made for the case; the
    // message is worked out after the call.
    std::function<void(Served&)> prepare;
    std::function<fs::path(Served&)> dir;
    std::function<std::string(Served&)> expected;
  };
  const std::vector<Case> cases = {
      {"a space failing the strict battery",
       [](Served& s) {
         testing::NotebookIds ids = testing::build_notebook_space(s.space);
         testing::write_as_replay(s.space.conn, [&] {
           // Setting the counter back to 0 makes the strict battery fail on a space that is
           // otherwise whole.
           must(s.space.conn.execute("UPDATE item_image_counter SET last_seq = 0 WHERE item_id = ?1", ids.idea));
         });
       },
       [](Served& s) { return s.boot; },
       [](Served& s) {
         // Built from the battery's own sentence on the same space, so a rewording there does not
         // break this case.
         return fmt::format(
             "本空间尚未通过纪元认证,不能作为引导源(严格审计:{})——先在锚点执行压实/认证",
             strict_battery(s.space.conn).error().message);
       }},
      {"a snapshot directory that is not UTF-8", [](Served&) {},
       [](Served& s) { return s.boot / "\xff\xfe"; },
       [](Served&) { return std::string("快照目录路径不是合法 UTF-8"); }},
      {"a missing snapshot directory", [](Served&) {}, [](Served& s) { return s.boot / "gone"; },
       [](Served&) { return std::string("VACUUM INTO 快照失败:"); }},
  };
  for (const Case& c : cases) {
    Served served;
    c.prepare(served);
    // The directory has to exist, or its absence could be the reason for the refusal. The test
    // looks for "UTF-8" in the case's name, so renaming the case would skip this step.
    if (c.name.find("UTF-8") != std::string::npos) fs::create_directory(c.dir(served));
    auto made = make_snapshot(served.space.path, c.dir(served));
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_TRUE(made.error().message.starts_with(c.expected(served))) << c.name << ": " << made.error().message;
    std::vector<fs::path> left;
    // Recursive, because the directory with the odd name lies inside served.boot.
    for (const auto& entry : fs::recursive_directory_iterator(served.boot)) {
      if (entry.is_regular_file()) left.push_back(entry.path());
    }
    EXPECT_TRUE(left.empty()) << c.name << ": " << (left.empty() ? "" : left[0].string());
  }
}

// The space does not change between the two calls, so names taken from its path or content alone
// would collide.
TEST(MakeSnapshot, TwoSnapshotsHaveTwoNames) {
  Served served;
  auto first = must(make_snapshot(served.space.path, served.boot));
  auto second = must(make_snapshot(served.space.path, served.boot));
  EXPECT_NE(first.path, second.path);
}

// The writer of the space goes on while the copy is read; the copy holds
// the state at its start.
void write_during_copy(std::string_view step, sqlite3* source) {
  if (step != "snapshot copying") return;
  // An interval of 1 calls the handler about once per virtual machine instruction, which makes the
  // count below a measure of progress through the copy.
  sqlite3_progress_handler(
      source, 1,
      [](void*) -> int {
        // Well inside the copy: its read transaction began long before.
        static int calls = 0;
        // `calls` is never reset, so the write happens once per process, at call 2000. Returning 0
        // lets the copy go on; any other value would interrupt it.
        if (++calls != 2000 || Served::current == nullptr) return 0;
        // This runs on the copy's own thread while the copy is paused. If the copy held a lock
        // that the writer needs, the wait could not end well, and capture would fail.
        auto written =
            notes::capture(Served::current->space.conn, Served::current->space.clock, "写在拷贝中");
        // Not an ASSERT, which returns without a value and so cannot be used in a handler that
        // returns int.
        if (!written.ok()) ADD_FAILURE() << written.error().message;
        Served::current->written_meanwhile = written.ok();
        return 0;
      },
      nullptr);
}

TEST(MakeSnapshot, TheSpaceWriterIsNotKeptWaitingByTheCopy) {
  Served served;
  testing::build_notebook_space(served.space);
  Served::current = &served;
  set_step_hook_for_tests(write_during_copy);
  auto made = make_snapshot(served.space.path, served.boot);
  set_step_hook_for_tests(nullptr);
  // `served` is a local, so the pointer is cleared before an assertion can leave the test.
  Served::current = nullptr;
  ASSERT_TRUE(made.ok()) << made.error().message;
  // Shows that the handler got as far as its write. Without this, a copy too short to reach call
  // 2000 would pass the count of 0 below.
  EXPECT_TRUE(served.written_meanwhile);
  db::Connection copy = must(db::Connection::open(made->path.string(), SQLITE_OPEN_READONLY));
  EXPECT_EQ(must(copy.query_int("SELECT COUNT(*) FROM items WHERE content = '写在拷贝中'")), 0);
  EXPECT_EQ(must(served.space.conn.query_int("SELECT COUNT(*) FROM items WHERE content = '写在拷贝中'")), 1);
}

TEST(MakeSnapshot, SqliteTemporaryFilesStayInThePrivateDirectory) {
  Served served;
  // Large enough that a step rebuilding the copy would spill it out of the
  // page cache into a temporary file. None does since the strip no longer
  // rebuilds it; whatever one spilled would have to land in the private
  // directory, never in the system's.
  bench_support::fill_bulk_ideas(served.space.conn, {.items = 5'000, .ops_per_item = 1, .certify = false});
  const char* stand_in = std::getenv("SQLITE_TMPDIR");
  ASSERT_NE(stand_in, nullptr) << "the test main sets it";
  // Has to be watching before the call: on Unix SQLite unlinks its temporary files as soon as they
  // are open, so a listing afterwards would find nothing.
  CreateWatch system_tmp{fs::path(stand_in)};
  must(make_snapshot(served.space.path, served.boot));
  EXPECT_EQ(system_tmp.created(), std::vector<std::string>{});
}

// The strip overwrites instead of rebuilding: no byte of a thumbnail stays
// in the file, neither in a page that keeps other rows nor in the overflow
// pages a large one frees.
TEST(StripDerived, NoByteOfAThumbnailStaysInTheFileWhateverItsSize) {
  // 300 bytes can share a page with other rows; 131'072 is twice the largest page SQLite allows,
  // so it needs overflow pages whatever the page size.
  for (std::size_t size : {std::size_t{300}, std::size_t{131'072}}) {
    SCOPED_TRACE(size);
    Served served;
    testing::build_notebook_space(served.space);
    // Random bytes, so a 64-byte piece cannot turn up by chance as it might with a constant fill.
    // The seed is the size, which makes a failure repeatable.
    std::mt19937 random(static_cast<unsigned>(size));
    Bytes thumb(size);
    for (unsigned char& byte : thumb) byte = static_cast<unsigned char>(random());
    put_thumb(served.space.conn, thumb);
    const fs::path copy = served.boot / "copy.sqlite3";
    // VACUUM INTO writes a file without free pages, so any thumbnail bytes found later were left
    // by the strip.
    must(served.space.conn.execute("VACUUM INTO ?1", copy.string()));
    must_ok(strip_derived_from_snapshot(copy));
    const Bytes bytes = file_bytes(copy);
    // Samples 64 bytes at every 1000th: one window for 300 bytes, and 132 for 131'072, the last at
    // 131'000.
    for (std::size_t at = 0; at + 64 <= size; at += 1000) {
      EXPECT_FALSE(contains(bytes, std::span<const unsigned char>(thumb).subspan(at, 64))) << "at " << at;
    }
    db::Connection conn = must(db::Connection::open(copy.string(), SQLITE_OPEN_READONLY));
    // Overwriting content in place must still leave a well-formed database.
    EXPECT_EQ(must(conn.query_text("PRAGMA integrity_check")), "ok");
  }
}

TEST(StripDerived, WorksOnItsOwnAndRefusesAMissingFile) {
  Served served;
  testing::build_notebook_space(served.space);
  put_thumb(served.space.conn, Bytes(300, 0x33));
  const fs::path copy = served.boot / "copy.sqlite3";
  must(served.space.conn.execute("VACUUM INTO ?1", copy.string()));
  must_ok(strip_derived_from_snapshot(copy));
  db::Connection conn = must(db::Connection::open(copy.string(), SQLITE_OPEN_READONLY));
  EXPECT_EQ(must(conn.query_int("SELECT COUNT(*) FROM item_image_thumb")), 0);
  EXPECT_FALSE(contains(file_bytes(copy), Bytes(300, 0x33)));

  auto missing = strip_derived_from_snapshot(served.boot / "missing.sqlite3");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("打开快照剥派生数据失败:"));
  // The strip must not create what it cannot find; an open that creates could leave a new file
  // under this name.
  EXPECT_FALSE(fs::exists(served.boot / "missing.sqlite3"));
}

}  // namespace
}  // namespace quorvel::sync::boot
