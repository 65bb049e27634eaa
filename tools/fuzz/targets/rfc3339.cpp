// Fuzz target: the RFC 3339 date-time parser. Any input must be answered
// without a crash; whatever it accepts must render as a 24-byte canonical
// text that parses back to the same instant and renders identically again.
// A difference aborts.
#include "replay/rfc3339.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto instant = replay::parse_rfc3339_millis(text);
  if (!instant.ok()) {
    if (instant.error().message.empty()) std::abort();
    return 0;
  }

  const std::string canonical = replay::format_utc_millis(*instant);
  if (canonical.size() != 24) std::abort();
  auto again = replay::parse_rfc3339_millis(canonical);
  if (!again.ok() || *again != *instant) std::abort();
  if (replay::format_utc_millis(*again) != canonical) std::abort();
  return 0;
}
