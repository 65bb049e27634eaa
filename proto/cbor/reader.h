// Reader: a strict pull decoder over bytes it does not own and never copies
// as a whole. The caller asks for the item it expects next (an integer, a
// text, a map …) and gets it or a DecodeFailure; after a failure the reader's
// position is unspecified and it must not be used again.
//
// Rules every read obeys: reserved heads are refused; definite and
// indefinite lengths are taken, and the chunks of an indefinite string must
// be definite strings of its own major type; texts must be UTF-8; the simple
// values are false, true, null and undefined only; floats come as half,
// single or double; a break may stand only where an indefinite container
// ends; at most `max_depth` containers (and, by option, tags) are open at
// once. A declared length is never trusted: strings are checked against the
// bytes left before anything is copied, and reserve_hint() bounds what a
// caller reserves for a declared count.
//
// Not thread-safe: one reader belongs to one caller. The input must outlive
// the reader and every view it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/decoded.h"
#include "cbor/head.h"

namespace quorvel::cbor {

inline constexpr size_t kMaxDepth = 256;
inline constexpr size_t kMaxKeyBytes = 4096;
inline constexpr size_t kMaxReserveBytes = size_t{1} << 20;  // 1 MiB

struct ReaderOptions {
  // Whether a tag counts as one nesting level while its item is read. The
  // peer-message reader counts containers only; the server-message reader
  // counts tags as well.
  bool tags_count_as_level = false;
  // Containers (and counted tags) open at once; one more is refused.
  size_t max_depth = kMaxDepth;
};

// What a read does with tags in front of the item it expects.
enum class Tags { Skip, Refuse };

// The kind of the next item, as peek() sees it.
enum class ItemType {
  Unsigned,
  Negative,
  Bytes,
  Text,
  Array,
  Map,
  Tag,
  False,
  True,
  Null,
  Undefined,
  Float,
  Break,
};

// A value of major type 0 or 1 (or a big-number tag that fits 64 bits):
// value = negative ? -1 - magnitude : magnitude, so -2^64 .. 2^64-1.
struct Integer {
  bool negative = false;
  uint64_t magnitude = 0;
};

enum class SimpleValue { False, True, Null, Undefined };

// The head of an opened array or map: its count (of elements, or of
// key/value pairs), or nullopt for an indefinite length.
struct Container {
  std::optional<uint64_t> count;
  bool indefinite() const { return !count.has_value(); }
};

struct IntegerOptions {
  Tags tags = Tags::Skip;
  // Take tag 2 (unsigned) and tag 3 (negative) big numbers whose byte
  // string, leading zero bytes dropped, fits 64 bits. Without it they are
  // tags like any other.
  bool big_numbers = false;
};

// Which strings a key may be. Keys are definite-length strings of at most
// kMaxKeyBytes bytes in every case.
enum class KeyKinds { TextOnly, TextOrBytes };

// A key as it stands in the input (a view, no copy).
struct Key {
  std::string_view bytes;
  bool is_text = true;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input, ReaderOptions options = {});

  // Offset of the next unread byte.
  size_t position() const { return pos_; }
  size_t remaining() const { return input_.size() - pos_; }
  bool at_end() const { return pos_ == input_.size(); }
  // Levels open now (containers, plus tags when they count).
  size_t depth() const { return depth_; }
  const ReaderOptions& options() const { return options_; }

  // The kind of the next item without consuming it (a tag is reported as
  // Tag). Refuses what no read would accept: reserved heads, other simple
  // values, truncated heads, the end of input.
  Decoded<ItemType> peek() const;

  // Consumes the tags in front of the next item, if any; with
  // tags_count_as_level they count as levels until that item is read.
  // Returns the last (innermost) tag number, or nullopt when there was none.
  Decoded<std::optional<uint64_t>> skip_tags();

