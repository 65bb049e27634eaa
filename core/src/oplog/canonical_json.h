// The one written form of op payloads: compact JSON with the members of every
// object in ascending byte order of their keys, at every depth, and strings
// escaped only where JSON requires it (quotation mark, reverse solidus and
// characters below U+0020). Two devices that hold the same value therefore
// store byte-identical payload texts. The form is on disk and on the wire:
// never change it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::oplog {

std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);

}  // namespace quorvel::oplog
