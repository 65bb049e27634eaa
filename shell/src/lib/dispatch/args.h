// Reading a command's arguments out of the one JSON object a page sends.
// Each argument is looked up by its key alone; keys a command doesn't read
// are ignored. A failure is the sentence the page receives:
// "invalid args `{key}` for command `{command}`: {reason}", and the command's
// body never runs.
//
// A plain view of the caller's object; use on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "sync_proto/device_action.h"

namespace quorvel::app_lib::dispatch {

using Json = nlohmann::ordered_json;

// How a device is administered: the protocol's own value.
using DeviceAction = sync_proto::DeviceAction;

// A page of comments resumes after (creation time, comment id).
struct CommentCursor {
  std::string created_at;
  std::string id;
  friend bool operator==(const CommentCursor&, const CommentCursor&) = default;
};

class Args {
 public:
  // `args` is whatever the page sent; anything but an object fails at the
  // first keyed argument read.
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::string_view command() const { return command_; }

  // A string; the empty string is accepted (the command judges it).
  Result<std::string> text(std::string_view key) const;
  // A string, or none for a missing key or null.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // An integer within signed 64 bits, or none; a fraction is refused.
  Result<std::optional<int64_t>> optional_int(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<DeviceAction> device_action(std::string_view key) const;
  // Exactly two strings, or none.
  Result<std::optional<CommentCursor>> optional_cursor(std::string_view key) const;

 private:
  // The value under the key: nullptr when missing; an error when the
  // arguments are not an object at all.
  Result<const Json*> lookup(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view reason) const;
  Error missing(std::string_view key) const;
  Error wrong_kind(std::string_view key, const Json& value, std::string_view expected) const;

  std::string_view command_;
  const Json& args_;
};

// How the JSON reader names a value it did not expect ("null", "integer `5`").
std::string describe_json_value(const Json& value);

}  // namespace quorvel::app_lib::dispatch
