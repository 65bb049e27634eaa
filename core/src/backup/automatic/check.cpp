/*
 * Walks a loaded state from its plain settings through both released lists to the ledger, and
 * returns at the first broken rule. The ledger pass comes last and relies on next_seq; it tracks
 * sequence numbers within each space, and directory and file name pairs across spaces.
 */
#include "backup/automatic/check.h"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "backup/automatic/file_names.h"
#include "text/unicode.h"

namespace quorvel::backup::automatic {
namespace {

constexpr size_t SALT_BYTES = 16;

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// Takes 32 digits of either case, the same form that decode_salt in rotation can turn back into
// bytes.
bool is_hex_salt(std::string_view salt) {
  if (salt.size() != 2 * SALT_BYTES) return false;
  for (char c : salt) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

std::optional<std::string> check_released(const std::vector<Released>& entries) {
  for (const Released& entry : entries) {
    if (!is_plain_basename(entry.file)) {
      return fmt::format("交还清单里的文件名不是单纯的文件名:{}", entry.file);
    }
    if (is_blank(entry.dir)) return fmt::format("交还清单里 {} 没有目录", entry.file);
  }
  return std::nullopt;
}

std::optional<std::string> check_ledger(const AutoFile& file) {
  // (dir, file) of every entry seen so far, with the space it is under.
  std::map<std::pair<std::string, std::string>, std::string> owners;
  for (const auto& [space, entries] : file.ledger) {
    // Starts empty for each space, so a seq has to be unique only among that space's entries.
    std::set<std::uint64_t> seqs;
    for (const LedgerEntry& entry : entries) {
      if (!is_plain_basename(entry.file)) {
        return fmt::format("账里的文件名不是单纯的文件名:{}", entry.file);
      }
      if (!file_belongs_to_space(entry.file, space)) {
        return fmt::format("账里的 {} 不符合空间 {} 的备份文件命名形", entry.file, space);
      }
      if (!is_hex_salt(entry.salt)) {
        return fmt::format("账里 {} 的 salt 不是 {} 字节十六进制", entry.file, SALT_BYTES);
      }
      if (is_blank(entry.dir)) return fmt::format("账里 {} 没有落点目录", entry.file);
      if (!seqs.insert(entry.seq).second) {
        return fmt::format("空间 {} 的账里 seq {} 重复了", space, entry.seq);
      }
      // next_seq is the number that the next backup will get, so with next_seq 5 the seqs 0 to 4
      // pass and 5 fails. Rotation tells old from new by seq alone.
      if (entry.seq >= file.next_seq) {
        return fmt::format("账里 seq {} 不小于 next_seq {} —— 序号回退过,产出先后不可信了",
                           entry.seq, file.next_seq);
      }
      // try_emplace leaves an existing owner in place, so on a repeat `owner` still names the
      // earlier space. Names carry only the first 8 characters of a space id, so two ids that
      // share them can both claim one file.
      auto [owner, first] = owners.try_emplace({entry.dir, entry.file}, space);
      if (!first) {
        if (owner->second != space) {
          return fmt::format("{} 同时记在空间 {} 与 {} 名下", entry.file, owner->second, space);
        }
        return fmt::format("{} 在同一个空间的账里出现了两次", entry.file);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check(const AutoFile& file) {
  if (file.every_minutes == 0) return "every_minutes 至少是 1";
  if (file.keep < MIN_KEEP) {
    return fmt::format(
        "keep 至少是 {}(留 1 份等于每次把该空间的历史删光,而新产出那份可能恰好是数据被删之后的空库)",
        MIN_KEEP);
  }
  if (auto fault = check_released(file.released)) return fault;
  if (auto fault = check_released(file.last_retry)) return fault;
  // Exactly MAX_RELEASED entries still pass; record_notes trims to the same bound.
  if (file.released.size() > MAX_RELEASED) {
    return fmt::format("交还清单有 {} 条,超过上界 {}", file.released.size(), MAX_RELEASED);
  }
  return check_ledger(file);
}

}  // namespace quorvel::backup::automatic
