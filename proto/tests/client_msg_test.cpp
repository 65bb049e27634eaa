// encode() against hand-laid byte layouts: every kind, the head sizes of
// integers and strings, and the fields that shrink the map when empty.
#include "sync_proto/client_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_bytes.h"

namespace quorvel::sync_proto {
namespace {

using cbor::testing::from_hex;
using cbor::testing::to_hex;

// The raw characters of `text` as hex, without any head: expected layouts
// write each head themselves, as a reader of the bytes would see them.
std::string ascii(std::string_view text) {
  // The blanks on both sides let pieces be joined with + without two bytes running together;
  // doubled blanks do no harm, because the test parses the finished text with from_hex.
  return " " + to_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) + " ";
}

// Neighbouring bytes differ, so a dropped, repeated or swapped byte shows up in the comparison,
// which a constant fill would hide.
std::vector<uint8_t> counting_bytes(uint8_t first, size_t count) {
  std::vector<uint8_t> bytes(count);
  // The cast keeps the low eight bits, so counting restarts at 00 after FF. A start of 0 with a
  // count of 256 gives each byte value once.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// The ids have 26 characters each, the length that the 1A in their heads below stands for. A
// sample of another length would need another head.
const std::string kAccount = "01J8ZQ4ZK3C7Y2D6M9N0P1R5ST";
const std::string kDevice = "01J8ZQ5A0B1C2D3E4F5G6H7J8K";
// The largest id that is_ulid accepts: "7" is the highest first digit and "Z" the highest digit
// after it.
const std::string kOther = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";
// Runs from A0 to BF while the signature runs from 00 to 3F, so the two share no byte and cannot
// be mistaken for each other in a layout.
const std::vector<uint8_t> kKey = counting_bytes(0xA0, 32);
const std::vector<uint8_t> kSig = counting_bytes(0x00, 64);

// 78 announces text whose length follows in one byte, here 1A = 26. The short form with the length
// inside the head ends at 23. These strings must stay below the ids they are built from, since
// globals of one file are initialized in the order of their definitions.
const std::string kAccountHex = " 78 1A" + ascii(kAccount);
const std::string kDeviceHex = " 78 1A" + ascii(kDevice);
const std::string kOtherHex = " 78 1A" + ascii(kOther);
// 58 announces a byte string with a one-byte length: 20 is 32 for the key, and 40 in the next line
// is 64 for the signature.
const std::string kKeyHex = " 58 20 " + to_hex(kKey) + " ";
const std::string kSigHex = " 58 40 " + to_hex(kSig) + " ";

// The message and the complete item expected for it. Spacing in expected_hex is free, because the
// test converts it to bytes before comparing.
struct EncodeCase {
  const char* name;
  ClientMsg msg;
  std::string expected_hex;
};

// The fragments at the top hold what several cases share. In them A1 opens a map of one pair, A4 a
// map of four, and a short text has the head 60 plus its length, so the nine letters of
// "RosterReq" follow 69.
std::vector<EncodeCase> encode_cases() {
  // Stops right after the key "n", so that a case appends nothing but the bytes of the integer it
  // is about.
  const std::string roster_req = "A1 69" + ascii("RosterReq") + "A1 61 6E ";
  // Also ends after the key "n"; a case goes on with the number and then the pairs "to", "lane"
  // and "blob", which complete the four announced by A4.
  const std::string send_open = "A1 64" + ascii("Send") + "A4 61 6E ";
  // RegisterDevice and SeatLease carry the same four fields and differ in the kind's name alone.
  // The map head A4 is not part of this piece; each case writes it before the tail.
  const std::string registration_tail = "67" + ascii("account") + kAccountHex + "6A" + ascii("new_device") +
                                        kOtherHex + "6A" + ascii("new_pubkey") + kKeyHex + "6A" +
                                        ascii("sig_by_old") + kSigHex;
  // Ends after the key "action". Each case adds the action's name with its own head: 66 for the
  // six letters of "Remove", 6A for the ten of "GrantAdmin", 6B for the eleven of "RevokeAdmin".
  const std::string admin_open = "A1 6B" + ascii("DeviceAdmin") + "A4 67" + ascii("account") + kAccountHex +
                                 "66" + ascii("target") + kOtherHex + "66" + ascii("action");
  // Follows the action's name and supplies the last of the four pairs.
  const std::string admin_sig = "63" + ascii("sig") + kSigHex;
  // Numbers are big-endian after their head: 42 is 18 2A, 300 is 19 01 2C, and 123456789 is 1A 07
  // 5B CD 15. Blob heads grow the same way, from 40 for an empty one to 59 01 00 for 256 bytes.
  // Empty caps drop the pair altogether, so Auth opens with A3 instead of A4 and RegisterFirst
  // with A4 instead of A5.
  return {
      {"Ping", {ClientMsg::Ping{}}, "64 50 69 6E 67"},
      {"PairOpen", {ClientMsg::PairOpen{}}, "68 50 61 69 72 4F 70 65 6E"},
      {"RosterReq 7", {ClientMsg::RosterReq{7}}, "A1 69 52 6F 73 74 65 72 52 65 71 A1 61 6E 07"},
      {"PairJoin 123456789", {ClientMsg::PairJoin{123456789}},
       "A1 68 50 61 69 72 4A 6F 69 6E A1 64 73 6C 6F 74 1A 07 5B CD 15"},
      {"PairClose 5", {ClientMsg::PairClose{5}}, "A1 69 50 61 69 72 43 6C 6F 73 65 A1 64 73 6C 6F 74 05"},
      {"PairMsg 42 AA", {ClientMsg::PairMsg{42, {0xAA}}},
       "A1 67 50 61 69 72 4D 73 67 A2 64 73 6C 6F 74 18 2A 64 62 6C 6F 62 41 AA"},
      {"Send 1 to all on Mail", {ClientMsg::Send{1, "*", Lane::Mail, {1, 2, 3}}},
       "A1 64 53 65 6E 64 A4 61 6E 01 62 74 6F 61 2A 64 6C 61 6E 65 64 4D 61 69 6C 64 62 6C 6F 62 43 01 02 03"},
      {"Send 300 Direct with empty blob", {ClientMsg::Send{300, "*", Lane::Direct, {}}},
       "A1 64 53 65 6E 64 A4 61 6E 19 01 2C 62 74 6F 61 2A 64 6C 61 6E 65 66 44 69 72 65 63 74 64 62 6C 6F 62 "
       "40"},
      {"Send to one device differs only in to", {ClientMsg::Send{1, kDevice, Lane::Mail, {1, 2, 3}}},
       send_open + "01 62 74 6F" + kDeviceHex + "64 6C 61 6E 65 64 4D 61 69 6C 64 62 6C 6F 62 43 01 02 03"},
      {"Send with empty to", {ClientMsg::Send{2, "", Lane::Mail, {}}},
       send_open + "02 62 74 6F 60 64 6C 61 6E 65 64 4D 61 69 6C 64 62 6C 6F 62 40"},
      {"Send with a 256-byte blob", {ClientMsg::Send{3, "*", Lane::Mail, counting_bytes(0, 256)}},
       send_open + "03 62 74 6F 61 2A 64 6C 61 6E 65 64 4D 61 69 6C 64 62 6C 6F 62 59 01 00 " +
           to_hex(counting_bytes(0, 256))},
      {"Auth as connect_and_auth sends it", {ClientMsg::Auth{kAccount, kDevice, kSig, {"device_roster_v1"}}},
       "A1 64" + ascii("Auth") + "A4 67" + ascii("account") + kAccountHex + "66" + ascii("device") + kDeviceHex +
           "63" + ascii("sig") + kSigHex + "64" + ascii("caps") + "81 70" + ascii("device_roster_v1")},
      {"Auth with empty caps has three pairs", {ClientMsg::Auth{kAccount, kDevice, kSig, {}}},
       "A1 64" + ascii("Auth") + "A3 67" + ascii("account") + kAccountHex + "66" + ascii("device") + kDeviceHex +
           "63" + ascii("sig") + kSigHex},
      {"Auth with two caps in list order", {ClientMsg::Auth{kAccount, kDevice, kSig, {"b", "a"}}},
       "A1 64" + ascii("Auth") + "A4 67" + ascii("account") + kAccountHex + "66" + ascii("device") + kDeviceHex +
           "63" + ascii("sig") + kSigHex + "64" + ascii("caps") + "82 61 62 61 61"},
      {"RegisterFirst as account creation sends it", {ClientMsg::RegisterFirst{kAccount, kDevice, kKey, kSig, {}}},
       "A1 6D" + ascii("RegisterFirst") + "A4 67" + ascii("account") + kAccountHex + "66" + ascii("device") +
           kDeviceHex + "66" + ascii("pubkey") + kKeyHex + "63" + ascii("sig") + kSigHex},
      {"RegisterFirst with a cap has five pairs", {ClientMsg::RegisterFirst{kAccount, kDevice, kKey, kSig, {"x"}}},
       "A1 6D" + ascii("RegisterFirst") + "A5 67" + ascii("account") + kAccountHex + "66" + ascii("device") +
           kDeviceHex + "66" + ascii("pubkey") + kKeyHex + "63" + ascii("sig") + kSigHex + "64" + ascii("caps") +
           "81 61 78"},
      {"RegisterDevice", {ClientMsg::RegisterDevice{kAccount, kOther, kKey, kSig}},
       "A1 6E" + ascii("RegisterDevice") + "A4 " + registration_tail},
      {"SeatLease", {ClientMsg::SeatLease{kAccount, kOther, kKey, kSig}},
       "A1 69" + ascii("SeatLease") + "A4 " + registration_tail},
      {"DeviceAdmin Remove", {ClientMsg::DeviceAdmin{kAccount, kOther, DeviceAction::Remove, kSig}},
       admin_open + "66" + ascii("Remove") + admin_sig},
      {"DeviceAdmin GrantAdmin", {ClientMsg::DeviceAdmin{kAccount, kOther, DeviceAction::GrantAdmin, kSig}},
       admin_open + "6A" + ascii("GrantAdmin") + admin_sig},
      {"DeviceAdmin RevokeAdmin", {ClientMsg::DeviceAdmin{kAccount, kOther, DeviceAction::RevokeAdmin, kSig}},
       admin_open + "6B" + ascii("RevokeAdmin") + admin_sig},
      // Integer heads at each boundary of the shortest form.
      {"n 0", {ClientMsg::RosterReq{0}}, roster_req + "00"},
      {"n 23", {ClientMsg::RosterReq{23}}, roster_req + "17"},
      {"n 24", {ClientMsg::RosterReq{24}}, roster_req + "18 18"},
      {"n 255", {ClientMsg::RosterReq{255}}, roster_req + "18 FF"},
      {"n 256", {ClientMsg::RosterReq{256}}, roster_req + "19 01 00"},
      {"n 65535", {ClientMsg::RosterReq{65535}}, roster_req + "19 FF FF"},
      {"n 65536", {ClientMsg::RosterReq{65536}}, roster_req + "1A 00 01 00 00"},
      {"n 4294967295", {ClientMsg::RosterReq{4294967295u}}, roster_req + "1A FF FF FF FF"},
      {"n 4294967296", {ClientMsg::RosterReq{4294967296u}}, roster_req + "1B 00 00 00 01 00 00 00 00"},
      {"n max", {ClientMsg::RosterReq{UINT64_MAX}}, roster_req + "1B FF FF FF FF FF FF FF FF"},
      {"slot 24 in PairJoin", {ClientMsg::PairJoin{24}},
       "A1 68 50 61 69 72 4A 6F 69 6E A1 64 73 6C 6F 74 18 18"},
  };
}

TEST(ClientMsgEncode, EveryCaseMatchesItsLayout) {
  // EXPECT_EQ does not stop the loop, so one run reports every layout that differs, each under its
  // case name.
  for (const auto& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    // Passing the expected text through from_hex and to_hex gives both sides the same spelling, so
    // only the bytes count, and a failure prints two hex strings that can be compared by eye.
    EXPECT_EQ(to_hex(encode(c.msg)), to_hex(from_hex(c.expected_hex)));
  }
}

}  // namespace
}  // namespace quorvel::sync_proto
