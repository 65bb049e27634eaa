/*
 * Enters a new backup in its space's ledger, verifies it, then walks the older entries from newest
 * to oldest and decides whether each is kept, released, retried or deleted. The first checks can
 * stop the run with the AutoFile unchanged. From the moment the sequence number is taken, the new
 * entry stays in the ledger even if its verification fails. A completed walk writes the surviving
 * entries back and updates the notes.
 */
#include "backup/automatic/rotate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "backup/automatic/schedule.h"
#include "backup/file_io.h"
#include "backup/read_backup.h"
#include "spaces/native_file_key.h"
#include "text/unicode.h"

namespace quorvel::backup::automatic {
namespace {

constexpr const char* NOT_CLEANED = "这一轮不清理任何东西";

RotationResult stopped(std::string note) {
  RotationResult result;
  result.note = std::move(note);
  return result;
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// 32 hexadecimal digits of either case.
std::optional<Salt> decode_salt(std::string_view text) {
  Salt salt{};
  if (text.size() != 2 * salt.size()) return std::nullopt;
  for (size_t i = 0; i < salt.size(); ++i) {
    auto high = hex_digit(text[2 * i]);
    auto low = hex_digit(text[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    // For "a3" the digits are 10 and 3, giving 10 * 16 + 3 = 163.
    salt[i] = static_cast<std::uint8_t>(*high * 16 + *low);
  }
  return salt;
}

// Any stat failure gives false, not only a missing file. Links are followed, so a dangling one
// counts as absent.
bool has_metadata(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The path text split into its directory and its file name, when it has
// both.
std::optional<Released> as_released(const PathReason& pair) {
  const std::filesystem::path path(pair.first);
  std::string dir = path.parent_path().native();
  std::string name = path.filename().native();
  // An entry lacking either part would fail the state's check at the next load, and a name that is
  // not UTF-8 can't be written as JSON, so such a pair gets no note.
  if (dir.empty() || name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  return Released{std::move(name), std::move(dir), pair.second};
}

// Removes an old copy that verified as ours, once its identity reads the
// same twice. True when the entry leaves the ledger.
bool remove_ours(const std::filesystem::path& path, RotationResult& result,
                 const std::function<void(const std::filesystem::path&)>& after_removal) {
  const std::string shown = io::display_text(path);
  auto first = spaces::native_file_key(path);
  if (!first) {
    result.retry.emplace_back(shown, first.error().message);
    return false;
  }
  auto second = spaces::native_file_key(path);
  if (!second) {
    result.retry.emplace_back(shown, second.error().message);
    return false;
  }
  // A change between the two readings means the path no longer leads to the same file, so it is
  // left alone and its entry stays for the next rotation.
  if (*first != *second) {
    result.retry.emplace_back(shown, "正要删的时候这个文件被换掉了 —— 没有删它");
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    // Someone else removed it first: the entry may go, but the file is not listed as deleted and
    // the hook doesn't run.
    if (err == ENOENT) return true;
    result.retry.emplace_back(shown, fmt::format("删不掉:{}", io::error_text(err)));
    return false;
  }
  result.deleted.push_back(shown);
  if (after_removal) after_removal(path);
  return true;
}

}  // namespace

// The kind decides the entry's fate in rotate_space: Gone drops it, NotOurs releases the file, and
// Unreadable keeps it for another attempt. Any verification error other than Missing or Io counts
// as NotOurs.
CheckOutcome check(const std::filesystem::path& file, std::string_view space_id, const Salt& salt,
                   const BackupKey& key) {
  ReadResult<Verified> verified = verify_file(file, key);
  if (!verified) {
    const ReadError& error = verified.error();
    if (error.kind == ReadError::Kind::Missing) return {CheckOutcome::Kind::Gone, {}};
    if (error.kind == ReadError::Kind::Io) return {CheckOutcome::Kind::Unreadable, error.detail};
    return {CheckOutcome::Kind::NotOurs, error.display_text()};
  }
  if (verified->trailer.space_id != space_id) {
    return {CheckOutcome::Kind::NotOurs,
            fmt::format("它里面记的空间是 {},不是 {}", verified->trailer.space_id, space_id)};
  }
  // Another backup of the same space under this name could pass the tests above; the salt tells it
  // from the recorded one.
  if (verified->salt != salt) {
    return {CheckOutcome::Kind::NotOurs, "这个名字底下已经不是我备出来的那一份了(文件身份变了)——不再自动管它"};
  }
  return {CheckOutcome::Kind::Ours, {}};
}

void record_notes(AutoFile& file, const std::vector<PathReason>& released, const std::vector<PathReason>& retry) {
  // Pruning comes first so that vanished files don't use up places under MAX_RELEASED.
  std::erase_if(file.released, [](const Released& entry) {
    return !has_metadata(std::filesystem::path(entry.dir) / entry.file);
  });
  for (const PathReason& pair : released) {
    std::optional<Released> entry = as_released(pair);
    if (!entry) continue;
    // Directory and name identify an entry; the reason is not compared, so a file already listed
    // keeps its older reason.
    const bool listed = std::any_of(file.released.begin(), file.released.end(), [&](const Released& old) {
      return old.file == entry->file && old.dir == entry->dir;
    });
    if (!listed) file.released.push_back(std::move(*entry));
  }
  // New entries are appended, so the front holds the oldest: with 3 too many, the first 3 go.
  // Without the trim, the saved state would be refused as Invalid at the next load.
  if (file.released.size() > MAX_RELEASED) {
    file.released.erase(file.released.begin(),
                        file.released.begin() + static_cast<std::ptrdiff_t>(file.released.size() - MAX_RELEASED));
  }
  file.last_retry.clear();
  for (const PathReason& pair : retry) {
    if (std::optional<Released> entry = as_released(pair)) file.last_retry.push_back(std::move(*entry));
  }
}

namespace steps {
RotationResult rotate_space(AutoFile& file, std::string_view space_id, const std::filesystem::path& new_file,
                            const Salt& salt, const BackupKey& key,
                            const std::function<void(const std::filesystem::path&)>& after_removal) {
  const std::filesystem::path dir = new_file.parent_path();
  if (dir.empty()) return stopped(fmt::format("备份产物没有父目录,{}", NOT_CLEANED));
  std::error_code ec;
  // Resolves links and relative parts, so that one directory reached by different paths gives the
  // same text for the comparison with entry.dir.
  const std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  if (ec) return stopped(fmt::format("认不出备份目录的真实位置({}),{}", ec.message(), NOT_CLEANED));
  const std::string current_dir = io::display_text(canonical);
  const std::string name = new_file.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) {
    return stopped(fmt::format("备份产物的文件名不是合法 UTF-8,{}", NOT_CLEANED));
  }
  // Another increment would wrap next_seq to 0 and break the rule that every ledger seq lies below
  // it.
  if (file.next_seq == std::numeric_limits<std::uint64_t>::max()) {
    return stopped(fmt::format("产出序号溢出了,{}", NOT_CLEANED));
  }
  // With next_seq 7 the new file gets 7 and next_seq becomes 8.
  const std::uint64_t new_seq = file.next_seq++;
  std::vector<LedgerEntry>& entries = file.ledger[std::string(space_id)];
  entries.push_back({name, current_dir, hex_salt(salt), new_seq});

  // No old copy is touched until the new one has been read back and verified. Stopping here also
  // skips record_notes, so the earlier notes stay as they were.
  const CheckOutcome fresh = check(new_file, space_id, salt, key);
  if (fresh.kind != CheckOutcome::Kind::Ours) {
    std::string why = fresh.kind == CheckOutcome::Kind::Gone ? std::string("刚备好的那份文件已经不在了")
                                                              : fmt::format("刚备好的那份文件复验没过:{}", fresh.text);
    return stopped(fmt::format("{} —— 这一轮一个旧备份都没清理", why));
  }

  // Empties the space's ledger until `kept` is written back after the loop; a return added in
  // between would lose its entries.
  std::vector<LedgerEntry> old = std::move(entries);
  // Newest first, so that the places under `keep` go to the most recent copies.
  std::sort(old.begin(), old.end(), [](const LedgerEntry& a, const LedgerEntry& b) { return a.seq > b.seq; });
  std::vector<LedgerEntry> kept;
  // Starts at 1 for the new file. With keep 3, new seq 6 and verified old seqs 5, 4, 2 and 1,
  // entries 5 and 4 raise the count to 3, and 2 and 1 are up for removal.
  std::uint32_t kept_count = 1;
  RotationResult result;
  for (LedgerEntry& entry : old) {
    if (entry.seq == new_seq) {
      kept.push_back(std::move(entry));
      continue;
    }
    // Files in a former directory are released without being opened, and they don't count towards
    // `keep`.
    if (entry.dir != current_dir) {
      result.released.emplace_back(entry.dir + "/" + entry.file, "备份落点改过了,旧目录里的这份从此归你自己管");
      continue;
    }
    const std::filesystem::path path = canonical / entry.file;
    const std::optional<Salt> recorded = decode_salt(entry.salt);
    if (!recorded) {
      result.released.emplace_back(io::display_text(path), "账里的指纹读不出来");
      continue;
    }
    const CheckOutcome outcome = check(path, space_id, *recorded, key);
    switch (outcome.kind) {
      case CheckOutcome::Kind::Gone:
        break;
      case CheckOutcome::Kind::NotOurs:
        result.released.emplace_back(io::display_text(path), outcome.text);
        break;
      // Stays in the ledger without raising kept_count, so an unreadable file never pushes out a
      // verified copy.
      case CheckOutcome::Kind::Unreadable:
        result.retry.emplace_back(io::display_text(path), outcome.text);
        kept.push_back(std::move(entry));
        break;
      case CheckOutcome::Kind::Ours:
        if (kept_count < file.keep) {
          ++kept_count;
          kept.push_back(std::move(entry));
        } else if (!remove_ours(path, result, after_removal)) {
          kept.push_back(std::move(entry));
        }
        break;
    }
  }
  // Back to ascending seq, the order in which new entries are appended.
  std::sort(kept.begin(), kept.end(), [](const LedgerEntry& a, const LedgerEntry& b) { return a.seq < b.seq; });
  file.ledger[std::string(space_id)] = std::move(kept);
  record_notes(file, result.released, result.retry);
  return result;
}
}  // namespace steps

RotationResult rotate_space(AutoFile& file, std::string_view space_id, const std::filesystem::path& new_file,
                            const Salt& salt, const BackupKey& key) {
  // The empty function means no hook; remove_ours tests it before calling.
  return steps::rotate_space(file, space_id, new_file, salt, key, {});
}

}  // namespace quorvel::backup::automatic
