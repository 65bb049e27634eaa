// The strict Base64 of the image commands: canonical text decodes, every
// other text is refused with the description of its first fault, and the
// encoder writes what the decoder takes.
#include "commands/base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvel::app_lib::base64 {
namespace {

std::vector<unsigned char> bytes_of(std::string_view text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

TEST(Base64Test, EncodesTheRfcVectors) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encode(bytes_of(c.plain)), c.encoded);
    auto decoded = decode(c.encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(*decoded, bytes_of(c.plain));
    EXPECT_EQ(encoded_length(std::string_view(c.plain).size()), std::string_view(c.encoded).size());
  }
  EXPECT_EQ(encode(std::vector<unsigned char>{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Base64Test, RefusesNonCanonicalTextWithItsFirstFault) {
  const struct {
    const char* text;
    const char* fault;
  } cases[] = {
      // Padding missing, or more of it than the last group has room for.
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QQ===", "Invalid padding"},
      {"QUI==", "Invalid padding"},
      // A last group of a single symbol carries no whole byte.
      {"Q", "Invalid input length: 1"},
      {"QUJDQ", "Invalid input length: 5"},
      // Bits left over in the last symbol.
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QUJDQf==", "Invalid last symbol 102, offset 5."},
      // Bytes outside the alphabet: blanks, line breaks, the URL-safe
      // alphabet, non-ASCII.
      {"QU JD", "Invalid symbol 32, offset 2."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QUJD\r\nQUJD", "Invalid symbol 13, offset 4."},
      {"QUJ-", "Invalid symbol 45, offset 3."},
      {"Pz_/", "Invalid symbol 95, offset 2."},
      {"QUJ\xc3\xa9", "Invalid symbol 195, offset 3."},
      // Padding where none can stand, or followed by more symbols.
      {"====", "Invalid symbol 61, offset 0."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QUI=Q", "Invalid symbol 61, offset 3."},
      {"QQ==\n", "Invalid symbol 10, offset 4."},
      // The first fault answers: a stray byte before a bad length.
      {"Q UJDQ", "Invalid symbol 32, offset 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message, c.fault);
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndEveryByte) {
  std::mt19937 random(20260901);
  for (size_t length = 0; length < 300; ++length) {
    std::vector<unsigned char> data(length);
    for (auto& byte : data) byte = static_cast<unsigned char>(random());
    std::string text = encode(data);
    ASSERT_EQ(text.size(), encoded_length(length));
    auto decoded = decode(text);
    ASSERT_TRUE(decoded.ok()) << length << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, data) << length;
  }
}

// libsodium's strict decoder of the same variant accepts exactly the texts
// we accept, with the same bytes: every text of up to five characters over
// symbols that hit each rule (zero and non-zero low bits, padding, a blank).
TEST(Base64Test, AcceptsExactlyWhatAStrictReferenceDecoderAccepts) {
  ASSERT_GE(sodium_init(), 0);
  const std::string symbols = "AQR/=+ ";
  std::vector<std::string> texts = {""};
  for (size_t length = 1; length <= 5; ++length) {
    std::vector<std::string> longer;
    for (const std::string& text : texts) {
      if (text.size() != length - 1) continue;
      for (char symbol : symbols) longer.push_back(text + symbol);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const std::string& text : texts) {
    std::vector<unsigned char> reference(8);
    size_t reference_length = 0;
    const char* end = nullptr;
    bool reference_ok =
        sodium_base642bin(reference.data(), reference.size(), text.data(), text.size(), nullptr,
                          &reference_length, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
        end == text.data() + text.size();
    reference.resize(reference_length);
    auto decoded = decode(text);
    EXPECT_EQ(decoded.ok(), reference_ok) << "\"" << text << "\"";
    if (decoded.ok() && reference_ok) {
      EXPECT_EQ(*decoded, reference) << "\"" << text << "\"";
    }
  }
}

}  // namespace
}  // namespace quorvel::app_lib::base64
