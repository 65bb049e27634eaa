/*
 * Deletes leftover snapshot files from one directory and puts the result into words. Both entry
 * points pass sweep_with a walk and differ only in how the directory is read. The walk's callbacks
 * collect counts and failures in a BootSweepAcc, its return value tells whether the directory
 * opened, and from the two sweep_with picks the outcome that report() later renders.
 */
#include "sync/transport/boot/boot_sweep.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/dir_walk.h"
#include "spaces/file_ops.h"
#include "text/unicode.h"

namespace quorvel::sync::transport {

namespace {

// The prefixes are the only test for what gets deleted, so they must match the names the snapshot
// writers use.
constexpr std::string_view kSenderPrefix = "boot-snapshot-";
constexpr std::string_view kReceiverPrefix = "boot-recv-";

bool is_snapshot_name(std::string_view name) {
  return name.starts_with(kSenderPrefix) || name.starts_with(kReceiverPrefix);
}

// A path for the report: its bytes with every invalid UTF-8 byte shown as
// U+FFFD, so the report stays text whatever the file system holds.
std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  size_t pos = 0;
  // decode_utf8 has to move pos on, past an invalid byte as well, as nothing else in the loop
  // does.
  while (pos < bytes.size()) {
    auto c = text::decode_utf8(bytes, pos);
    text::append_utf8(out, c ? *c : U'\uFFFD');
  }
  return out;
}

// The counters and failures collected while scanning.
struct BootSweepAcc {
  BootSweepIncomplete tally;

  void fail(std::filesystem::path path, const std::string& system_text) {
    // The list stays bounded while the count stays exact: with ten failures, eight are stored and
    // unlisted ends at 2.
    if (tally.failures.size() < BootSweepIncomplete::kListedFailures) {
      tally.failures.push_back({std::move(path), fmt::format("删不掉:{}", system_text)});
    } else {
      ++tally.unlisted;
    }
  }
};

}  // namespace

namespace {

// The sweep over a given walk of the directory.
template <class Walk>
BootSweep sweep_with(const std::filesystem::path& dir, Walk walk) {
  BootSweepAcc acc;
  const int open_errnum = walk(
      [&](std::string_view name) {
        if (!is_snapshot_name(name)) return;
        const std::filesystem::path path = dir / name;
        // unlink, never a recursive removal: a directory of that name fails.
        if (::unlink(path.c_str()) == 0) {
          ++acc.tally.removed;
        } else if (errno != ENOENT) {
          acc.fail(path, spaces::files::system_error_text(errno));
        }
      },
      [&](int errnum) {
        // An entry that can't be read hides its name, not the entries after it.
        if (acc.tally.unreadable++ == 0) acc.tally.first_unreadable_kind = spaces::files::system_error_text(errnum);
      });
  // Tested before the tally, because a directory that never opened leaves the tally at zero, which
  // the next test would take for a clean sweep.
  if (open_errnum != 0) {
    return BootSweep{BootSweepScanFailed{dir, fmt::format("读目录失败:{}", spaces::files::system_error_text(open_errnum))}};
  }
  // Removed files don't matter here: three removed and one unreadable entry is still incomplete,
  // as that entry may be a snapshot.
  if (acc.tally.failures.empty() && acc.tally.unreadable == 0) return BootSweep{BootSweepClean{acc.tally.removed}};
  return BootSweep{std::move(acc.tally)};
}

}  // namespace

BootSweep sweep_stale_boot_files(const std::filesystem::path& dir) {
  return sweep_with(dir, [&](const DirWalkName& name, const DirWalkUnreadable& unreadable) {
    return walk_dir(dir, name, unreadable);
  });
}

BootSweep sweep_stale_boot_files_failing_reads_for_testing(const std::filesystem::path& dir,
                                                           const std::function<bool(size_t)>& fails, int errnum) {
  return sweep_with(dir, [&](const DirWalkName& name, const DirWalkUnreadable& unreadable) {
    return walk_dir_failing_reads_for_testing(dir, fails, errnum, name, unreadable);
  });
}

std::string BootSweep::report() const {
  if (const auto* clean = std::get_if<BootSweepClean>(&outcome)) {
    return fmt::format("引导快照残留已清干净(这趟删了 {} 个)", clean->removed);
  }
  if (const auto* scan = std::get_if<BootSweepScanFailed>(&outcome)) {
    return fmt::format("引导快照目录没扫成,盘上有没有明文残留未知:{} —— {}", path_text(scan->dir),
                       scan->reason);
  }
  const auto& sweep = std::get<BootSweepIncomplete>(outcome);
  std::string text = fmt::format("引导快照清扫没做干净(这趟删了 {} 个)", sweep.removed);
  // Stored and unlisted failures together give the true total, 8 + 2 = 10 for ten failures.
  const uint64_t failures = sweep.failures.size() + sweep.unlisted;
  if (failures > 0) {
    std::string listed;
    for (const BootSweepFailure& failure : sweep.failures) {
      listed += fmt::format("\n  {} —— {}", path_text(failure.path), failure.reason);
    }
    std::string unlisted;
    if (sweep.unlisted > 0) unlisted = fmt::format("\n  (另有 {} 项未列出)", sweep.unlisted);
    text += fmt::format(":{} 项删不掉 —— 它们可能是**明文数据库的完整或半截残留**,建议手工删除。{}{}", failures,
                        listed, unlisted);
  }
  // Stands apart from the failures above, so a report can hold either part or both; sweep_with
  // never yields an incomplete outcome with neither.
  if (sweep.unreadable > 0) {
    text += fmt::format(
        "。另有 {} 个目录项读不出(首个原因:{})⇒ 这一趟没扫全,不知道还有没有残留;⛔ 读不出的项拿不到文件名,别去动这个目录本身。",
        sweep.unreadable, sweep.first_unreadable_kind.value_or("未知"));
  }
  return text;
}

}  // namespace quorvel::sync::transport
