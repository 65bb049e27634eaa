// Key derivation and associated data, checked against an independent
// construction: HKDF-SHA256 built here from libsodium's HMAC-SHA256, the
// associated data written out byte by byte, and a frame decrypted with
// libsodium directly.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/crypto/aad.h"
#include "sync/crypto/keys.h"
#include "sync/crypto/seal.h"

namespace quorvel::sync::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::array<uint8_t, 32> test_root() {
  std::array<uint8_t, 32> root;
  for (size_t i = 0; i < root.size(); ++i) root[i] = static_cast<uint8_t>(0xA0 ^ i);
  return root;
}

// RFC 5869 for one block of output: PRK = HMAC(salt, IKM) with a salt of 32
// zero bytes; OKM = HMAC(PRK, info || 0x01).
Key32 reference_hkdf(std::span<const uint8_t, 32> root, const Bytes& info) {
  const std::array<uint8_t, 32> zero_salt{};
  std::array<uint8_t, 32> prk;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, zero_salt.data(), zero_salt.size());
  crypto_auth_hmacsha256_update(&state, root.data(), root.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  const Bytes message = info + Bytes{0x01};
  Key32 okm;
  crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  crypto_auth_hmacsha256_final(&state, okm.data());
  return okm;
}

// The info prefix and the labels are written out here on purpose: they are
// wire constants, and a change to them must fail this test.
TEST(DomainKeys, AreHkdfOfTheRootWithPrefixAndLabel) {
  const auto root = test_root();
  const struct {
    Domain domain;
    const char* label;
  } cases[] = {
      {Domain::Ops, "op"},          {Domain::Control, "ctl"},
      {Domain::Snapshot, "snap"},   {Domain::ImageBlobs, "blob"},
      {Domain::LanHandshake, "lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(label_of(c.domain), c.label);
    const Key32 expected = reference_hkdf(root, ascii("quorvel/sync-kdf") + ascii(c.label));
    EXPECT_EQ(domain_key(root, c.domain).bytes, expected);
  }
}

TEST(DomainKeys, OtherLabelsAndRootsGiveOtherKeys) {
  const auto root = test_root();
  const Bytes mac_label = ascii("lan-intro-mac");
  EXPECT_EQ(hkdf_sub(root, mac_label).bytes,
            reference_hkdf(root, ascii("quorvel/sync-kdf") + mac_label));
  // An empty label is still the prefix alone, not nothing.
  EXPECT_EQ(hkdf_sub(root, std::string_view()).bytes,
            reference_hkdf(root, ascii("quorvel/sync-kdf")));

  auto other_root = root;
  other_root[31] ^= 1;
  EXPECT_NE(domain_key(root, Domain::Ops).bytes, domain_key(other_root, Domain::Ops).bytes);
}

TEST(DomainKeys, AMovedKeyLeavesZerosBehind) {
  SubKey key = domain_key(test_root(), Domain::Ops);
  const Key32 value = key.bytes;
  SubKey moved(std::move(key));
  EXPECT_EQ(moved.bytes, value);
  EXPECT_EQ(key.bytes, Key32{});  // NOLINT(bugprone-use-after-move): the wipe is the point
}

TEST(FrameAad, IsTheFiveElementArrayWithShortestHeads) {
  const std::string account = "01HZX3J5Q7R8S9T0V1W2X3Y4Z5";  // 26 bytes: one-byte length head
  const std::string device23(23, 'D');                        // 23 bytes: length in the initial byte
  const std::string device300(300, 'E');                      // 300 bytes: two-byte length head
  const struct {
    const char* name;
    FrameCtx ctx;
    Bytes expected;
  } cases[] = {
      {"broadcast hello",
       {account, device23, "*", Domain::Control},
       Bytes{0x85, 0x01, 0x78, 0x1A} + ascii(account) + Bytes{0x77} + ascii(device23) +
           Bytes{0x61, 0x2A} + Bytes{0x63, 0x63, 0x74, 0x6C}},
      {"ops to one device",
       {account, device23, account, Domain::Ops},
       Bytes{0x85, 0x01, 0x78, 0x1A} + ascii(account) + Bytes{0x77} + ascii(device23) +
           Bytes{0x78, 0x1A} + ascii(account) + Bytes{0x62, 0x6F, 0x70}},
      {"long ids and every other label",
       {"", device300, "x", Domain::Snapshot},
       Bytes{0x85, 0x01, 0x60, 0x79, 0x01, 0x2C} + ascii(device300) + Bytes{0x61, 0x78} +
           Bytes{0x64, 0x73, 0x6E, 0x61, 0x70}},
      {"blob label", {"a", "b", "c", Domain::ImageBlobs},
       Bytes{0x85, 0x01, 0x61, 'a', 0x61, 'b', 0x61, 'c', 0x64, 'b', 'l', 'o', 'b'}},
      {"lan label", {"a", "b", "c", Domain::LanHandshake},
       Bytes{0x85, 0x01, 0x61, 'a', 0x61, 'b', 0x61, 'c', 0x63, 'l', 'a', 'n'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_aad(c.ctx), c.expected);
  }
}

TEST(SealedFrame, OpensWithTheBareCipherUnderTheDerivedKeyAndHandWrittenAad) {
  const auto root = test_root();
  const FrameCtx ctx{"ACC", "FROM", "*", Domain::ImageBlobs};
  const Bytes plaintext = ascii("the plaintext of one frame");
  const Bytes frame = seal_bytes(root, ctx, plaintext);
  ASSERT_EQ(frame.size(), 24 + plaintext.size() + 16);

  const Bytes aad = Bytes{0x85, 0x01, 0x63} + ascii("ACC") + Bytes{0x64} + ascii("FROM") +
                    Bytes{0x61, '*', 0x64} + ascii("blob");
  const Key32 key = reference_hkdf(root, ascii("quorvel/sync-kdf") + ascii("blob"));
  Bytes opened(plaintext.size());
  unsigned long long opened_len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                opened.data(), &opened_len, nullptr, frame.data() + 24, frame.size() - 24,
                aad.data(), aad.size(), frame.data(), key.data()),
            0);
  EXPECT_EQ(opened, plaintext);
}

}  // namespace
}  // namespace quorvel::sync::crypto
