// The verifier of update signatures against files signed by the minisign
// tool: both of its forms pass, and every kind of tampering or a foreign
// key is refused, for bytes in memory and for a file on disk alike.
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_context.h"
#include "commands/base64.h"
#include "support/temp_dir.h"
#include "update_signing_fixture.h"

namespace quorvel::app_lib::update {
namespace {

using testing::MinisignKeyPair;

// Signs content with generated keys, alters the signature text or the content, and checks what the
// parsers and verifiers make of it. A .minisig is handled as four lines, numbered from 0:
// untrusted comment, signature, trusted comment and global signature; lines_of() splits it and
// joined() rebuilds it so that one part can be changed. Refusals come in two stages: malformed
// text fails in parse_signature, while well-formed text that does not match parses and then fails
// in verification. The MinisignTest cases need the minisign tool and are skipped without it; the
// MinisignKeyTest ones do not.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    // Without a final newline `end` is npos, and substr cuts the huge count down to the rest of
    // the text. Thus "a\nb" and "a\nb\n" both give two lines.
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Ends every line with a newline, so a text that ended in one comes back unchanged from lines_of()
// and joined().
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Flips one bit of byte `index` of the Base64 payload on line `line`.
std::string flip_payload_byte(const std::string& minisig, size_t line, size_t index) {
  std::vector<std::string> lines = lines_of(minisig);
  auto bytes = base64::decode(lines[line]);
  // gtest's ASSERT macros work only in functions returning void, so a payload that cannot be
  // decoded is thrown, which gtest reports as a failure of the test.
  if (!bytes.ok()) throw std::runtime_error(bytes.error().message);
  (*bytes)[index] ^= 0x01;
  // The change is made to the decoded byte and encoded again, so the line stays valid Base64 of
  // the same length and gets past the parser.
  lines[line] = base64::encode(*bytes);
  return joined(lines);
}

// A view without a copy: the text must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::minisign_installed()) GTEST_SKIP() << testing::MINISIGN_MISSING;
    // A skipped SetUp keeps the test body from running, so the bodies can dereference keys_
    // freely.
    keys_.emplace();
  }
  std::optional<MinisignKeyPair> keys_;
};

// Both checks, on the bytes and on a file holding them, must agree.
Status verify_both_ways(const PublicKey& key, const Signature& signature, const std::string& content) {
  Status in_memory = verify(key, signature, bytes_of(content));
  testing::TempDir dir;
  testing::write_text_file(dir.file("download"), content);
  Status on_disk = verify_file(key, signature, dir.file("download"));
  // A disagreement is reported here; the messages are compared only when both failed, since
  // error() has a meaning only then.
  EXPECT_EQ(in_memory.ok(), on_disk.ok());
  if (!in_memory.ok() && !on_disk.ok()) {
    EXPECT_EQ(in_memory.error().message, on_disk.error().message);
  }
  // One status is enough for the caller, as any difference between the two has already failed the
  // test.
  return on_disk;
}

TEST_F(MinisignTest, TheToolsPublicKeyReadsInBothForms) {
  Result<PublicKey> from_text = parse_public_key_text(keys_->public_key_text());
  ASSERT_TRUE(from_text.ok()) << from_text.error().message;
  // The configured form is the whole public key text, comment line included, in Base64 once more;
  // both forms must give the same key and id.
  Result<PublicKey> configured = parse_configured_public_key(keys_->configured_public_key());
  ASSERT_TRUE(configured.ok()) << configured.error().message;
  EXPECT_EQ(configured->key, from_text->key);
  EXPECT_EQ(configured->key_id, from_text->key_id);
  // The tool names its key id in the comment; ours prints it the same way.
  EXPECT_NE(keys_->public_key_text().find("minisign public key " + key_id_text(from_text->key_id)),
            std::string::npos)
      << keys_->public_key_text();
}

