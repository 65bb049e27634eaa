/*
 * Builds file names by plain concatenation; the builders do not check the ids they are given.
 */
#include "spaces/space_files.h"

#include "clock/ulid.h"

namespace quorvel::spaces {

bool is_ulid_name(std::string_view text) {
  // 26 symbols of 5 bits make 130 bits, two more than a ULID's 128, so the first symbol carries
  // only 3 bits: "0" to "7".
  return clock::is_canonical_ulid(text) && text.front() >= '0' && text.front() <= '7';
}

std::string space_db_file(std::string_view id) {
  std::string name(id);
  name += DB_SUFFIX;
  return name;
}

std::string creating_file(std::string_view id) {
  return std::string(CREATING_PREFIX) + space_db_file(id);
}

std::string joining_file(std::string_view id) {
  return std::string(JOINING_PREFIX) + space_db_file(id);
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  // Appended as text, because the path operator "/" would start a new component.
  std::string text = path.native();
  text += suffix;
  return text;
}

std::filesystem::path writer_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / WRITER_LOCK_FILE;
}

std::filesystem::path test_writer_lock_path(const std::filesystem::path& test_db) {
  return with_suffix(test_db, TEST_WRITER_LOCK_SUFFIX);
}

}  // namespace quorvel::spaces