  // Scalars. Each consumes one item.
  Decoded<Integer> read_integer(IntegerOptions options = {});
  // An integer in range; anything else (a float, a value out of range) is
  // refused.
  Decoded<int64_t> read_int64(IntegerOptions options = {});
  Decoded<uint64_t> read_uint64(IntegerOptions options = {});
  // A half, single or double float, widened to double (NaN and infinities
  // included; callers that refuse them check). Integers are refused.
  Decoded<double> read_float(Tags tags = Tags::Skip);
  Decoded<SimpleValue> read_simple(Tags tags = Tags::Skip);
  // Exactly false or true.
  Decoded<bool> read_bool(Tags tags = Tags::Skip);

  // A text string of definite or indefinite length (chunks joined), checked
  // as UTF-8, copied out.
  Decoded<std::string> read_text(Tags tags = Tags::Skip);
  // A byte string of definite or indefinite length (chunks joined).
  Decoded<std::vector<uint8_t>> read_bytes(Tags tags = Tags::Skip);
  // A definite-length text string as a view into the input (UTF-8 checked);
  // an indefinite one is refused.
  Decoded<std::string_view> read_text_view(Tags tags = Tags::Skip);
  // A map key: a definite-length string of at most `max_bytes` bytes; a text
  // key is checked as UTF-8. Anything else is refused.
  Decoded<Key> read_key(KeyKinds kinds = KeyKinds::TextOnly, Tags tags = Tags::Skip,
                        size_t max_bytes = kMaxKeyBytes);

  // Containers. open_* consumes the head and opens one level (refused past
  // max_depth); read the elements (a map: key, value, key, value …), then
  // close(). For an indefinite container at_break() tells whether the break
  // is next; has_next() answers for both kinds.
  Decoded<Container> open_array(Tags tags = Tags::Skip);
  Decoded<Container> open_map(Tags tags = Tags::Skip);
  // True when the innermost open container has items left to read: a
  // definite one has not reached its count (counting both keys and values
  // of a map), an indefinite one has no break next.
  Decoded<bool> has_next() const;
  // True when the next byte is a break and the innermost open container is
  // indefinite. Consumes nothing.
  bool at_break() const;
  // Closes the innermost open container: a definite one must have had all
  // its items read; an indefinite one consumes its break. Refused when
  // items are left or no container is open.
  Checked close();

  // Skips one whole item (tags, nested containers, strings), checking that it
  // is well-formed by every rule above, depth included.
  Checked skip();

  // How many elements a caller may reserve for a container that declares
  // `declared` of them, each at least `min_item_bytes` long on the wire and
  // `element_size` bytes in memory: never more than the input can still
  // hold, nor more than kMaxReserveBytes of memory.
  size_t reserve_hint(uint64_t declared, size_t element_size, size_t min_item_bytes = 1) const;

 private:
  struct Frame {
    // Elements (arrays) or pairs (maps) still to come; nullopt: indefinite.
    std::optional<uint64_t> items_left;
    size_t levels = 1;  // this container plus the tags in front, if counted
    bool is_map = false;
    bool awaiting_value = false;  // a map's key has been read, its value not
  };

  // Before an item: refuses one more item than a definite container holds.
  Checked begin_item();
  // After an item: counts it against the innermost container.
  void end_item();
  // Tags in front of an item by the given policy; the levels they add are
  // held in pending_tag_levels_ until the item is read.
  Checked take_tags(Tags tags);
  // begin_item, the tags, and the depth check of an item that opens nothing.
  Checked begin_scalar(Tags tags);
  // The head of the next item, which must be of major type `expected`.
  Decoded<Head> next_head(Major expected, const char* what);
  Decoded<Container> open(Major major, Tags tags);
  // A whole string of `major` (chunks joined when `out` is given, else only
  // checked); texts are checked as UTF-8 chunk by chunk.
  // Appends the string's bytes to `out` (a std::string or a byte vector),
  // or only steps over them when `out` is null.
  template <class Out>
  Checked take_string(Major major, Out* out);
  // One item's head and scalar body, or the opening of its container.
  Checked skip_head_item();

  std::span<const uint8_t> input_;
  ReaderOptions options_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t pending_tag_levels_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace quorvel::cbor