// The id is printed as one hexadecimal number with its last byte first and without leading zeros.
// In the second case the bytes E4 77 ... 7C 0F become 0F7C...77E4, and dropping the zero leaves 15
// digits.
TEST(MinisignKeyTest, PrintsKeyIdsAsTheToolDoes) {
  const struct {
    KeyId id;
    const char* text;
  } cases[] = {
      {{0xBA, 0xF8, 0xA3, 0x8B, 0x26, 0x24, 0x96, 0xF8}, "F89624268BA3F8BA"},  // from a key the tool made
      {{0xE4, 0x77, 0x9D, 0xC1, 0xFE, 0xEC, 0x7C, 0x0F}, "F7CECFEC19D77E4"},  // a leading zero is dropped
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

// Parsing proves only that the constant is well formed, not which secret key belongs to it.
TEST(MinisignKeyTest, TheProductsConfiguredKeyIsAMinisignKey) {
  EXPECT_EQ(UPDATE_PUBLIC_KEY.size(), 152u);
  Result<PublicKey> key = parse_configured_public_key(UPDATE_PUBLIC_KEY);
  EXPECT_TRUE(key.ok()) << key.error().message;
}

TEST_F(MinisignTest, SignaturesOfBothFormsHold) {
  // Larger than one read of verify_file, with bytes of every value.
  std::string content;
  // 7 and 256 share no factor, so any 256 successive values of i give each byte value once: 0, 7,
  // 14 up to 252, then 259 % 256 = 3 and so on.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7 % 256));
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    Result<Signature> signature = parse_signature(keys_->sign(content, legacy));
    ASSERT_TRUE(signature.ok()) << signature.error().message;
    // The legacy form signs the bytes of the file themselves, the prehashed one a BLAKE2b hash of
    // them, so the verifier has to know which it is dealing with.
    EXPECT_EQ(signature->form, legacy ? SignedForm::file_bytes : SignedForm::prehashed);
    EXPECT_EQ(signature->key_id, keys_->public_key().key_id);
    EXPECT_EQ(signature->trusted_comment, "test update");
    Status verified = verify_both_ways(keys_->public_key(), *signature, content);
    EXPECT_TRUE(verified.ok()) << verified.error().message;
    // The same signature must not hold for empty content, neither as an empty span nor as an empty
    // file.
    EXPECT_FALSE(verify_both_ways(keys_->public_key(), *signature, "").ok());
  }
}

TEST_F(MinisignTest, RefusesTamperingAndForeignKeys) {
  const std::string content = "#!/bin/sh\necho the new program\n";
  MinisignKeyPair other_keys;
  // `tamper` returns both the signature text and the content, so a case can alter either and leave
  // the other genuine.
  struct Case {
    const char* name;
    // Makes the .minisig text and content to check from a genuine pair.
    std::function<std::pair<std::string, std::string>(const std::string& minisig)> tamper;
    bool signed_by_other_key;
    const char* refusal;  // part of the expected sentence
  };
  // A decoded signature line holds two algorithm bytes, eight of key id and then the 64 of the
  // signature. Byte 40 is therefore in the signature and gives a mismatch, while byte 3 is in the
  // key id and makes the signature look like another key's.
  const Case cases[] = {
      {"a byte of the file flipped", [&](const std::string& s) { return std::pair(s, "#!/bin/sh\necho the new Program\n"); },
       false, "下载的文件与签名不符"},
      {"a byte appended to the file", [&](const std::string& s) { return std::pair(s, content + "x"); }, false,
       "下载的文件与签名不符"},
      {"a byte of the signature flipped", [&](const std::string& s) { return std::pair(flip_payload_byte(s, 1, 40), content); },
       false, "下载的文件与签名不符"},
      {"the trusted comment changed",
       [&](const std::string& s) {
         std::vector<std::string> lines = lines_of(s);
         // The global signature covers the trusted comment, so one added character is refused
         // although the download itself still matches.
         lines[2] += "!";
         return std::pair(joined(lines), content);
       },
       false, "受信注释的签名无效"},
      {"a byte of the global signature flipped",
       [&](const std::string& s) { return std::pair(flip_payload_byte(s, 3, 5), content); }, false,
       "受信注释的签名无效"},
      {"a key id flipped in the signature", [&](const std::string& s) { return std::pair(flip_payload_byte(s, 1, 3), content); },
       false, "另一把密钥"},
      {"signed by another key", [&](const std::string& s) { return std::pair(s, content); }, true, "另一把密钥"},
  };
  // Each case runs for both forms, as the file's signature is checked differently in each.
  for (bool legacy : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (legacy ? ", legacy Ed" : ", prehashed ED"));
      std::string genuine = (c.signed_by_other_key ? other_keys : *keys_).sign(content, legacy);
      auto [minisig, checked] = c.tamper(genuine);
      Result<Signature> signature = parse_signature(minisig);
      // The altered text must still parse; otherwise the refusal would not come from the verifier.
      ASSERT_TRUE(signature.ok()) << signature.error().message;
      Status verified = verify_both_ways(keys_->public_key(), *signature, checked);
      ASSERT_FALSE(verified.ok());
      EXPECT_NE(verified.error().message.find(c.refusal), std::string::npos) << verified.error().message;
    }
  }
}

