// The one written form of op payloads: compact JSON with the members of every
// object in ascending byte order of their keys, at every depth, and strings
// escaped only where JSON requires it (quotation mark, reverse solidus and
// characters below U+0020). Two devices that hold the same value therefore
// store byte-identical payload texts. The form is on disk and on the wire:
// never change it. Integers are written as integers and floats in their
// shortest round-trip form with a fraction or exponent, so 1 and 1.0 are two
// different texts. Pure functions; safe on any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::cbor {

// The canonical text of any value. Strings are written byte for byte, so a
// value holding bytes that are not UTF-8 gives a text that is not JSON: use
// this form for values known to be well-formed (parsed ones, messages).
std::string canonical_text(const nlohmann::json& value);
std::string canonical_text(const nlohmann::ordered_json& value);

// Payload equality: the canonical texts are equal. Unlike the JSON library's
// operator==, 1 and 1.0 differ (and 0.0 and -0.0 differ).
bool payload_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace quorvel::cbor
