// The byte strings signed for Auth, RegisterFirst, RegisterDevice and
// DeviceAdmin: their labels, field order and lengths.
#include "sync_proto/signed_payloads.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sync_proto/wire_constants.h"
#include "test_bytes.h"

namespace quorvel::sync_proto {
namespace {

using cbor::testing::to_hex;
using Bytes = std::vector<uint8_t>;

// The characters alone, with no terminator and no length in front.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Joins the parts with nothing between them, which is the layout the payloads must have. A part
// written as {1} is a list of one byte with the value 1, not a vector of size 1.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The account, the device and the target are 26 characters each and all differ, so two ids in the
// wrong order change the bytes though not the length.
const std::string kSignedAccount = "01J8ZQ4ZK3C7Y2D6M9N0P1R5ST";
const std::string kSignedDevice = "01J8ZQ5A0B1C2D3E4F5G6H7J8K";
const std::string kTarget = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";
// 32 rising bytes, so a nonce that is cut, shifted or reversed does not compare equal.
const Bytes kNonce = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
                      0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F};
// Parentheses make 32 copies of 0xEE; braces would make a vector of two bytes.
const Bytes kSignedKey(32, 0xEE);

// The labels are wire constants shared with the server: a changed label
// breaks every authentication, so their exact bytes are pinned here.
TEST(SignedPayloads, LabelsArePinnedAndDistinct) {
  EXPECT_EQ(kAuthSigLabel, "quorvel/relay-auth/1");
  EXPECT_EQ(kRegisterFirstSigLabel, "quorvel/relay-register-first/1");
  EXPECT_EQ(kRegisterDeviceSigLabel, "quorvel/relay-register-device/1");
  EXPECT_EQ(kDeviceAdminSigLabel, "quorvel/relay-device-admin/1");
  // A set drops repeats, so two equal labels would leave fewer than four entries.
  const std::set<std::string_view> labels = {kAuthSigLabel, kRegisterFirstSigLabel, kRegisterDeviceSigLabel,
                                             kDeviceAdminSigLabel};
  EXPECT_EQ(labels.size(), 4u);
}

// Each payload is compared with its parts joined in order, and its size with a number worked out
// by hand. The sizes matter because most expected bytes are built from the same label constants as
// the code under test: a longer label would pass the first comparison and fail the second.
TEST(SignedPayloads, LayoutsAndLengths) {
  const Bytes empty;
  // A length other than 32 shows that the nonce goes in as it is, neither padded nor cut:
  // register-first grows from 114 bytes to 117.
  const Bytes short_nonce = {0xAB, 0xCD, 0xEF};
  const struct {
    const char* name;
    Bytes payload;
    Bytes expected;
    // Label, ids, then key or action byte, plus the nonce where there is one. Auth is 20 + 26 + 26
    // = 72, register-first 30 + 52 + 32 = 114, register-device 31 + 52 + 32 = 115, and
    // device-admin 28 + 78 + 1 = 107.
    size_t expected_size;
  } cases[] = {
      {"auth", auth_sig_payload(kNonce, kSignedAccount, kSignedDevice),
       cat({bytes_of(kAuthSigLabel), kNonce, bytes_of(kSignedAccount), bytes_of(kSignedDevice)}), 72 + kNonce.size()},
      {"auth with empty nonce", auth_sig_payload(empty, kSignedAccount, kSignedDevice),
       cat({bytes_of("quorvel/relay-auth/1"), bytes_of(kSignedAccount), bytes_of(kSignedDevice)}), 72},
      {"register-first", register_first_sig_payload(kNonce, kSignedAccount, kSignedDevice, kSignedKey),
       cat({bytes_of(kRegisterFirstSigLabel), kNonce, bytes_of(kSignedAccount), bytes_of(kSignedDevice), kSignedKey}),
       114 + kNonce.size()},
      {"register-first with a 3-byte nonce", register_first_sig_payload(short_nonce, kSignedAccount, kSignedDevice, kSignedKey),
       cat({bytes_of(kRegisterFirstSigLabel), short_nonce, bytes_of(kSignedAccount), bytes_of(kSignedDevice), kSignedKey}), 117},
      {"register-device", register_device_sig_payload(kSignedAccount, kTarget, kSignedKey),
       cat({bytes_of(kRegisterDeviceSigLabel), bytes_of(kSignedAccount), bytes_of(kTarget), kSignedKey}), 115},
      {"device-admin Remove", device_admin_sig_payload(kNonce, kSignedAccount, kSignedDevice, kTarget, DeviceAction::Remove),
       cat({bytes_of(kDeviceAdminSigLabel), kNonce, bytes_of(kSignedAccount), bytes_of(kSignedDevice), bytes_of(kTarget), {1}}),
       107 + kNonce.size()},
      {"device-admin GrantAdmin",
       device_admin_sig_payload(kNonce, kSignedAccount, kSignedDevice, kTarget, DeviceAction::GrantAdmin),
       cat({bytes_of(kDeviceAdminSigLabel), kNonce, bytes_of(kSignedAccount), bytes_of(kSignedDevice), bytes_of(kTarget), {2}}),
       107 + kNonce.size()},
      {"device-admin RevokeAdmin on another connection's nonce",
       device_admin_sig_payload(short_nonce, kSignedAccount, kSignedDevice, kTarget, DeviceAction::RevokeAdmin),
       cat({bytes_of(kDeviceAdminSigLabel), short_nonce, bytes_of(kSignedAccount), bytes_of(kSignedDevice), bytes_of(kTarget),
            {3}}),
       110},
      // Fields of any length are taken as given, without checks.
      {"auth with empty ids", auth_sig_payload(short_nonce, "", ""),
       cat({bytes_of(kAuthSigLabel), short_nonce}), 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as hex so that a failure prints readable bytes; EXPECT lets the remaining cases
    // run.
    EXPECT_EQ(to_hex(c.payload), to_hex(c.expected));
    EXPECT_EQ(c.payload.size(), c.expected_size);
  }
}

// The nonce is what separates one connection's signatures from another's;
// register-device has none and must not vary.
TEST(SignedPayloads, OnlyNoncedPayloadsChangeWithTheNonce) {
  // As long as kNonce, so the payloads below can differ only by content, not by length.
  const Bytes other_nonce(32, 0x99);
  EXPECT_NE(auth_sig_payload(kNonce, kSignedAccount, kSignedDevice), auth_sig_payload(other_nonce, kSignedAccount, kSignedDevice));
  EXPECT_NE(device_admin_sig_payload(kNonce, kSignedAccount, kSignedDevice, kTarget, DeviceAction::Remove),
            device_admin_sig_payload(other_nonce, kSignedAccount, kSignedDevice, kTarget, DeviceAction::Remove));
  EXPECT_EQ(register_device_sig_payload(kSignedAccount, kTarget, kSignedKey), register_device_sig_payload(kSignedAccount, kTarget, kSignedKey));
}

}  // namespace
}  // namespace quorvel::sync_proto
