// The pairing code, the device key, the SPAKE2 identities, the session keys
// and the sealed records of one pairing.
#include <gtest/gtest.h>

#include <sodium.h>

#include <set>
#include <string>
#include <vector>

#include "base/bug.h"
#include "sync/pair/pair_code.h"
#include "sync/pair/session_crypto.h"

namespace quorvel::sync::pair {
namespace {

// Tests the parts of a pairing from the bottom up, without running either machine. A secret is
// made from random bits, joined with a slot into the code a person types, and parsed back. The
// later tests cover what both sides derive from the slot and the shared key: identities,
// confirmation MACs and sealed records. They use fixed 32-byte keys, so they need no SPAKE2 run.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

TEST(GenSecret, EightSymbolsOfTheAlphabet) {
  // gen_secret is random, so one draw proves little; 200 draws check 1600 symbols.
  for (int i = 0; i < 200; ++i) {
    const std::string secret = gen_secret();
    ASSERT_EQ(secret.size(), 8u);
    for (char c : secret) {
      EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << secret;
    }
    // These four letters are the ones the alphabet leaves out: 10 digits and 22 letters make 32
    // symbols, one for each value of five bits.
    EXPECT_EQ(secret.find_first_of("ILOU"), std::string::npos) << secret;
  }
}

TEST(GenSecret, FiveBitGroupsMostSignificantFirst) {
  struct Case {
    uint8_t bytes[5];
    const char* secret;
  };
  // Five bytes are 40 bits, or eight groups of five. In the last row 08 86 42 98 E8 splits into
  // 00001 00010 00011 and so on up to 01000, the values 1 to 8. In the fourth row the low three
  // bits of 07 open the second group, so only the first symbol is 0.
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00, 0x00}, "00000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "ZZZZZZZZ"},
      // Only the top five bits of the first byte make the first symbol.
      {{0xF8, 0x00, 0x00, 0x00, 0x00}, "Z0000000"},
      {{0x07, 0xFF, 0xFF, 0xFF, 0xFF}, "0ZZZZZZZ"},
      {{0x00, 0x00, 0x00, 0x00, 0x1F}, "0000000Z"},
      {{0x08, 0x86, 0x42, 0x98, 0xE8}, "12345678"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secret_of_bytes_for_test(c.bytes), c.secret);
  }
}

TEST(PairCode, NineDigitsThenTwoGroups) {
  EXPECT_EQ(pair_code(42, "ABCDEFGH"), "000000042-ABCD-EFGH");
  EXPECT_EQ(pair_code(999'999'999, "0123Z789"), "999999999-0123-Z789");
  // Nine digits, two hyphens and two groups of four make 19 characters, even for slot 0, which is
  // padded with zeros.
  EXPECT_EQ(pair_code(0, "00000000").size(), 19u);
}

