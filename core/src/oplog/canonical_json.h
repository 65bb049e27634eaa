// The one written form of op payloads: compact JSON with the members of every
// object in ascending byte order of their keys, at every depth, and strings
// escaped only where JSON requires it (quotation mark, reverse solidus and
// characters below U+0020). Two devices that hold the same value therefore
// store byte-identical payload texts. The form is on disk and on the wire:
// never change it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace quorvel::oplog {

// The canonical text of any value. Strings are written byte for byte, so a
// value holding bytes that are not UTF-8 gives a text that is not JSON: use
// this form for values known to be well-formed (parsed ones, messages).
std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);

// The canonical text of a payload that is about to be stored, or the refusal
// naming the first member whose key or string value is not well-formed UTF-8
// (members visited in the canonical order). The op writers' backstop behind
// the checks of the operations.
Result<std::string> checked_canonical_json(const nlohmann::json& value);

}  // namespace quorvel::oplog
