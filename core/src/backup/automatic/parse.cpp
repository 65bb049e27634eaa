/*
 * Builds an AutoFile from JSON by descending from the top-level object into the ledger and the
 * released lists. QV_TRY and QV_ASSIGN return at the first error, so no partly filled record gets
 * out. Each level passes down a `where` text that tells the reader's messages which element is
 * meant. Top-level members may be absent, while members of list entries are required.
 */
#include "backup/automatic/parse.h"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "backup/strict_json.h"
#include "text/debug_form.h"

namespace quorvel::backup::automatic {
namespace {

using nlohmann::json;
namespace jr = json_read;

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::string element_name(std::string_view where, size_t index) {
  return fmt::format("{}[{}]", where, index);
}

// Fails both when the key is absent and when its value is not text.
Result<std::string> required_text(const json& object, std::string_view key, std::string_view where) {
  QV_ASSIGN(const json* value, jr::required(object, key, where));
  return jr::as_text(*value, jr::member_name(where, key));
}

Result<LedgerEntry> parse_ledger_entry(const json& value, std::string_view where) {
  QV_TRY(jr::expect_object(value, where));
  // Runs before the members are read, so an unknown key is reported ahead of a missing one.
  QV_TRY(jr::only_known_keys(value, {"file", "dir", "salt", "seq"}, where));
  LedgerEntry entry;
  QV_ASSIGN(entry.file, required_text(value, "file", where));
  QV_ASSIGN(entry.dir, required_text(value, "dir", where));
  QV_ASSIGN(entry.salt, required_text(value, "salt", where));
  QV_ASSIGN(const json* seq, jr::required(value, "seq", where));
  // Takes the full 64-bit range; that seq lies below next_seq is left to check, which sees the
  // whole record.
  QV_ASSIGN(entry.seq, jr::as_unsigned(*seq, U64_MAX, jr::member_name(where, "seq")));
  return entry;
}

Result<Released> parse_released(const json& value, std::string_view where) {
  QV_TRY(jr::expect_object(value, where));
  QV_TRY(jr::only_known_keys(value, {"file", "dir", "why"}, where));
  Released entry;
  QV_ASSIGN(entry.file, required_text(value, "file", where));
  QV_ASSIGN(entry.dir, required_text(value, "dir", where));
  QV_ASSIGN(entry.why, required_text(value, "why", where));
  return entry;
}

// Keeps the array's order, which matters for "released": record_notes drops entries from the front
// as the oldest. The second element is named "released[1]" in errors.
Result<std::vector<Released>> parse_released_list(const json& value, std::string_view where) {
  QV_TRY(jr::expect_array(value, where));
  std::vector<Released> entries;
  for (size_t i = 0; i < value.size(); ++i) {
    QV_ASSIGN(Released entry, parse_released(value[i], element_name(where, i)));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The keys are space ids, so they are not compared with a fixed set, unlike the keys of the other
// objects. A space with an empty array stays in the map with an empty list.
Result<std::map<std::string, std::vector<LedgerEntry>>> parse_ledger(const json& value) {
  QV_TRY(jr::expect_object(value, "ledger"));
  std::map<std::string, std::vector<LedgerEntry>> ledger;
  for (const auto& [space, files] : value.items()) {
    std::string where = fmt::format("ledger[{}]", text::debug_str(space));
    QV_TRY(jr::expect_array(files, where));
    std::vector<LedgerEntry> entries;
    for (size_t i = 0; i < files.size(); ++i) {
      QV_ASSIGN(LedgerEntry entry, parse_ledger_entry(files[i], element_name(where, i)));
      entries.push_back(std::move(entry));
    }
    ledger[space] = std::move(entries);
  }
  return ledger;
}

}  // namespace

Result<AutoFile> parse(std::string_view text) {
  constexpr std::string_view TOP = "顶层";
  // "ledger" is a map from space ids: there a repeated id keeps its last array.
  QV_ASSIGN(json value, jr::parse_strict(text, "ledger"));
  QV_TRY(jr::expect_object(value, TOP));
  // An unknown key fails the whole parse, so a misspelt setting can't silently fall back to its
  // default.
  QV_TRY(jr::only_known_keys(value,
                             {"enabled", "every_minutes", "keep", "next_seq", "last_success_at",
                              "last_result", "ledger", "released", "last_retry"},
                             TOP));
  // Starts from the defaults, and each block below overwrites one field only if its key is
  // present.
  AutoFile file;
  if (const json* enabled = jr::member(value, "enabled")) {
    QV_ASSIGN(file.enabled, jr::as_bool(*enabled, "enabled"));
  }
  if (const json* every = jr::member(value, "every_minutes")) {
    QV_ASSIGN(std::uint64_t minutes, jr::as_unsigned(*every, U32_MAX, "every_minutes"));
    // Can't lose bits, since the value was read with U32_MAX as its bound. The same holds for
    // `keep` below.
    file.every_minutes = static_cast<std::uint32_t>(minutes);
  }
  if (const json* keep = jr::member(value, "keep")) {
    QV_ASSIGN(std::uint64_t copies, jr::as_unsigned(*keep, U32_MAX, "keep"));
    file.keep = static_cast<std::uint32_t>(copies);
  }
  // If the key is absent, the default stands, and check then measures the ledger's seqs against
  // that default.
  if (const json* next_seq = jr::member(value, "next_seq")) {
    QV_ASSIGN(file.next_seq, jr::as_unsigned(*next_seq, U64_MAX, "next_seq"));
  }
  // Read as optional because the writer stores null when there is no text.
  if (const json* last_success = jr::member(value, "last_success_at")) {
    QV_ASSIGN(file.last_success_at, jr::as_optional_text(*last_success, "last_success_at"));
  }
  if (const json* last_result = jr::member(value, "last_result")) {
    QV_ASSIGN(file.last_result, jr::as_optional_text(*last_result, "last_result"));
  }
  if (const json* ledger = jr::member(value, "ledger")) {
    QV_ASSIGN(file.ledger, parse_ledger(*ledger));
  }
  if (const json* released = jr::member(value, "released")) {
    QV_ASSIGN(file.released, parse_released_list(*released, "released"));
  }
  // Shares the entry form of "released", so "why" is required here too.
  if (const json* retry = jr::member(value, "last_retry")) {
    QV_ASSIGN(file.last_retry, parse_released_list(*retry, "last_retry"));
  }
  return file;
}

}  // namespace quorvel::backup::automatic
