/*
 * Builds the update settings from the process environment, falling back to the application
 * context's constant for each value separately, so overriding the endpoint alone keeps the
 * built-in key.
 */
#include "update/update_settings.h"

#include <cstdlib>
#include <string_view>

#include "app_context.h"

namespace quorvel::app_lib::update {
namespace {

std::string from_environment(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so exporting it blank can't erase the built-in value.
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace

UpdateSettings update_settings_from_environment() {
  return UpdateSettings{
      .endpoint = from_environment(UPDATE_ENDPOINT_ENV, UPDATE_ENDPOINT),
      .public_key = from_environment(UPDATE_PUBKEY_ENV, UPDATE_PUBLIC_KEY),
  };
}

}  // namespace quorvel::app_lib::update
