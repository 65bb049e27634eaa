// The records of moving one item (an idea or a task) from the space it lives
// in to another space: what the export reads out of the source, the
// fingerprint that tells whether the source item changed before it is
// deleted, and the export's possible outcomes.
//
// Plain values with no state or lock of their own; a package is owned by the
// one caller that runs the three steps of a move and is never stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::move_item {

// A topic linked to the item, as the source space names it.
struct TopicRef {
  std::string id;
  std::string title;

  friend bool operator==(const TopicRef&, const TopicRef&) = default;
};

// One image of the item with its bytes. `seq` is the N of "图N" in the
// content: the target keeps it unchanged.
struct ImagePack {
  int64_t seq = 0;
  std::string mime;
  std::vector<unsigned char> data;
};

// One comment: its text and its 24-character creation time. Its author
// (born device) is not carried: it means nothing in another space.
struct CommentPack {
  std::string content;
  std::string created_at;
};

// An image as the fingerprint sees it: no bytes, only their size and digest.
struct ImageDigest {
  std::string id;
  int64_t seq = 0;
  std::string mime;
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits

  friend bool operator==(const ImageDigest&, const ImageDigest&) = default;
};

// A comment as the fingerprint sees it: the size and digest of its UTF-8 bytes.
struct CommentDigest {
  std::string id;
  std::string created_at;
  int64_t size = 0;
  std::string sha256;

  friend bool operator==(const CommentDigest&, const CommentDigest&) = default;
};

// Everything about the source item that must be unchanged before the move may
// delete it. Position, updated_at, the born fields, revisions and thumbnails
// are left out: dragging a card within its column does not count as a change.
// The members are declared in the order equality compares them, so the
// defaulted comparison stops at the first difference.
struct Fingerprint {
  std::string content;
  std::string stage;
  std::string kind;  // of the stage's board column
  std::optional<std::string> due_on;
  std::optional<int64_t> priority;
  std::string created_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> sealed_at;
  std::optional<std::string> done_at;
  std::vector<TopicRef> topics;          // ascending topic id
  std::vector<ImageDigest> images;       // ascending seq
  std::optional<int64_t> image_counter;  // absent: the item never had a number handed out
  std::vector<CommentDigest> comments;   // ascending comment id

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Everything that moves for one item, read in one transaction on the source.
// Not carried: archived_at and sealed_at (such items never move), position,
// updated_at and the born fields, which the target sets for itself.
struct MovePackage {
  std::string item_id;  // in the source space
  std::string content;
  std::string stage;  // the source column
  std::string kind;   // that column's kind: "idea" or "task"
  std::string target_stage;
  std::string created_at;
  std::optional<std::string> due_on;
  std::optional<int64_t> priority;
  std::optional<std::string> done_at;
  std::vector<TopicRef> topics;       // ascending topic id
  std::vector<ImagePack> images;      // ascending seq
  std::vector<CommentPack> comments;  // ascending comment id in the source
  Fingerprint fingerprint;
};

// Some of the item's images have been announced but their bytes have not
// arrived on this device yet (count >= 1).
struct ImagesPending {
  int64_t count = 0;

  friend bool operator==(const ImagesPending&, const ImagesPending&) = default;
};

// Image numbers that the content refers to and no image of the item has:
// ascending, without repeats, never empty.
struct DanglingRefs {
  std::vector<int64_t> seqs;

  friend bool operator==(const DanglingRefs&, const DanglingRefs&) = default;
};

// The package is boxed: it can hold many megabytes of image bytes.
using ExportOutcome = std::variant<std::unique_ptr<MovePackage>, ImagesPending, DanglingRefs>;

}  // namespace quorvel::move_item
