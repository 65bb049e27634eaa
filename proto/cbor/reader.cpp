/*
 * Pulls CBOR items one at a time from a byte span, checking structure as it goes. A read first
 * checks that the open container has room, then deals with tags, decodes the item, clears the
 * pending tag levels and reports the finished item to the container. Open containers sit on a
 * stack of frames, and depth_ is the sum of their levels. Callers open a container, loop on
 * has_next, and close it, which counts the container as one item of its parent. A failed read does
 * not roll back position or pending levels.
 */
#include "cbor/reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "text/unicode.h"

namespace quorvel::cbor {
namespace {

// Major type 7 with additional information 31: 7 << 5 is 0xE0, and 0xE0 | 0x1F is 0xFF.
constexpr uint8_t kBreakByte = 0xFF;

const char* major_name(Major major) {
  switch (major) {
    case Major::Unsigned:
      return "an unsigned integer";
    case Major::Negative:
      return "a negative integer";
    case Major::Bytes:
      return "a byte string";
    case Major::Text:
      return "a text string";
    case Major::Array:
      return "an array";
    case Major::Map:
      return "a map";
    case Major::Tag:
      return "a tag";
    case Major::Simple:
      return "a simple value or float";
  }
  return "an item";
}

std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Widens a 16-bit float by hand. A normal number gets its implicit leading bit as 1024, and 25 is
// the exponent bias 15 plus the 10 mantissa bits: 0x3C00 has exponent 15 and mantissa 0, so 1024 *
// 2^-10 = 1.0. Exponent 0 has no implicit bit, so 0x0001 is 2^-24. The sign is applied last, which
// keeps 0x8000 as -0.0.
double half_to_double(uint16_t half) {
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  double value;
  if (exponent == 0) {
    value = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::quiet_NaN();
  } else {
    value = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (half & 0x8000) ? -value : value;
}

}  // namespace

Reader::Reader(std::span<const uint8_t> input, ReaderOptions options)
    : input_(input), options_(options) {}

// Works on a copy of the position, so the item stays unread. A tag is reported as Tag, not as the
// item it wraps, and neither container counts nor depth are checked here.
Decoded<ItemType> Reader::peek() const {
  size_t pos = pos_;
  CBOR_ASSIGN(Head head, read_head(input_, pos));
  switch (head.major) {
    case Major::Unsigned:
      return ItemType::Unsigned;
    case Major::Negative:
      return ItemType::Negative;
    case Major::Bytes:
      return ItemType::Bytes;
    case Major::Text:
      return ItemType::Text;
    case Major::Array:
      return ItemType::Array;
    case Major::Map:
      return ItemType::Map;
    case Major::Tag:
      return ItemType::Tag;
    case Major::Simple:
      break;
  }
  switch (head.info) {
    case kFalse:
      return ItemType::False;
    case kTrue:
      return ItemType::True;
    case kNull:
      return ItemType::Null;
    case kUndefined:
      return ItemType::Undefined;
    case kHalf:
    case kSingle:
    case kDouble:
      return ItemType::Float;
    case kIndefinite:
      return ItemType::Break;
    default:
      return refuse("simple value other than false, true, null or undefined");
  }
}

// Stops a read past the declared count of a definite container. At top level there is no frame and
// so no limit; in an indefinite container the break byte marks the end instead.
Checked Reader::begin_item() {
  if (frames_.empty()) return {};
  const Frame& frame = frames_.back();
  if (frame.items_left && *frame.items_left == 0 && !frame.awaiting_value) {
    return refuse("more items read than the container declares");
  }
  return {};
}

// Records one finished item in the innermost frame. In a map a key only sets awaiting_value, and
// the pair is counted off after its value: a one-pair map still has items_left at 1 after the key
// and reaches 0 after the value. Must run once per item, after it was read successfully.
void Reader::end_item() {
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (frame.is_map && !frame.awaiting_value) {
    frame.awaiting_value = true;
    return;
  }
  frame.awaiting_value = false;
  if (frame.items_left) --*frame.items_left;
}

// Consumes any run of tags before an item. The head is read through a local position, so the first
// head that is not a tag stays in place for the caller. With tags_count_as_level each tag adds a
// pending level, which the read that follows either clears or, for a container, moves into its
// frame.
Checked Reader::take_tags(Tags tags) {
  for (;;) {
    size_t pos = pos_;
    CBOR_ASSIGN(Head head, read_head(input_, pos));
    if (head.major != Major::Tag) return {};
    if (tags == Tags::Refuse) return refuse("a tag where none is allowed");
    pos_ = pos;
    if (options_.tags_count_as_level) {
      ++pending_tag_levels_;
      if (depth_ + pending_tag_levels_ > options_.max_depth) return refuse("nesting too deep");
    }
  }
}

// Returns the number of the innermost tag, the one next to the item, or nothing when there was
// none. The pending levels are left standing on purpose: they belong to the item read next.
Decoded<std::optional<uint64_t>> Reader::skip_tags() {
  std::optional<uint64_t> last;
  for (;;) {
    size_t pos = pos_;
    CBOR_ASSIGN(Head head, read_head(input_, pos));
    if (head.major != Major::Tag) return last;
    pos_ = pos;
    last = head.argument;
    if (options_.tags_count_as_level) {
      ++pending_tag_levels_;
      if (depth_ + pending_tag_levels_ > options_.max_depth) return refuse("nesting too deep");
    }
  }
}

Checked Reader::begin_scalar(Tags tags) {
  CBOR_TRY(begin_item());
  CBOR_TRY(take_tags(tags));
  // Counted tags make a level of their own around the item.
  if (depth_ + pending_tag_levels_ > options_.max_depth) return refuse("nesting too deep");
  return {};
}

// Consumes the head before checking it, so after a mismatch pos_ is already past that head.
Decoded<Head> Reader::next_head(Major expected, const char* what) {
  CBOR_ASSIGN(Head head, read_head(input_, pos_));
  if (head.is_break()) return refuse(std::string("a break where ") + what + " was expected");
  if (head.major != expected) {
    return refuse(std::string(major_name(head.major)) + " where " + what + " was expected");
  }
  return head;
}

// Has its own tag loop instead of using take_tags, because with big_numbers set the tags 2 and 3
// are accepted even when other tags are refused. For a negative result magnitude holds n of -1 -
// n, in the plain and the big form alike.
Decoded<Integer> Reader::read_integer(IntegerOptions options) {
  CBOR_TRY(begin_item());
  bool big = false;
  bool big_negative = false;
  for (;;) {
    size_t pos = pos_;
    CBOR_ASSIGN(Head head, read_head(input_, pos));
    if (head.major != Major::Tag) break;
    const bool big_tag = options.big_numbers && (head.argument == 2 || head.argument == 3);
    if (!big_tag && options.tags == Tags::Refuse) return refuse("a tag where none is allowed");
    pos_ = pos;
    if (options_.tags_count_as_level) ++pending_tag_levels_;
    if (depth_ + pending_tag_levels_ > options_.max_depth) return refuse("nesting too deep");
    if (big_tag) {
      big = true;
      big_negative = head.argument == 3;
      // The content of a big number must follow its tag directly, so the loop ends here and a
      // further tag is refused by take_string.
      break;
    }
  }
  Integer value;
  if (big) {
    std::string digits;
    CBOR_TRY(take_string(Major::Bytes, &digits));
    // Leading zero bytes do not count towards the 8-byte limit. If there is no nonzero byte, npos
    // is clamped to the length and the magnitude stays 0. Tag 3 with bytes 00 01 00 skips one
    // byte, gives magnitude 256 and so means -257.
    const size_t first = std::min(digits.find_first_not_of('\0'), digits.size());
    if (digits.size() - first > 8) return refuse("big number does not fit 64 bits");
    for (size_t i = first; i < digits.size(); ++i) {
      value.magnitude = (value.magnitude << 8) | static_cast<uint8_t>(digits[i]);
    }
    value.negative = big_negative;
  } else {
    CBOR_ASSIGN(Head head, read_head(input_, pos_));
    if (head.major != Major::Unsigned && head.major != Major::Negative) {
      return refuse(head.is_break()
                        ? "a break where an integer was expected"
                        : std::string(major_name(head.major)) + " where an integer was expected");
    }
    value.negative = head.major == Major::Negative;
    value.magnitude = head.argument;
  }
  pending_tag_levels_ = 0;
  end_item();
  return value;
}

Decoded<int64_t> Reader::read_int64(IntegerOptions options) {
  CBOR_ASSIGN(Integer value, read_integer(options));
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // One limit serves both signs: magnitude 2^63 - 1 is the largest positive value and, when
  // negative, stands for -1 - (2^63 - 1) = -2^63.
  if (value.magnitude > kMax) return refuse("integer outside the signed 64-bit range");
  const auto magnitude = static_cast<int64_t>(value.magnitude);
  return value.negative ? -1 - magnitude : magnitude;
}

Decoded<uint64_t> Reader::read_uint64(IntegerOptions options) {
  CBOR_ASSIGN(Integer value, read_integer(options));
  if (value.negative) return refuse("negative integer where an unsigned one was expected");
  return value.magnitude;
}

Decoded<double> Reader::read_float(Tags tags) {
  CBOR_TRY(begin_scalar(tags));
  CBOR_ASSIGN(Head head, next_head(Major::Simple, "a float"));
  double value;
  switch (head.info) {
    case kHalf:
      // The argument holds the raw bits of the float, and the head's width bounds it, so the
      // narrowing casts here and below lose nothing.
      value = half_to_double(static_cast<uint16_t>(head.argument));
      break;
    case kSingle:
      value = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(head.argument)));
      break;
    case kDouble:
      value = std::bit_cast<double>(head.argument);
      break;
    default:
      return refuse("a simple value where a float was expected");
  }
  pending_tag_levels_ = 0;
  end_item();
  return value;
}

