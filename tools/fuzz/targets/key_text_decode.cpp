// Fuzz target: the key text reader. Whatever it accepts must write back to
// a canonical text that reads as the same 32 bytes; whatever it refuses must
// carry a count within what the reader can have seen and render its
// display text. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/crypto/key_text.h"

using namespace quorvel::sync::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = crockford_decode32(text);
  if (!read) {
    const RecoveryCodeError& error = read.error();
    if (error.kind == RecoveryCodeError::Kind::BadLength && error.count > kKeyTextSymbols + 1) {
      std::abort();
    }
    if (error.kind == RecoveryCodeError::Kind::BadLength && error.count == kKeyTextSymbols) {
      std::abort();  // 52 symbols are never a length fault
    }
    if (display_text(error).empty() || debug_form(error).empty()) std::abort();
    return 0;
  }
  const std::string written = crockford_encode32(*read);
  if (written.size() != 64) std::abort();
  const auto again = crockford_decode32(written);
  if (!again || *again != *read) std::abort();
  if (crockford_encode32(*again) != written) std::abort();
  return 0;
}
