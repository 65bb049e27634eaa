// Fuzz target: the pairing message reader and the readers of the two
// sealed records. The first input byte picks the reader (0 mod 3: the
// message, 1: the account grant, 2: the device enrolment), the rest is its
// input. Whatever a reader accepts must write back to bytes that read as the
// same value; a refusal must be Decode. A difference aborts.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sync/pair/pair_wire.h"

using namespace quorvel::sync::pair;

namespace {

template <class T, class Write, class Read>
void check_round_trip(std::span<const uint8_t> input, Write write, Read read) {
  const auto first = read(input);
  if (!first) {
    if (!(first.error() == PairError::decode())) std::abort();
    return;
  }
  const auto again = read(write(*first));
  if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_round_trip<PairWire>(rest, encode_wire, decode_wire);
      break;
    case 1:
      check_round_trip<AccountGrant>(rest, write_account_grant, read_account_grant);
      break;
    default:
      check_round_trip<DeviceEnroll>(rest, write_device_enroll, read_device_enroll);
      break;
  }
  return 0;
}