Decoded<SimpleValue> Reader::read_simple(Tags tags) {
  CBOR_TRY(begin_scalar(tags));
  CBOR_ASSIGN(Head head, next_head(Major::Simple, "a simple value"));
  SimpleValue value;
  switch (head.info) {
    case kFalse:
      value = SimpleValue::False;
      break;
    case kTrue:
      value = SimpleValue::True;
      break;
    case kNull:
      value = SimpleValue::Null;
      break;
    case kUndefined:
      value = SimpleValue::Undefined;
      break;
    case kHalf:
    case kSingle:
    case kDouble:
      return refuse("a float where a simple value was expected");
    default:
      return refuse("simple value other than false, true, null or undefined");
  }
  pending_tag_levels_ = 0;
  end_item();
  return value;
}

Decoded<bool> Reader::read_bool(Tags tags) {
  CBOR_ASSIGN(SimpleValue value, read_simple(tags));
  if (value == SimpleValue::True) return true;
  if (value == SimpleValue::False) return false;
  return refuse("null or undefined where false or true was expected");
}

// Reads a definite string or the chunks of an indefinite one, appending to out; a null out checks
// and skips the content without storing it. The caller does the item accounting. On failure out
// may already hold earlier chunks.
template <class Out>
Checked Reader::take_string(Major major, Out* out) {
  const char* what = major == Major::Text ? "a text string" : "a byte string";
  CBOR_ASSIGN(Head head, next_head(major, what));
  auto take_chunk = [&](uint64_t length) -> Checked {
    // Compared as 64-bit values before the cast to size_t, so a huge declared length is refused
    // rather than truncated.
    if (length > remaining()) return refuse("string longer than the input left");
    const auto chunk = input_.subspan(pos_, static_cast<size_t>(length));
    // Each chunk must be valid UTF-8 by itself: a two-byte character split across two chunks is
    // refused even though the joined text would be valid.
    if (major == Major::Text && !text::is_valid_utf8(as_chars(chunk))) {
      return refuse("text string is not UTF-8");
    }
    if (out) out->insert(out->end(), chunk.begin(), chunk.end());
    pos_ += chunk.size();
    return {};
  };
  if (!head.indefinite()) return take_chunk(head.argument);
  for (;;) {
    CBOR_ASSIGN(Head chunk, read_head(input_, pos_));
    if (chunk.is_break()) return {};
    if (chunk.major != major || chunk.indefinite()) {
      return refuse("chunk of an indefinite string is not a definite string of its type");
    }
    CBOR_TRY(take_chunk(chunk.argument));
  }
}

