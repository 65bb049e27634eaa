// Fuzz target: reading a typed pairing code. Whatever it accepts must be a
// slot of nine digits and a canonical secret that pair_code writes back to
// a code reading as the same; whatever it refuses must carry a count the
// walk can have reached and render its sentence. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/pair/pair_code.h"

using namespace quorvel::sync::pair;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_pair_code(typed);
  if (!parsed) {
    const PairCodeError& error = parsed.error();
    if (error.kind == PairCodeError::Kind::BadSecretLength &&
        (error.count > kSecretSymbols + 1 || error.count == kSecretSymbols)) {
      std::abort();
    }
    if (error.kind == PairCodeError::Kind::BadSecretChar && error.character.empty()) std::abort();
    if (text_of(error).empty()) std::abort();
    return 0;
  }
  if (parsed->slot >= kSlotLimit) std::abort();
  const std::string code = pair_code(parsed->slot, parsed->secret);
  if (code.size() != 19) std::abort();
  const auto again = parse_pair_code(code);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
