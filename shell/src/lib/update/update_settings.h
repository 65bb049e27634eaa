// Where the self-update service looks for updates and which key it trusts:
// the application context's values, unless the environment names others
// (QUORVEL_UPDATE_ENDPOINT, QUORVEL_UPDATE_PUBKEY; set and non-empty), which
// lets a test serve its own manifest signed with its own key. Read once at
// start by the shell.
//
// Safe from any thread as long as nobody changes the environment meanwhile.
#pragma once

#include <string>

namespace quorvel::app_lib::update {

inline constexpr const char* UPDATE_ENDPOINT_ENV = "QUORVEL_UPDATE_ENDPOINT";
inline constexpr const char* UPDATE_PUBKEY_ENV = "QUORVEL_UPDATE_PUBKEY";

struct UpdateSettings {
  std::string endpoint;    // the manifest's address
  std::string public_key;  // Base64 of a minisign public-key text
};

UpdateSettings update_settings_from_environment();

}  // namespace quorvel::app_lib::update
