// Wire constants of the relay and account server protocol: the labels that
// open each byte string a device signs. Device and server must hold the same
// values, and signatures already stored or in flight depend on them: never
// change them, never reuse one for another purpose. A new payload kind gets
// a new label; a changed payload layout gets a new version number.
//
// Compile-time constants; safe from any thread.
#pragma once

#include <string_view>

namespace quorvel::sync_proto {

// Product word, purpose, version. Each label's length is part of the
// protocol (the payload lengths follow from them), hence the checks below.
inline constexpr std::string_view kAuthSigLabel = "quorvel/relay-auth/1";
inline constexpr std::string_view kRegisterFirstSigLabel = "quorvel/relay-register-first/1";
inline constexpr std::string_view kRegisterDeviceSigLabel = "quorvel/relay-register-device/1";
inline constexpr std::string_view kDeviceAdminSigLabel = "quorvel/relay-device-admin/1";

static_assert(kAuthSigLabel.size() == 20);
static_assert(kRegisterFirstSigLabel.size() == 30);
static_assert(kRegisterDeviceSigLabel.size() == 31);
static_assert(kDeviceAdminSigLabel.size() == 28);

}  // namespace quorvel::sync_proto
