// Properties over random inputs. Every test prints its seed on failure; set
// QUORVEL_PROPERTY_SEED to replay one.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "cbor/canonical_text.h"
#include "cbor/payload.h"
#include "cbor/reader.h"
#include "cbor/strict_json.h"
#include "cbor/walk.h"
#include "test_bytes.h"
#include "text/unicode.h"

namespace quorvel::cbor {
namespace {

using nlohmann::json;
using testing::to_hex;

// Without the variable the seed is fixed, so plain runs repeat the same inputs. Text that does not
// start with a decimal number makes strtoull return 0, which is then used as the seed.
uint64_t property_seed() {
  if (const char* text = std::getenv("QUORVEL_PROPERTY_SEED")) return std::strtoull(text, nullptr, 10);
  return 20240620;
}

// The draws come from one generator, so adding, removing or reordering a draw changes the later
// values for the same seed.
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  // The distribution includes both ends, hence n - 1. n must be at least 1: 0 would wrap round to
  // the full 64-bit range.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  uint64_t bits() { return rng_(); }

  std::string text() {
    std::string out;
    const size_t length = below(8);
    for (size_t i = 0; i < length; ++i) {
      // Cases 4 and 5 give letters, a third of the characters; the others aim at places where JSON
      // escaping or the UTF-8 width changes.
      switch (below(6)) {
        case 0: text::append_utf8(out, static_cast<char32_t>(below(0x20))); break;  // controls
        case 1: out += "\"\\/"[below(3)]; break;
        case 2: text::append_utf8(out, static_cast<char32_t>(0x80 + below(0x780))); break;
        case 3: {
          auto c = static_cast<char32_t>(0x800 + below(0x10FFFF - 0x800));
          // Surrogates have no UTF-8 form and would make the text invalid, so they become U+FFFD.
          if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
          text::append_utf8(out, c);
          break;
        }
        default: out += static_cast<char>('a' + below(26));
      }
    }
    return out;
  }

  // Values are finite because write_payload refuses NaN and infinities. Half of the draws are raw
  // bit patterns, which reach subnormals and extreme exponents; the rest are eighths, 0.5 and
  // -0.0. Some eighths are whole numbers and must still come back as floats.
  double finite_double() {
    switch (below(4)) {
      // The random shift spreads the magnitudes from one bit to 64 bits; below(64) stops at 63, as
      // shifting by 64 is undefined.
      case 0: return static_cast<double>(static_cast<int64_t>(bits() >> below(64))) / 8.0;
      case 1: return below(2) ? -0.0 : 0.5;
      default: {
        double d;
        do { d = std::bit_cast<double>(bits()); } while (!std::isfinite(d));
        return d;
      }
    }
  }