Decoded<std::string> Reader::read_text(Tags tags) {
  CBOR_TRY(begin_scalar(tags));
  std::string text;
  CBOR_TRY(take_string(Major::Text, &text));
  pending_tag_levels_ = 0;
  end_item();
  return text;
}

Decoded<std::vector<uint8_t>> Reader::read_bytes(Tags tags) {
  CBOR_TRY(begin_scalar(tags));
  std::vector<uint8_t> bytes;
  CBOR_TRY(take_string(Major::Bytes, &bytes));
  pending_tag_levels_ = 0;
  end_item();
  return bytes;
}

// Goes through read_key, so unlike read_text it refuses a text of indefinite length.
Decoded<std::string_view> Reader::read_text_view(Tags tags) {
  CBOR_ASSIGN(Key key, read_key(KeyKinds::TextOnly, tags, std::numeric_limits<size_t>::max()));
  return key.bytes;
}

// Returns a view into the input instead of a copy, so the result is usable only while the input
// bytes live. That is also why indefinite lengths are refused: their chunks do not lie next to
// each other.
Decoded<Key> Reader::read_key(KeyKinds kinds, Tags tags, size_t max_bytes) {
  CBOR_TRY(begin_scalar(tags));
  CBOR_ASSIGN(Head head, read_head(input_, pos_));
  const bool text = head.major == Major::Text;
  const bool bytes = head.major == Major::Bytes && kinds == KeyKinds::TextOrBytes;
  if ((!text && !bytes) || head.is_break()) return refuse("a key that is not a string");
  if (head.indefinite()) return refuse("a key of indefinite length");
  if (head.argument > max_bytes) return refuse("a key longer than allowed");
  if (head.argument > remaining()) return refuse("string longer than the input left");
  const auto view = as_chars(input_.subspan(pos_, static_cast<size_t>(head.argument)));
  if (text && !text::is_valid_utf8(view)) return refuse("text string is not UTF-8");
  pos_ += view.size();
  pending_tag_levels_ = 0;
  end_item();
  return Key{view, text};
}

