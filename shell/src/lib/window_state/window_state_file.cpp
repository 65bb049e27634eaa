/*
 * Reads and writes window geometry as JSON keyed by window label. Reading passes through one
 * tolerant parser that turns an unreadable file or bad JSON into an empty result, after which each
 * entry is checked on its own. Writing goes through a temporary file and a rename, so a reader
 * finds either the previous content or the complete new one.
 */
#include "window_state/window_state_file.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context.h"
#include "test_mode.h"

namespace quorvel::app_lib::window_state {
namespace {

using nlohmann::json;

std::optional<json> read_json(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON, including an empty file, comes back as a discarded value.
  json parsed = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<int> int_member(const json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_number_integer()) return std::nullopt;
  int64_t value = found->get<int64_t>();
  // The bound keeps the narrowing to int in range and drops absurd coordinates: 1000000 is
  // accepted, 1000001 isn't. Negative values pass, as a position may need them.
  if (value < -1'000'000 || value > 1'000'000) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<Geometry> geometry_of(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto x = int_member(entry, "x");
  auto y = int_member(entry, "y");
  auto width = int_member(entry, "width");
  auto height = int_member(entry, "height");
  auto maximized = entry.find("maximized");
  // A position may be zero or negative, but a size must be positive.
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  if (maximized == entry.end() || !maximized->is_boolean()) return std::nullopt;
  return Geometry{*x, *y, *width, *height, maximized->get<bool>()};
}

}  // namespace

std::filesystem::path file_in(const std::filesystem::path& config_dir) {
  return config_dir / (test_mode() ? TEST_FILE_NAME : FILE_NAME);
}

States load(const std::filesystem::path& file) {
  States states;
  std::optional<json> parsed = read_json(file);
  if (!parsed || !parsed->is_object()) return states;
  for (const auto& [label, entry] : parsed->items()) {
    // Skipped on reading as well as on writing, so an entry put there by other means has no
    // effect.
    if (label == CAPTURE_LABEL) continue;
    if (auto geometry = geometry_of(entry)) states.emplace(label, *geometry);
  }
  return states;
}

Status save(const std::filesystem::path& file, const States& states) {
  json doc = json::object();
  for (const auto& [label, g] : states) {
    if (label == CAPTURE_LABEL) continue;
    doc[label] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height},
                  {"maximized", g.maximized}};
  }
  // The error_code overloads report failure without throwing. A failed directory creation isn't
  // checked here; it shows up when the temporary file can't be written.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path temp = file;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2);
    // Flushing before the check brings out errors still held in the buffer, such as a full disk.
    // The enclosing block then closes the file before it is renamed.
    if (!out.flush()) return fail(fmt::format("写窗口状态失败:{}", temp.string()));
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) return fail(fmt::format("写窗口状态失败:{}:{}", file.string(), ec.message()));
  return {};
}

// Looks at the flag alone, without the geometry checks of load: an entry holding just "maximized":
// true gives true here, while load drops it.
bool notebook_saved_maximized(const std::filesystem::path& file) {
  std::optional<json> parsed = read_json(file);
  if (!parsed || !parsed->is_object()) return false;
  auto notebook = parsed->find(NOTEBOOK_LABEL);
  if (notebook == parsed->end() || !notebook->is_object()) return false;
  auto maximized = notebook->find("maximized");
  return maximized != notebook->end() && maximized->is_boolean() && maximized->get<bool>();
}

}  // namespace quorvel::app_lib::window_state
