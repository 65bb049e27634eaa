/*
 * Searches for a reason to refuse an account and returns the first one found: a reservation, then
 * a space whose account matches. With a data directory, the spaces are discovered on disk and
 * judged by their descriptors; without one, the supervisor's running databases are asked. A read
 * error is also returned as refusal text, so an account that could not be checked does not pass as
 * free.
 */
#include "spaces/account_free.h"

#include <fmt/format.h>

#include "spaces/descriptor.h"
#include "spaces/discover.h"
#include "spaces/space_name.h"
#include "sync/transport/common/config.h"

namespace quorvel::app_lib {

namespace {

// A stored name wins; without one, the id "main" shows the fixed default name and an id such as
// "work" shows itself.
std::string shown_name(const std::optional<std::string>& name, std::string_view id) {
  if (name) return *name;
  return id == "main" ? std::string("默认空间") : std::string(id);
}

}  // namespace

std::optional<std::string> account_free_desktop(const spaces::Spaces& spaces, std::optional<std::string_view> except,
                                                std::string_view account_id) {
  {
    // The inner block drops this lock before the search below, so it is not held during disk reads
    // or together with a database lock.
    std::lock_guard lock(spaces.reserved.mutex);
    if (spaces.reserved.accounts.contains(std::string(account_id))) {
      return "这个账户正在(或刚刚)被「加入空间」使用——空间=账户,一空间一账户;若刚才加入失败,重启青札后再试";
    }
  }
  if (spaces.data_dir) {
    auto found = quorvel::spaces::discover(*spaces.data_dir / "notebook.sqlite3", spaces.data_dir, std::nullopt);
    if (!found) return found.error().message;
    for (const auto& space : *found) {
      if (except && space.id == *except) continue;
      auto descriptor = quorvel::spaces::read_descriptor(space.id, space.path);
      if (!descriptor) return descriptor.error().message;
      if (descriptor->account_id == account_id) {
        return fmt::format("这个账户已被空间「{}」使用——空间=账户,一空间一账户", shown_name(descriptor->name, space.id));
      }
    }
    return std::nullopt;
  }
  for (const auto& runtime : spaces.supervisor->all()) {
    if (except && runtime->id == *except) continue;
    std::lock_guard lock(runtime->db->mutex);
    auto joined = sync::transport::account_id(runtime->db->value);
    if (!joined) return joined.error().message;
    if (*joined != account_id) continue;
    auto name = quorvel::spaces::space_name(runtime->db->value);
    if (!name) return name.error().message;
    return fmt::format(
        "这个账户已被空间「{}」使用——空间=账户,一空间一账户;要同步这个空间就直接创建新账户,要进那个账户就到对应空间里配对",
        shown_name(*name, runtime->id));
  }
  return std::nullopt;
}

}  // namespace quorvel::app_lib
