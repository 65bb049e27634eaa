// Why the backup settings could not be read or written. The display texts
// warn against setting up again wherever that would replace the key. Plain
// values; safe to pass between threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::backup::config {

struct ConfigError {
  enum class Kind {
    NotSetUp,        // no settings file and no leftover of a save
    UnfinishedSave,  // no settings file, but leftovers of a save
    Invalid,         // the file is there, its content is not
    Io,              // reading or writing failed
  };

  Kind kind = Kind::NotSetUp;
  // UnfinishedSave: the leftover temporary files, sorted.
  std::vector<std::filesystem::path> leftovers;
  // Invalid and Io: what is wrong.
  std::string detail;

  static ConfigError not_set_up() { return {Kind::NotSetUp, {}, {}}; }
  static ConfigError unfinished_save(std::vector<std::filesystem::path> leftovers) {
    return {Kind::UnfinishedSave, std::move(leftovers), {}};
  }
  static ConfigError invalid(std::string detail) { return {Kind::Invalid, {}, std::move(detail)}; }
  static ConfigError io(std::string detail) { return {Kind::Io, {}, std::move(detail)}; }

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// The sentence the user reads, for instance "还没设置备份".
std::string display_text(const ConfigError& error);

}  // namespace quorvel::backup::config