// Pushes a frame and leaves the parent's count alone; close reports the container as finished.
// Counted tags join the container's own level: at depth 3 with one such tag, levels is 2 and
// depth_ becomes 5. The frame remembers levels so that close takes off the same amount.
Decoded<Container> Reader::open(Major major, Tags tags) {
  CBOR_TRY(begin_item());
  CBOR_TRY(take_tags(tags));
  CBOR_ASSIGN(Head head, next_head(major, major_name(major)));
  const size_t levels = 1 + pending_tag_levels_;
  if (depth_ + levels > options_.max_depth) return refuse("nesting too deep");
  Frame frame;
  if (!head.indefinite()) frame.items_left = head.argument;
  frame.levels = levels;
  frame.is_map = major == Major::Map;
  frames_.push_back(frame);
  depth_ += levels;
  pending_tag_levels_ = 0;
  return Container{frame.items_left};
}

Decoded<Container> Reader::open_array(Tags tags) { return open(Major::Array, tags); }
Decoded<Container> Reader::open_map(Tags tags) { return open(Major::Map, tags); }

// Only looks, and leaves a break byte for close to consume. For a definite map the answer stays
// true between a key and its value, since the pair is not yet counted off.
Decoded<bool> Reader::has_next() const {
  if (frames_.empty()) return refuse("no container is open");
  const Frame& frame = frames_.back();
  if (frame.items_left) return *frame.items_left > 0;
  if (at_end()) return refuse("input ends inside an indefinite container");
  return input_[pos_] != kBreakByte;
}

