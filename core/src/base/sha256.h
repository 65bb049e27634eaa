// SHA-256 written as 64 lower-case hex digits, two per byte in digest order:
// the form image ops and move fingerprints carry. Pure; safe from any thread.
#pragma once

#include <span>
#include <string>

namespace quorvel {

std::string sha256_hex(std::span<const unsigned char> bytes);

}  // namespace quorvel
