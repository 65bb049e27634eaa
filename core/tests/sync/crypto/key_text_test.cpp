/*
 * Pins the text form of a 32-byte key in both directions: the exact symbols and hyphens written,
 * the looser spellings accepted, and the error for each kind of unusable text. A key has 256 bits
 * and a symbol carries 5, so 52 symbols hold 260 bits and the last four must be zero. Many of the
 * expected values follow from that padding. Fixed keys check the layout, random keys check that
 * writing and reading are inverse, and tables cover the refusals and their wording.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "sync/crypto/key_text.h"

namespace quorvel::sync::crypto {

// GoogleTest finds this by argument-dependent lookup, so it must sit in the error type's own
// namespace. Lookup would not see it inside the unnamed namespace below.
void PrintTo(const RecoveryCodeError& error, std::ostream* out) { *out << debug_form(error); }

namespace {

using Key = std::array<uint8_t, 32>;

Key filled(uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}

// A key whose code has no repeated pattern, so a misplaced group shows.
Key counting_key() {
  Key key;
  // 37 is odd, so the products stay distinct modulo 256 and no two of the 32 bytes are equal: 11,
  // 48, 85 and so on.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 11);
  return key;
}

std::string without_hyphens(std::string code) {
  std::erase(code, '-');
  return code;
}

// Reads error() only when there is no value, so it can be used in a failure message for either
// outcome.
std::string result_text(const OrError<Key, RecoveryCodeError>& read) {
  return read ? "ok" : debug_form(read.error());
}

TEST(KeyTextWriting, ZerosAndOnesAndLayout) {
  EXPECT_EQ(crockford_encode32(filled(0x00)),
            "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000");
  const std::string ones = crockford_encode32(filled(0xFF));
  // 51 symbols take 255 one bits, each being 31 or Z. The last bit is followed by four zero bits,
  // giving 10000, which is 16 or G.
  EXPECT_EQ(without_hyphens(ones), std::string(51, 'Z') + "G");
  EXPECT_EQ(ones.substr(ones.size() - 4), "ZZZG");

  // 64 characters: 13 groups of four symbols, each group after the first
  // preceded by a hyphen.
  const std::string code = crockford_encode32(counting_key());
  ASSERT_EQ(code.size(), 64u);
  for (size_t i = 0; i < code.size(); ++i) {
    // Positions 4, 9 and so on up to 59 are the 12 hyphens; with 52 symbols that makes the 64
    // characters.
    if (i % 5 == 4) {
      EXPECT_EQ(code[i], '-') << i;
    } else {
      EXPECT_NE(kCrockfordAlphabet.find(code[i]), std::string_view::npos) << i;
    }
  }
}

// One bit at each end of the key fixes the direction. A writer that went through the bits
// backwards would swap the two results.
TEST(KeyTextWriting, BitsRunFromTheFirstByteOnward) {
  // 0x80 then zeros: the top bit alone makes the first symbol 16 ("G").
  Key key{};
  key[0] = 0x80;
  EXPECT_EQ(without_hyphens(crockford_encode32(key)), "G" + std::string(51, '0'));
  // The last byte's lowest bit is the single bit of the 52nd group,
  // padded on the right: value 16 again.
  key = Key{};
  key[31] = 0x01;
  EXPECT_EQ(without_hyphens(crockford_encode32(key)), std::string(51, '0') + "G");
}

TEST(KeyTextReading, RoundTripsRandomKeys) {
  const uint64_t seed = std::random_device{}();
  // The seed appears in any failure message, so a failing random key can be produced again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 200; ++round) {
    Key key;
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    const auto read = parse_recovery_code(recovery_code(key));
    ASSERT_TRUE(read) << result_text(read);
    EXPECT_EQ(*read, key);
  }
}

TEST(KeyTextReading, LenientFormsReadAsTheKey) {
  const Key key = counting_key();
  const std::string code = crockford_encode32(key);
  std::string lower = code;
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced;
  // The result is 104 characters long but still holds 52 symbols, so length has to be counted
  // without separators.
  for (char c : without_hyphens(code)) {
    spaced += c;
    spaced += ' ';
  }

  const struct {
    const char* name;
    std::string text;
    Key expected;
  } cases[] = {
      {"lower case", lower, key},
      {"no hyphens", without_hyphens(code), key},
      {"spaces after every symbol", spaced, key},
      {"hyphens and spaces at both ends", " -- " + code + " - ", key},
      {"O read as 0", std::string(52, 'O'), filled(0x00)},
      {"o read as 0", std::string(52, 'o'), filled(0x00)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = crockford_decode32(c.text);
    ASSERT_TRUE(read) << result_text(read);
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(KeyTextReading, AliasesOfOne) {
  // "1" repeated: bits 00001 00001 ...; I, i, L and l must read the same.
  const auto ones = crockford_decode32(std::string(51, '1') + "0");
  ASSERT_TRUE(ones) << result_text(ones);
  for (const char* alias : {"I", "i", "L", "l"}) {
    SCOPED_TRACE(alias);
    std::string text;
    // Only 51 aliases are used because the last symbol must end in four zero bits. A final 1 is
    // 00001 and would be refused as non-canonical, so 0 closes the text.
    for (int i = 0; i < 51; ++i) text += alias;
    const auto read = crockford_decode32(text + "0");
    ASSERT_TRUE(read) << result_text(read);
    EXPECT_EQ(*read, *ones);
  }
}

// Reading goes from left to right and stops at the first bad character or at the 53rd symbol,
// whichever comes first. A short text with a bad character therefore reports the character, and 60
// symbols report a length of 53. Bad characters are reported as code points, so the bytes C3 A9
// give E9, and a malformed byte gives FFFD.
TEST(KeyTextReading, RefusalsByTheTable) {
  const std::string code = without_hyphens(crockford_encode32(filled(0xFF)));  // ...ZZZG
  std::string last_h = code;
  // H is 17, or 10001: the key bit is the same as in G, but a padding bit is set. Accepting it
  // would give one key two spellings.
  last_h.back() = 'H';
  // Here the key bit is 0 and the symbol is 00001, so only the lowest padding bit is wrong. A last
  // symbol can be only 0 or G.
  std::string last_one = std::string(51, '0') + "1";

  const struct {
    const char* name;
    std::string text;
    RecoveryCodeError expected;
  } cases[] = {
      {"U is not a symbol", "U" + code, RecoveryCodeError::bad_char('U')},
      {"lower-case u is folded and refused as U", code.substr(0, 10) + "u",
       RecoveryCodeError::bad_char('U')},
      {"a tab", code.substr(0, 20) + "\t" + code.substr(20), RecoveryCodeError::bad_char('\t')},
      {"a line break", code + "\n", RecoveryCodeError::bad_char('\n')},
      {"an underscore", "_", RecoveryCodeError::bad_char('_')},
      {"a non-ASCII letter", "\xC3\xA9", RecoveryCodeError::bad_char(0xE9)},
      {"a full-width hyphen", code.substr(0, 4) + "\xEF\xBC\x8D", RecoveryCodeError::bad_char(0xFF0D)},
      {"a malformed byte", "\xFF", RecoveryCodeError::bad_char(0xFFFD)},
      {"empty", "", RecoveryCodeError::bad_length(0)},
      {"only separators", " - - ", RecoveryCodeError::bad_length(0)},
      {"51 symbols", code.substr(1), RecoveryCodeError::bad_length(51)},
      {"60 symbols", code + "00000000", RecoveryCodeError::bad_length(53)},
      {"53rd symbol ends the reading before a bad character",
       code + "0U", RecoveryCodeError::bad_length(53)},
      {"a bad character before the 53rd symbol wins", code + "U0",
       RecoveryCodeError::bad_char('U')},
      {"H in place of the last G", last_h, RecoveryCodeError::non_canonical()},
      {"lowest padding bit set", last_one, RecoveryCodeError::non_canonical()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = crockford_decode32(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.expected);
  }
}

// The two forms differ for control characters: the display text holds a real tab, while the debug
// form spells it as a backslash and t. Printable characters such as é stay as they are in both.
TEST(KeyTextErrors, DisplayTextsAndDebugForms) {
  const struct {
    RecoveryCodeError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {RecoveryCodeError::bad_char('U'), "恢复码含无效字符「U」", "BadChar('U')"},
      {RecoveryCodeError::bad_char(0xE9), "恢复码含无效字符「é」", "BadChar('é')"},
      {RecoveryCodeError::bad_char('\t'), "恢复码含无效字符「\t」", "BadChar('\\t')"},
      {RecoveryCodeError::bad_length(51), "恢复码长度不对(有效字符 51 个,应为 52 个)",
       "BadLength(51)"},
      {RecoveryCodeError::bad_length(0), "恢复码长度不对(有效字符 0 个,应为 52 个)",
       "BadLength(0)"},
      {RecoveryCodeError::non_canonical(), "恢复码校验不过,请核对最后一组", "NonCanonical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(display_text(c.error), c.display);
    EXPECT_EQ(debug_form(c.error), c.debug);
  }
}

}  // namespace
}  // namespace quorvel::sync::crypto