// Unlike has_next this cannot fail: with no open container, a definite one or no input left, it is
// simply false.
bool Reader::at_break() const {
  return !frames_.empty() && !frames_.back().items_left && !at_end() && input_[pos_] == kBreakByte;
}

Checked Reader::close() {
  if (frames_.empty()) return refuse("no container is open");
  const Frame& frame = frames_.back();
  if (frame.awaiting_value) return refuse("map ends between a key and its value");
  if (frame.items_left) {
    if (*frame.items_left != 0) return refuse("container closed before all its items were read");
  } else {
    if (at_end()) return refuse("input ends inside an indefinite container");
    if (input_[pos_] != kBreakByte) return refuse("indefinite container closed before its break");
    ++pos_;
  }
  // frame refers into frames_, so its levels must be taken off before the pop. end_item comes
  // after the pop so that it credits the parent frame, not the one being closed.
  depth_ -= frame.levels;
  frames_.pop_back();
  end_item();
  return {};
}

// Skips one scalar whole, but for a container only opens it; skip reads the contents and closes
// it.
Checked Reader::skip_head_item() {
  CBOR_ASSIGN(ItemType type, peek());
  if (type == ItemType::Tag) {
    CBOR_TRY(begin_item());
    // The pending levels carry over to the read below, which checks them against the depth limit
    // and clears them. No tag is left by then, so that read's own tag setting has nothing to act
    // on.
    CBOR_TRY(skip_tags());
    CBOR_ASSIGN(type, peek());
  }
  switch (type) {
    case ItemType::Unsigned:
    case ItemType::Negative: {
      CBOR_ASSIGN(Integer ignored, read_integer());
      (void)ignored;
      return {};
    }
    case ItemType::Bytes:
    case ItemType::Text: {
      CBOR_TRY(begin_scalar(Tags::Skip));
      // The template argument is spelled out because nullptr gives nothing to deduce it from.
      CBOR_TRY(
          take_string<std::string>(type == ItemType::Text ? Major::Text : Major::Bytes, nullptr));
      pending_tag_levels_ = 0;
      end_item();
      return {};
    }
    case ItemType::Array: {
      CBOR_ASSIGN(Container ignored, open_array());
      (void)ignored;
      return {};
    }
    case ItemType::Map: {
      CBOR_ASSIGN(Container ignored, open_map());
      (void)ignored;
      return {};
    }
    case ItemType::False:
    case ItemType::True:
    case ItemType::Null:
    case ItemType::Undefined: {
      CBOR_ASSIGN(SimpleValue ignored, read_simple());
      (void)ignored;
      return {};
    }
    case ItemType::Float: {
      CBOR_ASSIGN(double ignored, read_float());
      (void)ignored;
      return {};
    }
    case ItemType::Break:
      return refuse("a break where an item was expected");
    case ItemType::Tag:
      break;
  }
  return refuse("a tag where an item was expected");
}

// Skips one whole item without recursion; the frame stack does the bookkeeping and base marks
// where to stop. For [[1], 2] it opens both arrays, reads 1, closes the inner array, finds 2 still
// to come, reads it, closes the outer array and is back at base.
Checked Reader::skip() {
  const size_t base = frames_.size();
  for (;;) {
    CBOR_TRY(skip_head_item());
    while (frames_.size() > base) {
      CBOR_ASSIGN(bool more, has_next());
      if (more) break;
      CBOR_TRY(close());
    }
    if (frames_.size() == base) return {};
  }
}

// Keeps a declared count from deciding an allocation alone. A claim of a million elements with 10
// bytes left and one byte per item gives at most 10. The result is only a hint, since more
// elements than kMaxReserveBytes covers may still follow. The max with 1 prevents division by
// zero.
size_t Reader::reserve_hint(uint64_t declared, size_t element_size, size_t min_item_bytes) const {
  const uint64_t by_input = remaining() / std::max<size_t>(min_item_bytes, 1);
  const uint64_t by_memory = kMaxReserveBytes / std::max<size_t>(element_size, 1);
  return static_cast<size_t>(std::min({declared, by_input, by_memory}));
}

}  // namespace quorvel::cbor
