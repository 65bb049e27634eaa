// The strict reader of payload JSON text (op-log and quarantine rows). It
// accepts exactly one JSON value, optionally surrounded by JSON white space,
// and refuses what a lenient reader lets through: numbers that overflow a
// double (1e999), NaN and infinities, a lone surrogate escape ("\ud800"), a
// key given twice in one object, text that is not UTF-8, and more than 256
// levels of arrays and objects. Never throws on malformed input. Pure; safe
// on any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cbor/decoded.h"

namespace quorvel::cbor {

inline constexpr size_t kMaxJsonDepth = 256;

Decoded<nlohmann::json> parse_strict_json(std::string_view text);

// Whether two payload texts hold the same payload: both are read strictly and
// their canonical texts compared (1 and 1.0 differ; member order and white
// space do not matter). A text the strict reader refuses is a failure.
Decoded<bool> payload_text_equal(std::string_view a, std::string_view b);

}  // namespace quorvel::cbor
