// The update manifest: the JSON document at the update endpoint that says
// which version is current and where each platform's build of it lies.
//
//   {"version": "0.2.38", "notes": "text", "pub_date": "RFC 3339",
//    "platforms": {"linux-x86_64": {"url": "https://…",
//                                   "signature": "<Base64 of the .minisig text>"}}}
//
// Members the program does not know are ignored; "notes" and "pub_date" may
// be missing. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/minisign.h"

namespace quorvel::app_lib::update {

// A manifest longer than this is refused unread.
inline constexpr size_t MAX_MANIFEST_BYTES = 64 * 1024;

// The platform key of this build, e.g. "linux-x86_64".
std::string_view current_platform();

// A newer version offered for this machine.
struct Offer {
  std::string version;
  std::string notes;  // empty when the manifest has none
  std::string url;    // https only
  Signature signature;
};

// What the manifest offers a program of `running_version` on `platform`:
// nullopt when its version is not newer, or when it has no build for the
// platform. Fails on a document that is too long, not JSON, or whose
// members that matter have the wrong form (a version that is no version, a
// download address other than https, a signature that is not one).
// `running_version` must be a valid version (a programming error otherwise).
Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view running_version,
                                           std::string_view platform);

}  // namespace quorvel::app_lib::update
