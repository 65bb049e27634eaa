/*
 * Compares spaces pairwise through lookup tables and reports the ones that clash with an earlier
 * one. A single pass checks file, device id and account in that order, and a space enters the
 * tables only when it passes. The order of the input therefore decides which side of a clash is
 * vetoed.
 */
#include "spaces/identity.h"

#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/bug.h"
#include "sync/transport/common/config.h"

namespace quorvel::spaces {

Result<SpaceIdentity> read_identity(std::string_view space_id, const std::filesystem::path& db_path,
                                    db::Connection& conn, const clock::Clock& clock) {
  QV_ASSIGN(NativeFileKey file_key, native_file_key(db_path));
  QV_ASSIGN(std::optional<std::string> account_id, sync::transport::meta_get(conn, "account_id"));
  return SpaceIdentity{std::string(space_id), clock.device_id, std::move(account_id), file_key};
}

std::map<std::string, Veto> identity_vetoes(const std::vector<SpaceIdentity>& identities) {
  std::set<std::string> seen_ids;
  std::unordered_map<NativeFileKey, std::string> by_file;
  std::map<std::string, std::string> by_device;
  std::map<std::string, std::string> by_account;
  std::map<std::string, Veto> vetoes;

  for (const SpaceIdentity& space : identities) {
    if (!seen_ids.insert(space.id).second) {
      raise_bug(fmt::format("space_id 重复:{}(发现层失守)", space.id));
    }
    // Comes first because one file reached twice also has the same device id, and would otherwise
    // be reported as the milder SyncConflict.
    if (auto same = by_file.find(space.file_key); same != by_file.end()) {
      vetoes.emplace(space.id,
                     Veto{Veto::SameFile,
                          fmt::format("与「{}」实际是同一个库文件(符号链接/硬链接?)——同库两开会破坏写入次序",
                                      same->second)});
      continue;
    }
    // If B repeats A's device id and C shares only B's account, B is vetoed here before its
    // account is registered, and C passes.
    if (auto twin = by_device.find(space.device_id); twin != by_device.end()) {
      vetoes.emplace(space.id,
                     Veto{Veto::SyncConflict,
                          fmt::format("此空间与「{}」的设备身份(device_id)相同——库文件是整库复制出来的?两库同身份上线会互相顶替、历史分叉",
                                      twin->second)});
      continue;
    }
    // Spaces without an account are not compared with each other.
    if (space.account_id) {
      if (auto sharer = by_account.find(*space.account_id); sharer != by_account.end()) {
        vetoes.emplace(space.id,
                       Veto{Veto::SyncConflict,
                            fmt::format("此空间与「{}」配的是同一个同步账户——空间=账户,一空间一账户",
                                        sharer->second)});
        continue;
      }
      // No check follows, so a space registered here cannot be vetoed afterwards.
      by_account.emplace(*space.account_id, space.id);
    }
    by_file.emplace(space.file_key, space.id);
    by_device.emplace(space.device_id, space.id);
  }
  return vetoes;
}

}  // namespace quorvel::spaces
