/*
 * Plays scripted command calls against an application and compares each masked answer with fixed
 * text. Arguments first have "$name" swapped for the stored id; answers go through the reverse
 * swap and have times and device ids blanked. Both directions share one map of names, which run()
 * extends as steps succeed, so a step can only use a name kept or given before it.
 */
#include "board_script.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "setup/managed_state.h"

namespace quorvel::testing {

using app_lib::dispatch::Json;

Snapshot BoardScript::rows() { return app_.main_snapshot(); }

Json BoardScript::resolve(const Json& value) const {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // A name that was never kept makes at() throw, so a misspelled "$name" never reaches the
    // command as literal text.
    if (text.starts_with("$")) return Json(ids_.at(text.substr(1)));
    return value;
  }
  if (value.is_array() || value.is_object()) {
    Json out = value;
    for (auto& element : out) element = resolve(element);
    return out;
  }
  return value;
}

void BoardScript::mask(Json& value) const {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const bool time = it.key() == "created_at" || it.key() == "done_at" || it.key() == "sealed_at";
      // A null time stays null, so a script can still tell an unset done_at from a set one.
      if (time && it.value().is_string()) {
        it.value() = "<time>";
      } else if (it.key() == "born_device" && it.value().is_string()) {
        it.value() = "<device>";
      } else {
        mask(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) mask(element);
  } else if (value.is_string()) {
    for (const auto& [name, id] : ids_) {
      if (value == id) value = "$" + name;
    }
  }
}

std::string BoardScript::mask_ids(std::string text) const {
  for (const auto& [name, id] : ids_) {
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at)) {
      text.replace(at, id.size(), "$" + name);
    }
  }
  return text;
}

std::string BoardScript::masked(const std::string& answer) const {
  if (answer.starts_with("error: ") || answer == "unhandled") return mask_ids(answer);
  Json parsed = Json::parse(answer);
  mask(parsed);
  return parsed.dump();
}

std::string BoardScript::raw_call(const std::string& command, const Json& args) {
  // A step whose arguments are written {} holds null; it becomes an empty object here so that
  // spaceId can be added.
  Json resolved = resolve(args.is_null() ? Json::object() : args);
  if (!resolved.contains("spaceId")) resolved["spaceId"] = "main";
  return app_.call(command, resolved);
}

std::string BoardScript::call(const std::string& command, const Json& args) {
  return masked(raw_call(command, args));
}

void BoardScript::run(std::span<const ScriptStep> steps) {
  for (const ScriptStep& step : steps) {
    SCOPED_TRACE(step.command + " " + step.args.dump());
    const bool refusal = step.expected.starts_with("error: ");
    Snapshot before;
    if (refusal) before = rows();
    const std::string answer = raw_call(step.command, step.args);
    // The id is stored before the comparison below, so the step that creates a column can itself
    // expect "$review".
    if (!step.keep.empty() && !answer.starts_with("error: ")) {
      ids_[step.keep] = Json::parse(answer).get<std::string>();
    }
    EXPECT_EQ(masked(answer), step.expected);
    // Compared whole, printed not: the snapshot holds every table.
    if (refusal) {
      EXPECT_TRUE(rows() == before) << "a refusal changed the space";
    }
  }
}

}  // namespace quorvel::testing
