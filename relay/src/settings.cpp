/*
 * Reads the relay's settings from a file holding one flat JSON object. A table ties each accepted
 * name to its largest value and to a function that stores it; the reader parses the whole text,
 * then looks up, checks and stores the members one at a time. A key that is left out keeps what a
 * fresh Settings holds. The first problem ends the read with an error that names the file, so a
 * half-filled Settings is never returned.
 */
#include "settings.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel::relay {
namespace {

// One key of the file: its name, the largest value its field can hold, and
// where the value goes.
struct Key {
  std::string_view name;
  // Must fit the type that `put` casts to. With kU64Max on a uint32_t field, 4294967297 would pass
  // the check and be stored as 1.
  uint64_t max;
  // A plain function pointer is enough because the lambdas capture nothing, and it lets the table
  // be constexpr. It expects a value already checked against `max`.
  void (*put)(Settings&, uint64_t);
};

// Taken from the count type of Millis, so the cast in millis() cannot change an accepted value.
constexpr uint64_t kMillisMax = static_cast<uint64_t>(std::numeric_limits<Millis::rep>::max());
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// Follows the platform: where size_t has 32 bits, a larger byte count is refused, not cut down.
constexpr uint64_t kSizeMax = std::numeric_limits<size_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

Millis millis(uint64_t v) { return Millis(static_cast<Millis::rep>(v)); }

// A setting can be set from the file only if it has a row here; without one its key is refused as
// unknown.
constexpr Key kKeys[] = {
    {"idle_close_ms", kMillisMax, [](Settings& s, uint64_t v) { s.idle_close = millis(v); }},
    {"pair_slot_life_ms", kMillisMax, [](Settings& s, uint64_t v) { s.pair_slot_life = millis(v); }},
    {"mail_max_age_ms", kMillisMax, [](Settings& s, uint64_t v) { s.mail_max_age = millis(v); }},
    {"sweep_interval_ms", kMillisMax, [](Settings& s, uint64_t v) { s.sweep_interval = millis(v); }},
    {"session_rate_window_ms", kMillisMax,
     [](Settings& s, uint64_t v) { s.session_rate_window = millis(v); }},
    {"sessions_per_window", kU32Max,
     [](Settings& s, uint64_t v) { s.sessions_per_window = static_cast<uint32_t>(v); }},
    {"max_message_bytes", kSizeMax,
     [](Settings& s, uint64_t v) { s.max_message_bytes = static_cast<size_t>(v); }},
    {"queue_bytes", kSizeMax, [](Settings& s, uint64_t v) { s.queue_bytes = static_cast<size_t>(v); }},
    {"mailbox_quota_bytes", kU64Max, [](Settings& s, uint64_t v) { s.mailbox_quota_bytes = v; }},
    {"seat_limit", kU32Max, [](Settings& s, uint64_t v) { s.seat_limit = static_cast<uint32_t>(v); }},
    {"anonymous_life_ms", kMillisMax, [](Settings& s, uint64_t v) { s.anonymous_life = millis(v); }},
    {"pair_join_failures_per_conn", kU32Max,
     [](Settings& s, uint64_t v) { s.pair_join_failures_per_conn = static_cast<uint32_t>(v); }},
    {"pair_join_failures_per_address", kU32Max,
     [](Settings& s, uint64_t v) { s.pair_join_failures_per_address = static_cast<uint32_t>(v); }},
    {"pair_join_address_window_ms", kMillisMax,
     [](Settings& s, uint64_t v) { s.pair_join_address_window = millis(v); }},
    {"pair_join_addresses", kU32Max,
     [](Settings& s, uint64_t v) { s.pair_join_addresses = static_cast<uint32_t>(v); }},
    {"pair_slots_per_device", kU32Max,
     [](Settings& s, uint64_t v) { s.pair_slots_per_device = static_cast<uint32_t>(v); }},
    {"node_beat_ms", kMillisMax, [](Settings& s, uint64_t v) { s.node_beat = millis(v); }},
    {"node_dead_ms", kMillisMax, [](Settings& s, uint64_t v) { s.node_dead = millis(v); }},
    {"direct_take_ms", kMillisMax, [](Settings& s, uint64_t v) { s.direct_take = millis(v); }},
};

// The match is exact, upper and lower case included. The pointer leads into the constant table, so
// it stays valid; null means no such key.
const Key* find_key(std::string_view name) {
  for (const Key& key : kKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

}  // namespace

Result<Settings> read_settings_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A directory opens like a file and then reads as nothing.
  std::error_code ec;
  // The overload with an error code is used because the other one throws when the path cannot be
  // examined.
  if (!in.is_open() || std::filesystem::is_directory(path, ec)) {
    return fail(fmt::format("The settings file {} could not be read.", path));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return fail(fmt::format("The settings file {} could not be read.", path));
  }

  // Parsed without exceptions; a duplicate key keeps its last value, as the
  // JSON library reads objects.
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  // An empty file ends here as well, since no text is not a JSON value.
  if (doc.is_discarded()) {
    return fail(fmt::format("The settings file {} is not valid JSON.", path));
  }
  // Without this check an array would reach the loop with its indexes as key names.
  if (!doc.is_object()) {
    return fail(fmt::format("The settings file {} does not hold one JSON object.", path));
  }

  // The object {} is accepted and returns these values untouched.
  Settings settings;
  for (const auto& [name, value] : doc.items()) {
    const Key* key = find_key(name);
    if (key == nullptr) {
      return fail(fmt::format("The settings file {} has the unknown key \"{}\".", path, name));
    }
    // Only unsigned JSON integers pass: 0, negative numbers, fractions
    // (even 5.0), strings and booleans are refused alike.
    if (!value.is_number_unsigned() || value.get<uint64_t>() == 0 ||
        value.get<uint64_t>() > key->max) {
      // For seat_limit, 4294967295 is the last value taken and 4294967296 lands here. The type
      // test has to come first in the condition, because get<uint64_t>() throws on a string.
      return fail(fmt::format(
          "The settings file {} gives \"{}\" a value that is not a positive whole number in range.",
          path, name));
    }
    key->put(settings, value.get<uint64_t>());
  }
  return settings;
}

}  // namespace quorvel::relay