TEST_F(MinisignTest, RefusesMalformedSignaturesAndKeys) {
  const std::vector<std::string> genuine = lines_of(keys_->sign("content"));
  // Replaces one line and keeps the other three genuine, so the refusal can only be due to that
  // line.
  auto with_line = [&](size_t index, std::string line) {
    std::vector<std::string> lines = genuine;
    lines[index] = std::move(line);
    return joined(lines);
  };
  // Changes only the second letter of the algorithm mark: 'd' and 'D' are the two known forms, so
  // 'x' makes an unknown "Ex" in a payload of the right length.
  auto with_algorithm = [&](char second) {
    auto bytes = base64::decode(genuine[1]);
    (*bytes)[1] = static_cast<unsigned char>(second);
    return with_line(1, base64::encode(*bytes));
  };
  // The short payloads are valid Base64, so it is their length that is refused: 40 characters
  // decode to 30 bytes instead of 74, and the global signature has 63 bytes instead of 64. An
  // extra fifth line is refused too, not ignored.
  const struct {
    const char* name;
    std::string minisig;
  } signatures[] = {
      {"empty", ""},
      {"three lines", joined({genuine[0], genuine[1], genuine[2]})},
      {"five lines", joined({genuine[0], genuine[1], genuine[2], genuine[3], genuine[3]})},
      {"no untrusted comment", with_line(0, "comment: x")},
      {"no trusted comment", with_line(2, "untrusted comment: x")},
      {"signature line not Base64", with_line(1, genuine[1].substr(0, genuine[1].size() - 2) + "!=")},
      {"signature line with a blank", with_line(1, " " + genuine[1])},
      {"signature line cut short", with_line(1, genuine[1].substr(0, 40))},
      {"global signature not Base64", with_line(3, "@@@@")},
      {"global signature too short", with_line(3, base64::encode(std::vector<unsigned char>(63, 1)))},
      {"unknown algorithm", with_algorithm('x')},
  };
  for (const auto& c : signatures) {
    SCOPED_TRACE(c.name);
    Result<Signature> signature = parse_signature(c.minisig);
    ASSERT_FALSE(signature.ok());
    EXPECT_NE(signature.error().message.find("更新签名格式无效"), std::string::npos) << signature.error().message;
  }

  const std::vector<std::string> key_lines = lines_of(keys_->public_key_text());
  auto key_bytes = base64::decode(key_lines[1]);
  std::vector<unsigned char> not_ed25519 = *key_bytes;
  // "ED" marks a prehashed signature, but a public key must carry "Ed", so the same 42 bytes with
  // this letter are no key.
  not_ed25519[1] = 'D';
  // Here too the short key is valid Base64: 52 characters decode to 39 bytes, three fewer than a
  // key line holds.
  const struct {
    const char* name;
    std::string text;
  } keys[] = {
      {"one line", key_lines[1] + "\n"},
      {"no comment", joined({"comment", key_lines[1]})},
      {"key not Base64", joined({key_lines[0], key_lines[1] + "*"})},
      {"key too short", joined({key_lines[0], key_lines[1].substr(0, 52)})},
      {"not an Ed25519 key", joined({key_lines[0], base64::encode(not_ed25519)})},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.name);
    Result<PublicKey> key = parse_public_key_text(c.text);
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().message.find("更新公钥格式无效"), std::string::npos) << key.error().message;
  }
  // Neither input gets through the outer Base64 layer: one has a blank and an exclamation mark,
  // the other is the plain key text with its spaces and newlines.
  EXPECT_FALSE(parse_configured_public_key("not base64!").ok());
  EXPECT_FALSE(parse_configured_public_key(keys_->public_key_text()).ok());  // the text, not its Base64
}

}  // namespace
}  // namespace quorvel::app_lib::update