  // From depth 6 on just the six scalar kinds are drawn, which ends the recursion: value(0) nests
  // at most six containers, value(3) at most three.
  json value(int depth) {
    const uint64_t kinds = depth >= 6 ? 6 : 8;
    switch (below(kinds)) {
      case 0: return nullptr;
      case 1: return below(2) == 1;
      // Shifting the signed value keeps its sign, so small negative numbers occur as well as large
      // ones.
      case 2: return static_cast<int64_t>(bits()) >> below(64);
      case 3: return bits() >> below(64);
      case 4: return finite_double();
      case 5: return text();
      case 6: {
        json array = json::array();
        for (uint64_t i = below(5); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        json object = json::object();
        // A key drawn twice overwrites the first entry, so an object holds no repeated key. The
        // right side is evaluated first, so the value's draws come before the key's.
        for (uint64_t i = below(5); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(PropertyTest, RandomValuesSurviveCborAndJsonRoundTrips) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  RandomValues random(seed);
  for (int i = 0; i < 3000; ++i) {
    const json value = random.value(0);
    const std::string canonical = canonical_text(value);
    SCOPED_TRACE(canonical);

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(write_payload(value, bytes).ok());
    // The same writer runs against a sink that counts, and both must agree on the size.
    ByteCounter counted;
    ASSERT_TRUE(write_payload(value, counted).ok());
    ASSERT_EQ(counted.bytes, bytes.size());
    auto from_cbor = decode_payload(bytes);
    ASSERT_TRUE(from_cbor.ok()) << from_cbor.reason();
    ASSERT_EQ(canonical_text(*from_cbor), canonical);
    // Re-encoding what was decoded gives the same bytes.
    std::vector<uint8_t> again;
    ASSERT_TRUE(write_payload(*from_cbor, again).ok());
    ASSERT_EQ(to_hex(again), to_hex(bytes));

    auto from_text = parse_strict_json(canonical);
    ASSERT_TRUE(from_text.ok()) << from_text.reason();
    ASSERT_EQ(canonical_text(*from_text), canonical);
    ASSERT_TRUE(payload_equal(*from_text, value));
  }
}

// Bytes that look like CBOR often enough to reach deep into the reader.
std::vector<uint8_t> random_input(RandomValues& random) {
  static const uint8_t kHeads[] = {0x00, 0x18, 0x1b, 0x20, 0x3b, 0x41, 0x5f, 0x61, 0x7f, 0x7b,
                                   0x81, 0x9f, 0xa1, 0xbf, 0xc2, 0xc3, 0xd8, 0xf4, 0xf6, 0xf7,
                                   0xf9, 0xfa, 0xfb, 0xff, 0x1c, 0xc3, 0xa9, 0x80};
  std::vector<uint8_t> out(random.below(24));
  for (auto& byte : out) {
    // One byte in three is arbitrary; the rest come from the table. sizeof gives the number of
    // entries because each is one byte.
    byte = random.below(3) == 0 ? static_cast<uint8_t>(random.bits())
                                : kHeads[random.below(sizeof kHeads)];
  }
  return out;
}

// Makes one to three edits on its own copy: overwrite, erase or insert. An insert goes in front of
// an existing byte, so nothing is appended at the end.
std::vector<uint8_t> mutated(RandomValues& random, std::vector<uint8_t> bytes) {
  if (bytes.empty()) return bytes;
  for (uint64_t n = 1 + random.below(3); n > 0; --n) {
    const size_t at = random.below(bytes.size());
    switch (random.below(3)) {
      case 0: bytes[at] = static_cast<uint8_t>(random.bits()); break;
      case 1: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random.bits()));
    }
    // An erase can take the last byte, and the next round would then call below(0).
    if (bytes.empty()) break;
  }
  return bytes;
}

TEST(PropertyTest, RandomBytesNeverCrashTheReaders) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  RandomValues random(seed);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> input;
    // Half the inputs are noise; the other half start as a valid payload and are changed in a few
    // places, which gets the readers further in before a fault.
    if (i % 2 == 0) {
      input = random_input(random);
    } else {
      std::vector<uint8_t> valid;
      ASSERT_TRUE(write_payload(random.value(3), valid).ok());
      input = mutated(random, valid);
    }
    SCOPED_TRACE(to_hex(input));
    const bool tags_count = random.below(2) == 1;
    auto walked = check_well_formed(input, {.tags_count_as_level = tags_count});
    auto decoded = decode_payload(input, {.tags_count_as_level = tags_count});
    // What the bridge takes is well-formed, and survives its own round trip.
    if (decoded.ok()) {
      ASSERT_TRUE(walked.ok()) << walked.reason();
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(write_payload(*decoded, bytes).ok());
      auto again = decode_payload(bytes);
      ASSERT_TRUE(again.ok()) << again.reason();
      // Compared as canonical text, not as bytes: the input may use wide heads or chunks that the
      // writer does not produce.
      ASSERT_EQ(canonical_text(*again), canonical_text(*decoded));
    }
    // The same bytes as JSON text.
    const std::string as_text(input.begin(), input.end());
    auto parsed = parse_strict_json(as_text);
    if (parsed.ok()) {
      ASSERT_TRUE(parse_strict_json(canonical_text(*parsed)).ok());
    }
    // A reader driven by peeking never leaves its input.
    Reader reader(input, {.tags_count_as_level = tags_count});
    // At most 64 steps; a refused peek or step ends the walk earlier and is no failure.
    for (int step = 0; step < 64 && !reader.at_end(); ++step) {
      auto next = reader.peek();
      if (!next.ok()) break;
      // The break is tested before skip(), since it ends a container and is no item.
      const bool ok = *next == ItemType::Array ? reader.open_array().ok()
                      : *next == ItemType::Map ? reader.open_map().ok()
                      : reader.at_break()     ? reader.close().ok()
                                              : reader.skip().ok();
      if (!ok) break;
      ASSERT_LE(reader.position(), input.size());
    }
  }
}

TEST(PropertyTest, MutatedJsonTextNeverCrashesTheStrictReader) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  RandomValues random(seed);
  for (int i = 0; i < 5000; ++i) {
    const std::string text = canonical_text(random.value(2));
    auto bytes = mutated(random, std::vector<uint8_t>(text.begin(), text.end()));
    const std::string input(bytes.begin(), bytes.end());
    SCOPED_TRACE(input);
    auto parsed = parse_strict_json(input);
    if (!parsed.ok()) continue;
    // Whatever is accepted is UTF-8 throughout and reads back from its
    // canonical text.
    const std::string canonical = canonical_text(*parsed);
    ASSERT_TRUE(text::is_valid_utf8(canonical));
    auto again = parse_strict_json(canonical);
    ASSERT_TRUE(again.ok()) << again.reason();
    // Canonical text is a fixed point: parsing it and writing it again changes nothing.
    ASSERT_EQ(canonical_text(*again), canonical);
  }
}

}  // namespace
}  // namespace quorvel::cbor