TEST(PairCode, PreconditionsAreBugsAndTheSecretComesFirst) {
  EXPECT_THROW((void)pair_code(1'000'000'000, "ABCDEFGH"), Bug);
  EXPECT_THROW((void)pair_code(42, "ABCDEFG"), Bug);
  // Both arguments are wrong here, and the message has to be read to learn which check came first,
  // which EXPECT_THROW does not allow.
  try {
    (void)pair_code(1'000'000'000, "ABC");
    ADD_FAILURE() << "no Bug";
  } catch (const Bug& bug) {
    EXPECT_NE(std::string(bug.what()).find("SECRET 恒 8 字符(gen_secret 产物)"), std::string::npos);
  }
}

TEST(ParsePairCode, LenientReadingsGiveTheCanonicalSecret) {
  struct Case {
    const char* name;
    const char* typed;
    uint64_t slot;
    const char* secret;
  };
  const Case cases[] = {
      {"as shown", "000000042-ABCD-EFGH", 42, "ABCDEFGH"},
      {"lower case", "000000042-abcd-efgh", 42, "ABCDEFGH"},
      {"spaces anywhere", " 0000 00042 - AB CD-EF\tGH\n", 42, "ABCDEFGH"},
      {"no-break and ideographic spaces", "000\u00A0000042-ABCD\u3000-EFGH", 42, "ABCDEFGH"},
      {"extra hyphens after the slot", "000000042--AB-CD--EFGH-", 42, "ABCDEFGH"},
      {"no hyphen between the groups", "000000042-ABCDEFGH", 42, "ABCDEFGH"},
      {"O, I and L", "123456789-OIL0-oilZ", 123456789, "0110011Z"},
      {"slot zero", "000000000-0000-0000", 0, "00000000"},
      {"the largest slot", "999999999-ZZZZ-ZZZZ", 999999999, "ZZZZZZZZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_pair_code(c.typed);
    // The result may be dereferenced only on success, so a failed parse ends the test here and
    // prints its reason.
    ASSERT_TRUE(parsed) << text_of(parsed.error());
    EXPECT_EQ(parsed->slot, c.slot);
    EXPECT_EQ(parsed->secret, c.secret);
  }
}

TEST(ParsePairCode, TheFirstProblemIsReported) {
  using K = PairCodeError::Kind;
  // A null text means that only the error value is compared; the wording of each kind is checked
  // once, in its first row.
  struct Case {
    const char* name;
    const char* typed;
    PairCodeError error;
    const char* text;
  };
  // Symbols are read from left to right and reading stops at the ninth. Twelve symbols are
  // therefore reported as 9, and EFGHJ! is a length error because J comes before the exclamation
  // mark, while EFGH! is a character error. An offending character is reported as typed, so u
  // stays lower case, and a byte that is not valid UTF-8 appears as U+FFFD.
  const Case cases[] = {
      {"eight slot digits", "00000042-ABCD-EFGH", {K::BadSlot, 0, {}},
       "配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)"},
      {"ten slot digits", "0000000042-ABCD-EFGH", {K::BadSlot, 0, {}}, nullptr},
      {"a letter in the slot", "0000000A2-ABCD-EFGH", {K::BadSlot, 0, {}}, nullptr},
      {"no hyphen", "000000042ABCDEFGH", {K::BadSlot, 0, {}}, nullptr},
      {"full-width digits", "００００００４２１-ABCD-EFGH", {K::BadSlot, 0, {}}, nullptr},
      {"empty", "", {K::BadSlot, 0, {}}, nullptr},
      {"seven symbols", "000000042-ABCD-EFG", {K::BadSecretLength, 7, {}},
       "配对码长度不对(槽号后应有 8 个字符,读到 7 个)"},
      {"nine symbols", "000000042-ABCD-EFGHJ", {K::BadSecretLength, 9, {}}, nullptr},
      {"many symbols", "000000042-ABCD-EFGH-JKMN", {K::BadSecretLength, 9, {}}, nullptr},
      {"nothing after the hyphen", "000000042-", {K::BadSecretLength, 0, {}}, nullptr},
      {"a U", "000000042-ABCU-EFGH", {K::BadSecretChar, 0, "U"}, "配对码含无效字符「U」"},
      {"a u, not upper-cased", "000000042-ABCu-EFGH", {K::BadSecretChar, 0, "u"}, nullptr},
      {"punctuation", "000000042-AB.D-EFGH", {K::BadSecretChar, 0, "."}, nullptr},
      {"a non-ASCII character", "000000042-ABCD-EFG中", {K::BadSecretChar, 0, "中"}, nullptr},
      {"an invalid character after the eighth symbol", "000000042-ABCD-EFGH!",
       {K::BadSecretChar, 0, "!"}, nullptr},
      {"a ninth symbol, then an invalid character", "000000042-ABCD-EFGHJ!",
       {K::BadSecretLength, 9, {}}, nullptr},
      {"a malformed byte", "000000042-ABCD-EFG\xFF", {K::BadSecretChar, 0, "\uFFFD"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_pair_code(c.typed);
    ASSERT_FALSE(parsed) << parsed->secret;
    EXPECT_EQ(parsed.error(), c.error);
    if (c.text != nullptr) {
      EXPECT_EQ(text_of(parsed.error()), c.text);
    }
  }
}

TEST(ParsePairCode, ReadsBackWhatPairCodeWrites) {
  for (int i = 0; i < 50; ++i) {
    const std::string secret = gen_secret();
    // Spreads the slots over the range: 0 for i = 0, 20000003 for i = 1, which needs a leading
    // zero, and 980000147 for i = 49.
    const uint64_t slot = static_cast<uint64_t>(i) * 20'000'003 % kSlotLimit;
    const auto parsed = parse_pair_code(pair_code(slot, secret));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (ParsedCode{slot, secret}));
  }
}

TEST(DeviceKey, PublicKeyIsTheSeedsEd25519Key) {
  const DeviceKey key = gen_device_key();
  uint8_t pk[32], sk[64];
  // Derives the pair again with libsodium, which shows that key.secret holds the 32-byte seed and
  // not the 64-byte secret key that libsodium signs with.
  crypto_sign_seed_keypair(pk, sk, key.secret.data());
  EXPECT_EQ(std::vector<uint8_t>(pk, pk + 32), std::vector<uint8_t>(key.pubkey.begin(), key.pubkey.end()));
  EXPECT_NE(gen_device_key().pubkey, key.pubkey);
}

TEST(Identities, BindSlotAndRole) {
  const Identities i42 = identities(42), i43 = identities(43);
  // The slot is written in plain decimal, without the zero padding of the pairing code. Both sides
  // must build the same strings, or SPAKE2 gives them different keys.
  EXPECT_EQ(i42.opener, "quorvel/pair-opener/v1/42");
  EXPECT_EQ(i42.joiner, "quorvel/pair-joiner/v1/42");
  EXPECT_NE(i42.opener, i42.joiner);
  EXPECT_NE(i42.opener, i43.opener);
  EXPECT_NE(i42.joiner, i43.joiner);
}

TEST(SessionKeys, ThreeDifferentKeysTheSameForTheSameInput) {
  std::array<uint8_t, 32> shared{}, other{};
  shared.fill(7);
  other.fill(8);
  // The three keys must differ from one another: if the two confirm keys were equal, a side could
  // send the peer's own MAC back as proof.
  const SessionKeys a = session_keys(shared), b = session_keys(shared), c = session_keys(other);
  EXPECT_NE(a.opener_confirm.bytes, a.joiner_confirm.bytes);
  EXPECT_NE(a.opener_confirm.bytes, a.session.bytes);
  EXPECT_NE(a.joiner_confirm.bytes, a.session.bytes);
  EXPECT_EQ(a.opener_confirm.bytes, b.opener_confirm.bytes);
  EXPECT_EQ(a.joiner_confirm.bytes, b.joiner_confirm.bytes);
  EXPECT_EQ(a.session.bytes, b.session.bytes);
  EXPECT_NE(a.opener_confirm.bytes, c.opener_confirm.bytes);
  EXPECT_NE(a.session.bytes, c.session.bytes);
}

TEST(ConfirmMac, OnlyTheExactMacOfTheKeyMatches) {
  std::array<uint8_t, 32> key{};
  key.fill(3);
  const auto mac = confirm_mac(key);
  std::vector<uint8_t> exact(mac.begin(), mac.end());
  EXPECT_TRUE(mac_matches(key, exact));
  std::vector<uint8_t> shorter(exact.begin(), exact.end() - 1), longer = exact;
  longer.push_back(0);
  EXPECT_FALSE(mac_matches(key, shorter));
  EXPECT_FALSE(mac_matches(key, longer));
  // With a step of 31 this changes only the first and the last of the 32 bytes.
  for (size_t i = 0; i < exact.size(); i += 31) {
    std::vector<uint8_t> changed = exact;
    changed[i] ^= 1;
    EXPECT_FALSE(mac_matches(key, changed)) << i;
  }
}

TEST(SessionAad, ThreeItemArrayWithShortestHeads) {
  const std::vector<uint8_t> aad = session_aad(42, "grant");
  ASSERT_GE(aad.size(), 2u);
  // 0x83 is the CBOR head of an array of three, and 0x6F that of a text of 15 bytes. The label
  // thus takes 16 bytes, slot 42 takes two because it is above 23, and grant takes six, 25 in all.
  EXPECT_EQ(aad[0], 0x83);
  EXPECT_EQ(aad[1], 0x6F);
  EXPECT_EQ(aad.size(), 1 + 16 + 2 + 6u);  // head, label, 24 42, "grant"
  EXPECT_NE(session_aad(42, "enroll"), aad);
  EXPECT_NE(session_aad(43, "grant"), aad);
}

TEST(SealSession, OpensOnlyUnderItsKeySlotAndDirection) {
  std::array<uint8_t, 32> key{}, other_key{};
  key.fill(1);
  other_key.fill(2);
  const std::vector<uint8_t> plain = {'h', 'e', 'l', 'l', 'o'};
  const std::vector<uint8_t> sealed = seal_session(key, 42, "grant", plain);
  // Sealing adds 40 bytes whatever the length of the plaintext, so these five become 45.
  EXPECT_EQ(sealed.size(), plain.size() + 40);
  const auto opened = open_session(key, 42, "grant", sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  // The key is a span, a view of the arrays above, which have to outlive the table.
  struct Case {
    const char* name;
    std::span<const uint8_t, 32> key;
    uint64_t slot;
    const char* direction;
  };
  const Case refused[] = {
      {"another slot", key, 43, "grant"},
      {"the enrolment direction", key, 42, "enroll"},
      {"another key", other_key, 42, "grant"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const auto wrong = open_session(c.key, c.slot, c.direction, sealed);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), PairError::decrypt());
    EXPECT_EQ(text_of(wrong.error()), "配对材料解密失败");
  }
  // Changes each of the 45 bytes in turn, so no part of the record can be altered unnoticed, the
  // 40 added bytes included.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::vector<uint8_t> changed = sealed;
    changed[i] ^= 0x80;
    EXPECT_FALSE(open_session(key, 42, "grant", changed)) << i;
  }
  // One byte less than the overhead, too short even for an empty plaintext. It must be refused
  // before any length is computed by subtracting 40.
  EXPECT_FALSE(open_session(key, 42, "grant", std::span(sealed).first(39)));
}

TEST(SealSession, EmptyPlaintextAndFreshNonces) {
  std::array<uint8_t, 32> key{};
  key.fill(9);
  const std::vector<uint8_t> empty = seal_session(key, 7, "enroll", {});
  EXPECT_EQ(empty.size(), 40u);
  const auto opened = open_session(key, 7, "enroll", empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  const std::vector<uint8_t> plain = {1, 2, 3};
  const auto a = seal_session(key, 7, "enroll", plain), b = seal_session(key, 7, "enroll", plain);
  // Equal input has to give different records, since a repeated nonce under one key would break
  // the encryption. open_session is given no nonce, so whatever differs must travel within the
  // sealed bytes.
  EXPECT_NE(a, b);
  EXPECT_TRUE(open_session(key, 7, "enroll", a));
  EXPECT_TRUE(open_session(key, 7, "enroll", b));
}

}  // namespace
}  // namespace quorvel::sync::pair
