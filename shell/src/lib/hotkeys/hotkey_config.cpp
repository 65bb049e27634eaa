#include "hotkeys/hotkey_config.h"

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hotkeys/replace_file.h"

namespace quorvel::app_lib::hotkeys {
namespace {

using nlohmann::json;

// The parser keeps one of two equal keys without a word, so the keys of the
// top-level object are counted as they are read (they arrive at depth 1;
// keys of nested objects come deeper).
json parse_noting_duplicates(std::string_view text, bool& duplicate) {
  std::set<std::string> seen;
  json::parser_callback_t note_key = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  return json::parse(text, note_key, /*allow_exceptions=*/false);
}

const std::string* string_member(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

std::string json_string(const std::string& text) {
  // Non-ASCII stays UTF-8 (ensure_ascii off). The texts come from JSON and
  // are valid UTF-8; `replace` only keeps a stray byte from throwing.
  return json(text).dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

}  // namespace

std::optional<std::filesystem::path> hotkeys_path(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  return *config_dir / HOTKEYS_FILE_NAME;
}

std::optional<HotkeyConfig> read_hotkey_config(std::string_view text) {
  bool duplicate = false;
  json doc = parse_noting_duplicates(text, duplicate);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  if (doc.is_object()) {
    const std::string* capture = string_member(doc, "capture");
    const std::string* notebook = string_member(doc, "notebook");
    if (capture == nullptr || notebook == nullptr) return std::nullopt;
    return HotkeyConfig{*capture, *notebook};
  }
  if (doc.is_array() && doc.size() == 2 && doc[0].is_string() && doc[1].is_string()) {
    return HotkeyConfig{doc[0].get<std::string>(), doc[1].get<std::string>()};
  }
  return std::nullopt;
}

std::string hotkey_config_text(const HotkeyConfig& config) {
  return fmt::format("{{\n  \"capture\": {},\n  \"notebook\": {}\n}}", json_string(config.capture),
                     json_string(config.notebook));
}

HotkeyConfig load_hotkey_config(const std::optional<std::filesystem::path>& file) {
  if (!file) return {};
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return read_hotkey_config(text.str()).value_or(HotkeyConfig{});
}

Status save_hotkey_config(const std::optional<std::filesystem::path>& file, const HotkeyConfig& config) {
  if (!file) return {};
  std::filesystem::path dir = file->parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("建目录失败 {}:{}", dir.string(), ec.message()));
  }
  return replace_file(*file, hotkey_config_text(config));
}

}  // namespace quorvel::app_lib::hotkeys
