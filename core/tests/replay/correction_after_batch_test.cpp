// The content correction after a renumbering against a person's edit: A and
// B attach an image each to one idea while apart (A's first in HLC order),
// B writes a text that names its image as 图1, and A edits the idea. When B
// receives A's image, B's image becomes 图2 and B, if it is still the last
// writer of the content, corrects its own text. A's edit, made without
// having seen that correction, must not be lost to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock/clock.h"
#include "clock/hlc.h"
#include "images/images.h"
#include "notes/ideas.h"
#include "replay/replay_expect.h"
#include "support/remote_ops.h"
#include "support/three_devices.h"

namespace quorvel::testing {
namespace {

constexpr size_t A = 0;
constexpr size_t B = 1;

const std::string kBText = "B 的稿:见图1";
const std::string kBCorrected = "B 的稿:见图2";
const std::string kAText = "A 看过 B 的稿后的最新版";
const std::vector<unsigned char> kXBytes = {1, 2, 3, 4};
const std::vector<unsigned char> kYBytes = {5, 6, 7, 8};

// The stamp of the device's latest op.
std::string latest_hlc(Device& device) { return ops(device.space.conn).back().hlc; }

std::string content(Device& device, const std::string& item) {
  return cell(device.space.conn, "SELECT content FROM items WHERE id = ?1", item);
}

// B's content ops for the item: its text, and a correction if it made one.
int content_writes_of(Device& device, const std::string& item) {
  int n = 0;
  for (const auto& op : ops(device.space.conn)) {
    if (op.entity == "item" && op.entity_id == item && op.kind == "set_field" &&
        op.payload()["field"] == "content" && op.hlc.substr(23) == device.id) {
      ++n;
    }
  }
  return n;
}

TEST(CorrectionAfterBatch, APersonsEditIsNotLostToTheCorrectionOfAnOlderText) {
  enum class AEdits { AfterSeeingB, BeforeSeeingB };
  struct Case {
    const char* name;
    AEdits when;
    bool image_and_edit_together;  // one batch, or the edit in a later one
    std::string content_after;
    int b_content_writes;  // B's text, and its correction when it made one
  } cases[] = {
      // The edit arrives in the batch of the image: B is not the last writer
      // when the batch ends, so there is nothing of B's to correct.
      {"A's later edit in the image's batch", AEdits::AfterSeeingB, true, kAText, 1},
      // B corrects its text after the image's batch, as the last writer then;
      // the correction takes the place right after everything B knew, and
      // A's edit, made after B's text, sorts after it and wins on both.
      {"A's later edit in a later batch", AEdits::AfterSeeingB, false, kAText, 2},
      // An edit that B's text already beat changes nothing: B still corrects.
      {"A's edit from before B's text in the image's batch", AEdits::BeforeSeeingB, true,
       kBCorrected, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Devices devices(2);
    Device& a = *devices.all[A];
    Device& b = *devices.all[B];
    std::string item = must(notes::capture(a.space.conn, a.space.clock, "A 的想法"));
    ASSERT_TRUE(deliver_ops(devices, A, B, 1));

    must(images::attach(a.space.conn, a.space.clock, item, kXBytes, "image/png"));
    if (c.when == AEdits::BeforeSeeingB) {
      must_ok(notes::edit(a.space.conn, a.space.clock, item, kAText));
    }
    after_millisecond_of(latest_hlc(a));
    must(images::attach(b.space.conn, b.space.clock, item, kYBytes, "image/png"));
    must_ok(notes::edit(b.space.conn, b.space.clock, item, kBText));
    if (c.when == AEdits::AfterSeeingB) {
      ASSERT_TRUE(deliver_ops(devices, B, A, 2));
      after_millisecond_of(latest_hlc(b));
      must_ok(notes::edit(a.space.conn, a.space.clock, item, kAText));
    }
    // B's wall clock reads later than every stamp of A when A's ops arrive.
    after_millisecond_of(latest_hlc(a));

    if (c.image_and_edit_together) {
      ASSERT_TRUE(deliver_ops(devices, A, B, 2));
    } else {
      ASSERT_TRUE(deliver_ops(devices, A, B, 1));
      EXPECT_EQ(content(b, item), kBCorrected) << "B's own text follows its image";
      ASSERT_TRUE(deliver_ops(devices, A, B, 1));
    }
    Rng rng(1);
    ASSERT_TRUE(settle(devices, rng));

    expect_converged(devices);
    expect_images_at_effective_numbers(devices);
    EXPECT_EQ(content(a, item), c.content_after);
    EXPECT_EQ(content(b, item), c.content_after);
    EXPECT_EQ(content_writes_of(b, item), c.b_content_writes);
    EXPECT_EQ(cell(b.space.conn, "SELECT seq FROM item_image WHERE item_id = ?1 AND hex(data) = '05060708'", item), "2");
  }
}

}  // namespace
}  // namespace quorvel::testing
