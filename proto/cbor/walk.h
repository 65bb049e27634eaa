// The well-formedness walk: checks that bytes hold CBOR items this codec's
// reader accepts, without building any value. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cbor/decoded.h"
#include "cbor/reader.h"

namespace quorvel::cbor {

// Length in bytes of the one well-formed item at the front of `input`
// (whatever follows it is not looked at).
Decoded<size_t> walk_item(std::span<const uint8_t> input, ReaderOptions options = {});

// `input` holds exactly one well-formed item and nothing after it.
Checked check_well_formed(std::span<const uint8_t> input, ReaderOptions options = {});

}  // namespace quorvel::cbor
