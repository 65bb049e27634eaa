// The one refusal of text that is not well-formed UTF-8. Such bytes are not
// JSON text: an op carrying them could be stored here but decoded by no
// peer, so every operation that stores text given to it checks it first,
// and the op writers refuse it again as a backstop. The sentence names the
// field and never repeats the bytes. Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::text {

// "{field} 不是合法的 UTF-8 文本,拒绝写入"
std::string not_utf8_message(std::string_view field);

// Nothing when the value is well-formed UTF-8, else the refusal naming the
// field.
Status ensure_utf8(std::string_view field, std::string_view value);
// The same for a value that may be absent; absent passes.
Status ensure_optional_utf8(std::string_view field, std::optional<std::string_view> value);

}  // namespace quorvel::text
