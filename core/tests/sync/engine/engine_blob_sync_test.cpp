// Image bytes between the engines of three devices of one space, through
// the test harness's sealing router and its blob pump: images attached on
// one device arrive on the others with their bytes, two devices numbering
// images of one item apart end with the same numbers, images deleted while
// they are pulled leave nothing behind, a corrupt source or a lost LAN link
// only delays an image, and a device that fetches no bytes still serves
// them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "images/images.h"
#include "notes/ideas.h"
#include "support/engine_harness.h"
#include "support/three_devices.h"
#include "sync/engine/blob_types.h"
#include "sync/engine/missing_blobs.h"

namespace quorvel::testing {
namespace {

namespace engine = sync::engine;
using engine::kBlobChunkBytes;

constexpr size_t A = 0, B = 1, C = 2;

std::vector<uint8_t> bytes_of(int64_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Three devices in a harness, every relay session up. The test changes a
// device's space through the notebook's operations and the harness hears of
// it at once.
struct Trio {
  explicit Trio(HarnessOptions options = {}, std::array<bool, 3> blobs_off = {})
      : devices(3), h(options) {
    for (size_t d = 0; d < 3; ++d) {
      Device& dev = *devices.all[d];
      h.add(std::string(1, dev.name), dev.space.conn, dev.space.clock, blobs_off[d]);
    }
    for (size_t d = 0; d < 3; ++d) h.relay_up(d);
  }

  db::Connection& conn(size_t d) { return devices.all[d]->space.conn; }
  clock::Clock& clock(size_t d) { return devices.all[d]->space.clock; }
  const std::string& id(size_t d) { return h.node(d).id; }
  engine::Engine& engine(size_t d) { return *h.node(d).engine; }

  std::string capture(size_t d, const std::string& text) {
    std::string item = must(notes::capture(conn(d), clock(d), text));
    h.local_ops_committed(d);
    return item;
  }
  images::AttachedImage attach(size_t d, const std::string& item,
                               const std::vector<uint8_t>& bytes) {
    auto image = must(images::attach(conn(d), clock(d), item, bytes, "image/png"));
    h.local_ops_committed(d);
    return image;
  }
  void remove_image(size_t d, const std::string& image) {
    must_ok(images::remove(conn(d), clock(d), image));
    h.local_ops_committed(d);
  }
  void delete_item(size_t d, const std::string& item) {
    must_ok(notes::delete_inbox(conn(d), clock(d), item));
    h.local_ops_committed(d);
  }

  std::optional<std::vector<uint8_t>> bytes(size_t d, const std::string& image) {
    auto stmt = must(conn(d).prepare("SELECT data FROM item_image WHERE id = ?1"));
    must_ok(stmt.bind(1, image));
    if (!must(stmt.step())) return std::nullopt;
    return stmt.column_blob(0);
  }
  bool has_row(size_t d, const std::string& table, const std::string& id) {
    return must(conn(d).query_int("SELECT 1 FROM " + table + " WHERE id = ?1", id)).has_value();
  }
  // Every image row, one line each, its bytes by length and digest.
  std::vector<std::string> image_lines(size_t d) {
    auto stmt =
        must(conn(d).prepare("SELECT id, item_id, seq, mime, data FROM item_image ORDER BY id"));
    std::vector<std::string> lines;
    while (must(stmt.step())) {
      std::vector<unsigned char> data = stmt.column_blob(4);
      lines.push_back(fmt::format("{} of {} #{} {} {} bytes {}", stmt.column_text(0),
                                  stmt.column_text(1), stmt.column_int64(2), stmt.column_text(3),
                                  data.size(), sha256_hex(data)));
    }
    return lines;
  }
  const engine::Pull* pull(size_t d, const std::string& image) {
    auto found = engine(d).pulls.find(image);
    return found == engine(d).pulls.end() ? nullptr : &found->second;
  }
  // Ticks until `done` holds, at most `max_ticks` times.
  bool tick_until(const std::function<bool()>& done, int max_ticks = 40) {
    for (int i = 0; i < max_ticks && h.ok(); ++i) {
      if (done()) return true;
      h.tick();
    }
    return h.ok() && done();
  }
  // Every device holds the same image rows; none lacks the bytes of a live
  // image and no engine wants or pulls one.
  void expect_images_everywhere() {
    for (size_t d = 0; d < 3; ++d) {
      EXPECT_EQ(image_lines(d), image_lines(A)) << h.node(d).name << " and A";
      if (!h.node(d).blobs_off) {
        EXPECT_EQ(must(engine::missing_blobs_where(conn(d), std::nullopt)), std::set<std::string>{})
            << h.node(d).name;
      }
      EXPECT_TRUE(engine(d).missing_images.empty()) << h.node(d).name;
      EXPECT_TRUE(engine(d).pulls.empty()) << h.node(d).name;
    }
  }
  std::string report() { return h.failure_text() + "last steps:\n" + h.trace_tail(); }

  Devices devices;
  EngineHarness h;
};

// Holds back chunk 1 of one image sent to one device while `on` is set, so
// that a pull of it stays under way with chunk 0 in.
struct ChunkHold {
  bool on = true;
  std::string image;
  std::string to;
  void install(EngineHarness& h) {
    h.options.hold_chunk = [this](size_t, const engine::BlobServe& job, uint32_t idx) {
      return on && idx == 1 && job.image_id == image && job.peer == to;
    };
  }
};

// ---------------------------------------------------------------- arrival

TEST(EngineBlobSyncTest, ImagesAttachedOnOneDeviceReachTheOthersWithTheirBytes) {
  Trio t;
  const std::string item = t.capture(A, "带图的想法");
  const std::string other_item = t.capture(C, "另一条");
  // Sizes at the chunk edges: one byte, exactly one chunk, a chunk and one
  // byte (the second chunk of 1 byte), and several chunks with a short last.
  const int64_t sizes[] = {1, kBlobChunkBytes, kBlobChunkBytes + 1, 3 * kBlobChunkBytes + 7};
  std::map<std::string, std::vector<uint8_t>> attached;
  int64_t chunks = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<uint8_t> bytes = bytes_of(sizes[i], static_cast<uint32_t>(i));
    auto image = t.attach(A, item, bytes);
    EXPECT_EQ(image.seq, static_cast<int64_t>(i + 1));
    attached[image.id] = std::move(bytes);
    chunks += engine::blob_chunk_count(sizes[i]);
  }
  std::vector<uint8_t> from_c = bytes_of(777, 99);
  attached[t.attach(C, other_item, from_c).id] = from_c;
  chunks += 1;

  // Images that a device holds are pulled one after the other, each as the
  // pull before it ends (all within the tick their ops arrive), not at the
  // spaced-out pace of images that nobody holds.
  auto all_arrived = [&] {
    for (size_t d = 0; d < 3; ++d) {
      for (const auto& entry : attached) {
        if (!t.bytes(d, entry.first)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(t.tick_until(all_arrived, 4)) << t.report();
  ASSERT_TRUE(t.h.settle()) << t.report();
  for (size_t d = 0; d < 3; ++d) {
    for (const auto& [image, bytes] : attached) {
      EXPECT_EQ(t.bytes(d, image), bytes) << "image " << image << " on " << t.h.node(d).name;
    }
    EXPECT_TRUE(t.h.node(d).alarms.empty()) << t.h.node(d).name;
  }
  t.expect_images_everywhere();
  // Each image went to each of the two other devices, chunk by chunk.
  EXPECT_GE(t.h.stats.blob_chunks_delivered, 2 * chunks);
  EXPECT_GE(t.h.stats.blob_jobs_finished, 2 * static_cast<int64_t>(attached.size()));
  EXPECT_EQ(t.h.stats.blob_jobs_changed, 0);
}

// ---------------------------------------------------------------- numbering

// Two devices attach image number 1 to the same item before either heard of
// the other's. Every device ends with both images, numbered by their adds'
// order (the later one moved to 2), each with its own bytes, wherever the
// bytes arrived before or after the add that renumbered them.
TEST(EngineBlobSyncTest, ConcurrentImageNumberOneEndsWithTheSameNumbersAndRowsEverywhere) {
  const struct {
    const char* name;
    bool c_offline;  // C hears of both only after A and B settled them
  } cases[] = {{"all three online", false}, {"C offline until A and B agree", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    const std::string item = t.capture(A, "两张图");
    ASSERT_TRUE(t.tick_until([&] { return t.has_row(B, "items", item); })) << t.report();
    if (c.c_offline) t.h.partition(C);

    const std::vector<uint8_t> a_bytes = bytes_of(kBlobChunkBytes + 1000, 1);
    const std::vector<uint8_t> b_bytes = bytes_of(5000, 2);
    auto on_a = t.attach(A, item, a_bytes);
    auto on_b = t.attach(B, item, b_bytes);
    ASSERT_EQ(on_a.seq, 1);
    ASSERT_EQ(on_b.seq, 1);
    if (c.c_offline) {
      ASSERT_TRUE(t.tick_until([&] {
        return t.bytes(A, on_b.id).has_value() && t.bytes(B, on_a.id).has_value();
      })) << t.report();
    }
    ASSERT_TRUE(t.h.settle()) << t.report();

    // The add with the earlier clock keeps number 1.
    auto hlc = [&](const std::string& image) {
      return must(t.conn(A).query_text(
                      "SELECT hlc FROM oplog WHERE entity = 'image' AND kind = 'image_add' AND "
                      "entity_id = ?1",
                      image))
          .value_or("");
    };
    const bool a_first = hlc(on_a.id) < hlc(on_b.id);
    for (size_t d = 0; d < 3; ++d) {
      SCOPED_TRACE(t.h.node(d).name);
      EXPECT_EQ(t.bytes(d, on_a.id), a_bytes);
      EXPECT_EQ(t.bytes(d, on_b.id), b_bytes);
      auto seq = [&](const std::string& image) {
        return must(t.conn(d).query_int("SELECT seq FROM item_image WHERE id = ?1", image))
            .value_or(-1);
      };
      EXPECT_EQ(seq(on_a.id), a_first ? 1 : 2);
      EXPECT_EQ(seq(on_b.id), a_first ? 2 : 1);
    }
    t.expect_images_everywhere();
    expect_images_at_effective_numbers(t.devices);
    expect_converged(t.devices);
    EXPECT_GT(t.h.node(a_first ? B : A).events["ImagesRenumbered"], 0);
  }
}

// ---------------------------------------------------------------- deletion

// B is pulling an image (chunk 0 in, chunk 1 held back) when the image or
// its item is deleted on one of the devices. Once the network is quiet no
// device holds the image and no engine wants, pulls or avoids a source of
// it.
TEST(EngineBlobSyncTest, AnImageDeletedDuringItsPullLeavesNoRowAndIsWantedNowhere) {
  enum class Where { Serving, Pulling, Third };
  const struct {
    const char* name;
    Where where;
    bool whole_item;  // the item is deleted, not just the image
  } cases[] = {
      {"the image removed on the device serving it", Where::Serving, false},
      {"the image removed on a third device that holds it", Where::Third, false},
      {"its item deleted on the device serving it", Where::Serving, true},
      {"its item deleted on the pulling device", Where::Pulling, true},
      {"its item deleted on a third device", Where::Third, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    const std::string item = t.capture(A, "会被删的图");
    t.h.partition(B);
    const std::string image = t.attach(A, item, bytes_of(3 * kBlobChunkBytes, 7)).id;
    ASSERT_TRUE(t.tick_until([&] { return t.bytes(C, image).has_value(); })) << t.report();

    ChunkHold hold{true, image, t.id(B)};
    hold.install(t.h);
    t.h.heal(B);
    ASSERT_TRUE(t.tick_until([&] {
      const engine::Pull* p = t.pull(B, image);
      return p != nullptr && p->next_idx == 1;
    })) << t.report();
    const size_t serving = t.pull(B, image)->peer == t.id(A) ? A : C;
    const size_t third = serving == A ? C : A;
    const size_t on = c.where == Where::Serving ? serving : c.where == Where::Pulling ? B : third;
    const int64_t changed_before = t.h.stats.blob_jobs_changed;
    if (c.whole_item) {
      t.delete_item(on, item);
    } else {
      t.remove_image(on, image);
    }
    hold.on = false;
    ASSERT_TRUE(t.h.settle()) << t.report();

    for (size_t d = 0; d < 3; ++d) {
      SCOPED_TRACE(t.h.node(d).name);
      EXPECT_FALSE(t.bytes(d, image).has_value());
      EXPECT_FALSE(t.engine(d).missing_images.contains(image));
      EXPECT_FALSE(t.engine(d).pulls.contains(image));
      EXPECT_FALSE(t.engine(d).failed_sources.contains(image));
      EXPECT_FALSE(t.engine(d).want_pace.contains(image));
      EXPECT_EQ(must(engine::missing_blobs_where(t.conn(d), std::nullopt)),
                std::set<std::string>{});
      EXPECT_EQ(must(engine::pending_blob_count(t.conn(d))), 0);
    }
    expect_converged(t.devices);
    // The held chunk of a row deleted on its server was never read.
    if (c.where == Where::Serving) {
      EXPECT_GT(t.h.stats.blob_jobs_changed, changed_before);
    }
  }
}

// ---------------------------------------------------------------- bad sources

// A's chunk of the image to B is damaged on its way (after A read it, before
// it was sealed). B's pull from A fails, A is avoided for that image, and
// the image arrives from C, which holds it too.
TEST(EngineBlobSyncTest, AChunkCorruptedInFlightFailsThePullAndTheImageComesFromAnotherDevice) {
  const struct {
    const char* name;
    int64_t size;
    uint32_t idx;     // the chunk damaged
    bool cut_short;   // one byte less, else one byte flipped
    size_t refusals;  // a digest that does not match is refused, a short chunk just fails
  } cases[] = {
      {"a byte flipped in the only chunk", 1000, 0, false, 1},
      {"a byte flipped in the middle one of three chunks", 2 * kBlobChunkBytes + 5, 1, false, 1},
      {"the last of three chunks cut short", 2 * kBlobChunkBytes + 5, 2, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    options.honest = false;  // B's refusal of A's bytes is expected
    Trio t(options);
    const std::string item = t.capture(A, "坏块");
    t.h.partition(B);
    const std::vector<uint8_t> bytes = bytes_of(c.size, 3);
    const std::string image = t.attach(A, item, bytes).id;
    ASSERT_TRUE(t.tick_until([&] { return t.bytes(C, image).has_value(); })) << t.report();

    t.h.options.tamper_chunk = [&](size_t from, const engine::BlobServe& job, uint32_t idx,
                                   std::vector<uint8_t>& data) {
      if (from != A || job.image_id != image || idx != c.idx) return false;
      if (c.cut_short) {
        data.pop_back();
      } else {
        data[data.size() / 2] ^= 0x5A;
      }
      return true;
    };
    const int64_t c_chunks_before = t.h.node(C).sent["BlobChunk"];
    t.h.heal(B);
    ASSERT_TRUE(t.h.settle()) << t.report();

    EXPECT_EQ(t.bytes(B, image), bytes);
    EXPECT_EQ(t.h.stats.blob_chunks_tampered, 1);
    // The damaged pull was A's; the bytes that arrived were C's.
    EXPECT_EQ(t.h.node(C).sent["BlobChunk"] - c_chunks_before, engine::blob_chunk_count(c.size));
    ASSERT_EQ(t.h.node(B).alarms.size(), c.refusals) << t.report();
    if (c.refusals > 0) {
      EXPECT_EQ(t.h.node(B).alarms[0].rfind("MessageRefused(" + t.id(A) + ", ", 0), 0u)
          << t.h.node(B).alarms[0];
    }
    EXPECT_TRUE(t.h.node(A).alarms.empty());
    EXPECT_TRUE(t.h.node(C).alarms.empty());
    t.expect_images_everywhere();
  }
}

// B pulls over its LAN link to A (LAN before the relay); the link goes away
// with chunk 1 still to come, reported to the engines at once or a tick
// later. The pull is dropped without blame, the image is asked for again,
// and pulled over the relay.
TEST(EngineBlobSyncTest, ALanLinkLostUnderAPullWantsTheImageAgainOverTheRelay) {
  const struct {
    const char* name;
    bool reported_late;
  } cases[] = {{"the loss reported at once", false}, {"the loss reported a tick later", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    t.h.partition(C);  // A is B's only source
    t.h.lan_up(A, B);
    const std::string item = t.capture(A, "局域网");
    ASSERT_TRUE(t.tick_until([&] { return t.has_row(B, "items", item); })) << t.report();

    const std::vector<uint8_t> bytes = bytes_of(2 * kBlobChunkBytes, 5);
    ChunkHold hold{true, "", t.id(B)};
    hold.install(t.h);
    hold.image = t.attach(A, item, bytes).id;
    const std::string& image = hold.image;
    ASSERT_TRUE(t.tick_until([&] {
      const engine::Pull* p = t.pull(B, image);
      return p != nullptr && p->next_idx == 1;
    })) << t.report();
    ASSERT_EQ(t.pull(B, image)->route, engine::Route::Lan);
    const int64_t abandoned_before = t.h.stats.blob_jobs_abandoned;

    t.h.lan_down(A, B, c.reported_late);
    ASSERT_TRUE(t.tick_until([&] {
      const engine::Pull* p = t.pull(B, image);
      return p != nullptr && p->route == engine::Route::Relay && p->next_idx == 1;
    })) << t.report();
    // Losing a link is no fault of the source: neither A nor its LAN leg
    // is avoided.
    EXPECT_FALSE(t.engine(B).failed_sources.contains(image));
    // The job on the lost link ended with it.
    EXPECT_GT(t.h.stats.blob_jobs_abandoned, abandoned_before);

    hold.on = false;
    ASSERT_TRUE(t.h.settle()) << t.report();
    EXPECT_EQ(t.bytes(B, image), bytes);
    t.expect_images_everywhere();
  }
}

// ---------------------------------------------------------------- blobs off

// C's engine fetches no image bytes: it never asks for the images it lacks,
// even after a restart, but it answers the others' wants and pulls, so an
// image attached on C reaches A and B from C.
TEST(EngineBlobSyncTest, ADeviceWithBlobsOffStillServesImagesAndWantsNone) {
  Trio t({}, {false, false, true});
  const std::string item = t.capture(A, "只收不取");
  const std::vector<uint8_t> from_a = bytes_of(kBlobChunkBytes + 3, 11);
  const std::string a_image = t.attach(A, item, from_a).id;
  ASSERT_TRUE(t.h.settle()) << t.report();
  t.h.rebuild(C);
  ASSERT_TRUE(t.h.settle()) << t.report();

  EXPECT_EQ(t.bytes(B, a_image), from_a);
  EXPECT_FALSE(t.bytes(C, a_image).has_value());
  EXPECT_EQ(must(engine::missing_blobs_where(t.conn(C), std::nullopt)),
            std::set<std::string>{a_image});
  EXPECT_TRUE(t.engine(C).missing_images.empty());
  EXPECT_EQ(t.h.node(C).sent["BlobWant"], 0);
  EXPECT_EQ(t.h.node(C).sent["BlobPull"], 0);

  // A only knows of C's image from C: B is cut off until A has it.
  t.h.partition(B);
  const std::string c_item = t.capture(C, "C 的图");
  const std::vector<uint8_t> from_c = bytes_of(2 * kBlobChunkBytes + 9, 12);
  const std::string c_image = t.attach(C, c_item, from_c).id;
  ASSERT_TRUE(t.tick_until([&] { return t.bytes(A, c_image).has_value(); })) << t.report();
  ASSERT_TRUE(t.h.settle()) << t.report();

  EXPECT_EQ(t.bytes(A, c_image), from_c);
  EXPECT_EQ(t.bytes(B, c_image), from_c);
  EXPECT_GT(t.h.node(C).sent["BlobHave"], 0);
  EXPECT_GE(t.h.node(C).sent["BlobChunk"],
            engine::blob_chunk_count(static_cast<int64_t>(from_c.size())));
  EXPECT_TRUE(t.engine(C).missing_images.empty());
  EXPECT_TRUE(t.engine(C).pulls.empty());
  for (size_t d = 0; d < 3; ++d) {
    EXPECT_TRUE(t.h.node(d).alarms.empty()) << t.h.node(d).name;
  }
  for (size_t d : {A, B}) {
    EXPECT_EQ(must(engine::missing_blobs_where(t.conn(d), std::nullopt)), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace quorvel::testing
