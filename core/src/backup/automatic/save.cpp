/*
 * Turns the state into JSON text in memory, then hands the bytes to an atomic save. Serialising
 * first means that a state which can't be expressed as JSON fails before anything is written. The
 * keys and value forms have to match what parse accepts, since it refuses unknown keys.
 */
#include "backup/automatic/save.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/atomic_save.h"

namespace quorvel::backup::automatic {
namespace {

using nlohmann::ordered_json;

// Each text has one placeholder for the detail of the step that failed.
constexpr io::SaveTexts SAVE_TEXTS{
    .make_dir = "建配置目录失败:{}",
    .create_temp = "建临时设置失败:{}",
    .write_temp = "写临时设置失败:{}",
    .publish = "发布自动备份设置失败:{}",
    .sync_dir = "同步配置目录失败:{}",
};

AutoError io_error(std::string detail) { return AutoError{AutoError::Kind::Io, std::move(detail)}; }

ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json released_list(const std::vector<Released>& entries) {
  // Made an array explicitly: a default-constructed value would be written as null for an empty
  // list, and the reader expects an array.
  ordered_json list = ordered_json::array();
  for (const Released& entry : entries) {
    ordered_json item;
    item["file"] = entry.file;
    item["dir"] = entry.dir;
    item["why"] = entry.why;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

OrError<std::string, AutoError> serialise(const AutoFile& file) {
  try {
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the file.
    ordered_json value;
    value["enabled"] = file.enabled;
    value["every_minutes"] = file.every_minutes;
    value["keep"] = file.keep;
    value["next_seq"] = file.next_seq;
    value["last_success_at"] = optional_text(file.last_success_at);
    value["last_result"] = optional_text(file.last_result);
    // An explicit object for the same reason as the lists: an empty ledger has to come out as
    // "{}".
    ordered_json ledger = ordered_json::object();
    for (const auto& [space, entries] : file.ledger) {
      ordered_json list = ordered_json::array();
      for (const LedgerEntry& entry : entries) {
        ordered_json item;
        item["file"] = entry.file;
        item["dir"] = entry.dir;
        item["salt"] = entry.salt;
        item["seq"] = entry.seq;
        list.push_back(std::move(item));
      }
      ledger[space] = std::move(list);
    }
    value["ledger"] = std::move(ledger);
    value["released"] = released_list(file.released);
    value["last_retry"] = released_list(file.last_retry);
    // dump throws on a string that is not valid UTF-8; the handler below turns that into an Io
    // error.
    return value.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return io_error(fmt::format("序列化自动备份设置失败:{}", error.what()));
  }
}

namespace steps {
OrError<void, AutoError> save(const std::filesystem::path& path, const AutoFile& file,
                              const std::function<void()>& before_rename) {
  if (path.parent_path().empty()) return io_error("配置路径没有父目录");
  OrError<std::string, AutoError> bytes = serialise(file);
  if (!bytes) return bytes.error();
  // A returned value is the failure text. TEMP_PREFIX has to stay the prefix that load looks for,
  // or leftovers of interrupted saves would pile up.
  if (auto failed = io::save_atomically(path, TEMP_PREFIX, *bytes, SAVE_TEXTS, before_rename)) {
    return io_error(std::move(*failed));
  }
  return {};
}
}  // namespace steps

OrError<void, AutoError> save(const std::filesystem::path& path, const AutoFile& file) {
  return steps::save(path, file, {});
}

}  // namespace quorvel::backup::automatic
