// The texts the user sees for the relay and account server's error codes
// and for byte counts. Pure; safe from any thread; neither can fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::sync::transport {

// The sentence for a server error code (compared whole and case-sensitively).
// `detail` is the server's own text, used only for codes without a sentence
// of their own: "服务器拒绝:" followed by it unchanged.
std::string human_err(std::string_view code, std::string_view detail);

// A byte count for the user: below 2^30 bytes in MB (2^20), from there in GB
// (2^30), one digit after the point, ties to the even digit: "1.5 MB".
std::string human_bytes(uint64_t bytes);

}  // namespace quorvel::sync::transport
