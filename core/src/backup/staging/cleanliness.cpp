/*
 * Tells the two outcomes of a sweep apart and puts them into words for display.
 */
#include "backup/staging/cleanliness.h"

#include <fmt/format.h>

#include "backup/file_io.h"

namespace quorvel::backup::staging {

// Goes by the alternative alone: a Dirty with two empty lists would still not be clean.
bool is_clean(const Cleanliness& result) { return std::holds_alternative<Clean>(result); }

std::string display_text(const Cleanliness& result) {
  const Dirty* dirty = std::get_if<Dirty>(&result);
  if (dirty == nullptr) return "备份暂存区干净";
  // Each entry brings its own leading newline, so an empty list adds nothing to the report.
  std::string undeletable;
  for (const Undeletable& entry : dirty->undeletable) {
    undeletable += fmt::format("\n  删不掉:{} —— {}", io::display_text(entry.path), entry.why);
  }
  std::string unrecognised;
  for (const std::filesystem::path& path : dirty->unrecognised) {
    unrecognised += fmt::format("\n  不认识:{}", io::display_text(path));
  }
  return fmt::format(
      "备份暂存区没清干净(已清 {} 个):{} 个删不掉、{} 个不认识。⛔ 这些是**明文**数据库副本,清干净之前不再产生新备份。{}{}",
      dirty->removed, dirty->undeletable.size(), dirty->unrecognised.size(), undeletable,
      unrecognised);
}

}  // namespace quorvel::backup::staging
