// The pairing messages and the two sealed records: their exact bytes, and
// what the lenient readers accept and refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/pair/pair_bytes.h"
#include "sync/pair/pair_wire.h"
#include "sync/pair/session_crypto.h"

namespace quorvel::sync::pair {
namespace {

using namespace testing;
using namespace quorvel::testing::cbor_bytes;

// The 26 characters make a CBOR text of 28 bytes with its two-byte header; the record sizes below
// count on that length.
constexpr std::string_view kUlid = "01J0AAAAAAAAAAAAAAAAAAAAAA";

// The sizes follow from the framing. A Pake has 1 byte of map, 5 of name, 1 of map, 4 of key and a
// 2-byte string header, 13 in all, plus the 33 bytes of payload, so 46. A Confirm is 1 + 8 + 1 + 4
// + 2 + 32 = 48.
TEST(EncodeWire, GoldenBytes) {
  const Bytes msg33(33, 0x41), mac32(32, 0x07);
  const Bytes pake = encode_wire({PairWire::Pake{msg33}});
  ASSERT_EQ(pake.size(), 46u);
  EXPECT_EQ(Bytes(pake.begin(), pake.begin() + 13),
            (Bytes{0xA1, 0x64, 'P', 'a', 'k', 'e', 0xA1, 0x63, 'm', 's', 'g', 0x58, 0x21}));
  EXPECT_EQ(Bytes(pake.begin() + 13, pake.end()), msg33);
  EXPECT_EQ(encode_wire({PairWire::Confirm{mac32}}).size(), 48u);
  // Done carries nothing, so it is written as its bare name with no map around it; 0x64 is the
  // header of a four-byte text.
  EXPECT_EQ(encode_wire({PairWire::Done{}}), (Bytes{0x64, 'D', 'o', 'n', 'e'}));
  EXPECT_EQ(encode_wire({PairWire::Grant{Bytes(3, 1)}}),
            map(1) + ctext("Grant") + map(1) + ctext("sealed") + byte_string(Bytes(3, 1)));
}

// Follows the size through each layer: the record is 1 + 10 + 28 + 7 + 34 = 80 bytes, sealing adds
// 40, and the message puts 18 bytes of framing around those 120, which gives 138.
TEST(EncodeWire, EnrollOfARealEnrolmentIs138Bytes) {
  const DeviceEnroll enroll{std::string(kUlid), Bytes(32, 0x55)};
  const Bytes plain = write_device_enroll(enroll);
  EXPECT_EQ(plain.size(), 80u);
  EXPECT_EQ(plain, map(2) + ctext("device_id") + ctext(kUlid) + ctext("pubkey") + byte_string(Bytes(32, 0x55)));
  std::array<uint8_t, 32> key{};
  const Bytes sealed = seal_session(key, 42, "enroll", plain);
  EXPECT_EQ(sealed.size(), 120u);
  EXPECT_EQ(encode_wire({PairWire::Enroll{sealed}}).size(), 138u);
}

// A field name that differed between writer and reader would fail here. The empty Pake reads back
// too: decode_wire does not judge the length of a payload, and it is spake2_finish that refuses an
// empty message.
TEST(DecodeWire, EveryMessageReadsBackFromItsEncoding) {
  const PairWire messages[] = {
      {PairWire::Pake{Bytes(33, 1)}},   {PairWire::Confirm{Bytes(32, 2)}},
      {PairWire::Grant{Bytes(90, 3)}},  {PairWire::Enroll{Bytes(120, 4)}},
      {PairWire::Done{}},               {PairWire::Pake{{}}},
  };
  for (const PairWire& m : messages) {
    const auto read = decode_wire(encode_wire(m));
    ASSERT_TRUE(read) << debug_form(m);
    EXPECT_EQ(*read, m);
  }
}

TEST(DecodeWire, AcceptsTheLenientForms) {
  const Bytes field = byte_string({1, 2, 3});
  const PairWire pake{PairWire::Pake{{1, 2, 3}}};
  struct Case {
    const char* name;
    Bytes input;
    PairWire expected;
  };
  // Bytes after a complete message are ignored, and so is the value of Done, even a lone break
  // byte. Tags are skipped before the message, its name, the key and the value, but a tagged body
  // is refused, as the next test shows. Extra keys in a body map and extra elements in a body
  // array are passed over.
  const Case cases[] = {
      {"an extra key in the body", map(1) + ctext("Pake") + map(2) + ctext("x") + map(0) + ctext("msg") + field,
       pake},
      {"the body as an array of one byte string", map(1) + ctext("Pake") + array(1) + field, pake},
      {"an array body with more elements", map(1) + ctext("Pake") + array(2) + field + ctext("x"), pake},
      {"the field as an array of integers", map(1) + ctext("Pake") + map(1) + ctext("msg") + array(3) +
                                                uint(1) + uint(2) + uint(3),
       pake},
      {"the field as a chunked byte string", map(1) + ctext("Pake") + map(1) + ctext("msg") + kIndefiniteBytes +
                                                 byte_string({1}) + byte_string({2, 3}) + kBreak,
       pake},
      {"an indefinite body map", map(1) + ctext("Pake") + kIndefiniteMap + ctext("msg") + field + kBreak, pake},
      {"tags in front of message, name, key and value",
       tag(55799) + map(1) + tag(1) + ctext("Pake") + map(1) + tag(2) + ctext("msg") + tag(3) + field, pake},
      {"names and keys as byte strings", map(1) + byte_string(bytes_of("Pake")) + map(1) +
                                             byte_string(bytes_of("msg")) + field,
       pake},
      {"a bare name followed by its body", ctext("Pake") + map(1) + ctext("msg") + field, pake},
      {"trailing bytes", encode_wire(pake) + Bytes{0xFF, 0x00}, pake},
      {"Done with any value", map(1) + ctext("Done") + array(2) + kNull + kTrue, {PairWire::Done{}}},
      {"Done with a broken value", map(1) + ctext("Done") + Bytes{0xFF}, {PairWire::Done{}}},
      {"tagged Done", tag(9) + ctext("Done"), {PairWire::Done{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = decode_wire(c.input);
    ASSERT_TRUE(read) << hex(c.input);
    EXPECT_EQ(*read, c.expected);
  }
}

// Puts depth array headers, each 0x81 for an array of one element, in front of a one-byte string:
// nested_arrays(2) is 81 81 41 01. The arrays have a definite length, so nothing has to close
// them.
Bytes nested_arrays(size_t depth) {
  Bytes out;
  for (size_t i = 0; i < depth; ++i) out.push_back(0x81);
  return out + byte_string({1});
}

// Marks where the leniency ends. Whatever the cause, the error and its text are the same, so a
// caller cannot tell a truncated message from an unknown name.
TEST(DecodeWire, RefusesEverythingElseAsDecode) {
  const Bytes field = byte_string({1, 2, 3});
  struct Case {
    const char* name;
    Bytes input;
  };
  // The outer map must be definite and hold exactly one entry, and names are matched by case. A
  // bare name is enough for Done but not for Pake, and a byte string serves as a name inside the
  // map but not alone. The field must appear once under its own key: a second copy is refused
  // instead of replacing the first. In an integer array each element must fit a byte, so 256
  // fails.
  const Case cases[] = {
      {"empty", {}},
      {"a name in the wrong case", map(1) + ctext("pake") + map(1) + ctext("msg") + field},
      {"an unknown name", map(1) + ctext("Hello") + map(1) + ctext("msg") + field},
      {"two variants at once", map(2) + ctext("Pake") + map(1) + ctext("msg") + field + ctext("Done") + kNull},
      {"an empty map", map(0)},
      {"an indefinite outer map", kIndefiniteMap + ctext("Done") + kNull + kBreak},
      {"an array at the top", array(1) + ctext("Done")},
      {"a bare byte-string name", byte_string(bytes_of("Done"))},
      {"an integer", uint(4)},
      {"a bare name without its body", ctext("Pake")},
      {"the field twice", map(1) + ctext("Pake") + map(2) + ctext("msg") + field + ctext("msg") + field},
      {"the field missing", map(1) + ctext("Pake") + map(1) + ctext("mac") + field},
      {"the field of another message", map(1) + ctext("Confirm") + map(1) + ctext("msg") + field},
      {"an empty body array", map(1) + ctext("Pake") + array(0)},
      {"a tagged body", map(1) + ctext("Pake") + tag(1) + map(1) + ctext("msg") + field},
      {"a body that is a byte string", map(1) + ctext("Pake") + field},
      {"a body that is null", map(1) + ctext("Pake") + kNull},
      {"a key that is an integer", map(1) + ctext("Pake") + map(1) + uint(0) + field},
      {"the field as a text", map(1) + ctext("Pake") + map(1) + ctext("msg") + ctext("abc")},
      {"an integer above 255 in a byte array", map(1) + ctext("Pake") + map(1) + ctext("msg") + array(1) + uint(256)},
      {"a name longer than 4096 bytes", map(1) + ctext(std::string(4097, 'P')) + map(0)},
      {"truncated", [] {
         // Without its last byte the message has 45 of its 46 bytes: the string header still
         // announces 33 while 32 remain, and the reader must notice the end of the input.
         Bytes whole = encode_wire({PairWire::Pake{Bytes(33, 1)}});
         whole.pop_back();
         return whole;
       }()},
      {"nested deeper than 256", map(1) + ctext("Pake") + map(1) + ctext("x") + nested_arrays(300) +
                                     ctext("msg") + field},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = decode_wire(c.input);
    ASSERT_FALSE(read) << debug_form(*read);
    EXPECT_EQ(read.error(), PairError::decode());
    EXPECT_EQ(text_of(read.error()), "配对消息无法解码(两端版本不一致?)");
  }
}

// The grant is compared with bytes built by hand before it is read back, so a mistake shared by
// writer and reader cannot hide. The keys are written in the order account_id, k_acc, server_url.
TEST(Records, WriteAndReadBack) {
  const AccountGrant grant{std::string(kUlid), Bytes(32, 9), "wss://relay.example"};
  const Bytes plain = write_account_grant(grant);
  EXPECT_EQ(plain, map(3) + ctext("account_id") + ctext(kUlid) + ctext("k_acc") + byte_string(Bytes(32, 9)) +
                       ctext("server_url") + ctext("wss://relay.example"));
  const auto read = read_account_grant(plain);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, grant);
  const DeviceEnroll enroll{std::string(kUlid), Bytes(32, 1)};
  const auto enroll_read = read_device_enroll(write_device_enroll(enroll));
  ASSERT_TRUE(enroll_read);
  EXPECT_EQ(*enroll_read, enroll);
}

// Records take extra keys, tags, chunked texts and trailing bytes, but are stricter than messages
// in shape: the array form is refused, and so is a text field given as a byte string, although a
// message name may be one.
TEST(Records, LenientAndRefusedForms) {
  const Bytes k = byte_string(Bytes(32, 9));
  struct Case {
    const char* name;
    Bytes input;
    bool accepted;
  };
  // The length of k_acc is not judged by this reader: an array holding the single integer 7 passes
  // as a one-byte key. Texts are checked for content: 0x61 announces one byte, and 0xFF is not
  // valid UTF-8.
  const Case cases[] = {
      {"an unknown key", map(4) + ctext("x") + uint(1) + ctext("account_id") + ctext(kUlid) + ctext("k_acc") + k +
                             ctext("server_url") + ctext("u"),
       true},
      {"an indefinite map with chunked texts", kIndefiniteMap + ctext("account_id") + kIndefiniteText +
                                                   ctext("01J0") + ctext("AAAAAAAAAAAAAAAAAAAAAA") + kBreak +
                                                   ctext("k_acc") + k + ctext("server_url") + ctext("u") + kBreak,
       true},
      {"k_acc as an array of integers", map(3) + ctext("account_id") + ctext(kUlid) + ctext("k_acc") + array(1) +
                                            uint(7) + ctext("server_url") + ctext("u"),
       true},
      {"tags in front", tag(1) + map(3) + tag(2) + ctext("account_id") + tag(3) + ctext(kUlid) + ctext("k_acc") + k +
                            ctext("server_url") + ctext("u"),
       true},
      {"trailing bytes", write_account_grant({std::string(kUlid), Bytes(32, 9), "u"}) + Bytes{0xFF}, true},
      {"the array form", array(3) + ctext(kUlid) + k + ctext("u"), false},
      {"a field missing", map(2) + ctext("account_id") + ctext(kUlid) + ctext("k_acc") + k, false},
      {"a field twice", map(4) + ctext("account_id") + ctext(kUlid) + ctext("account_id") + ctext(kUlid) +
                            ctext("k_acc") + k + ctext("server_url") + ctext("u"),
       false},
      {"a text field as bytes", map(3) + ctext("account_id") + byte_string(bytes_of(kUlid)) + ctext("k_acc") + k +
                                    ctext("server_url") + ctext("u"),
       false},
      {"a text that is not UTF-8", map(3) + ctext("account_id") + ctext(kUlid) + ctext("k_acc") + k +
                                       ctext("server_url") + Bytes{0x61, 0xFF},
       false},
      {"a key in the wrong case", map(3) + ctext("Account_id") + ctext(kUlid) + ctext("k_acc") + k +
                                      ctext("server_url") + ctext("u"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_account_grant(c.input);
    EXPECT_EQ(read.ok(), c.accepted) << hex(c.input);
    if (!read) {
      EXPECT_EQ(read.error(), PairError::decode());
    }
  }
  // The same array shape is a valid message body, but never a record.
  EXPECT_FALSE(read_device_enroll(array(2) + ctext(kUlid) + byte_string(Bytes(32, 1))));
  // The payload is three arbitrary bytes. decode_wire gets no key, so it can check the framing but
  // not whether the seal opens.
  EXPECT_TRUE(decode_wire(map(1) + ctext("Enroll") + array(1) + byte_string(Bytes(3, 1))));
}

// The key is filled with 0xAB, 171 in decimal, so the searches for ab and 171 catch its bytes
// printed in lower-case hex or as integers. The account id and server URL must still appear;
// neither contains ab or 171, so they cannot cause a match.
TEST(DebugForm, AGrantNeverShowsItsKey) {
  const AccountGrant grant{std::string(kUlid), Bytes(32, 0xAB), "wss://relay.example"};
  const std::string form = debug_form(grant);
  EXPECT_NE(form.find(kUlid), std::string::npos);
  EXPECT_NE(form.find("wss://relay.example"), std::string::npos);
  EXPECT_EQ(form.find("k_acc"), std::string::npos);
  EXPECT_EQ(form.find("ab"), std::string::npos) << form;
  EXPECT_EQ(form.find("171"), std::string::npos) << form;
}

}  // namespace
}  // namespace quorvel::sync::pair
