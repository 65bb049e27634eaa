/*
 * Keeps one roster row and reads it back with strict checks. store_roster writes the account id
 * and the list as compact JSON; roster_to_apply fetches the text, has parse check its shape, and
 * only then compares the account. A damaged row is therefore an error whichever account asks,
 * while an absent row and another account's row both give nullopt.
 */
#include "sync/transport/common/stored_roster.h"

#include <nlohmann/json.hpp>

#include <string>

#include "sync/transport/common/config.h"

namespace quorvel::sync::transport {
namespace {

constexpr std::string_view kRosterKey = "lan_roster";
constexpr const char* kDamaged = "sync_meta 里保存的设备名单无法解读(库损坏?),局域网直连暂不放行任何设备";

struct StoredRoster {
  std::string account_id;
  std::vector<sync_proto::RosterEntry> roster;
};

// All or nothing: one entry with a missing or mistyped member rejects the whole row, so a
// shortened list never passes for the full roster. Additional members are ignored.
std::optional<StoredRoster> parse(std::string_view text) {
  // A syntax error yields a discarded value, which is not an object, so the next check catches it
  // too.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto account = doc.find("account_id");
  const auto list = doc.find("roster");
  if (account == doc.end() || !account->is_string() || list == doc.end() || !list->is_array()) {
    return std::nullopt;
  }
  StoredRoster out{account->get<std::string>(), {}};
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) return std::nullopt;
    const auto device = entry.find("device");
    const auto admin = entry.find("admin");
    if (device == entry.end() || !device->is_string() || admin == entry.end() ||
        !admin->is_boolean()) {
      return std::nullopt;
    }
    out.roster.push_back({device->get<std::string>(), admin->get<bool>()});
  }
  return out;
}

}  // namespace

Status store_roster(db::Connection& conn, std::string_view account_id,
                    const std::vector<sync_proto::RosterEntry>& roster) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const sync_proto::RosterEntry& entry : roster) list.push_back(sync_proto::to_json(entry));
  nlohmann::ordered_json doc;
  doc["account_id"] = std::string(account_id);
  doc["roster"] = std::move(list);
  // Device ids are ULIDs, but the server's text is kept whatever it holds:
  // invalid UTF-8 is replaced rather than thrown on.
  return meta_put(conn, kRosterKey, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::optional<std::vector<sync_proto::RosterEntry>>> roster_to_apply(
    db::Connection& conn, std::string_view account_id) {
  using Roster = std::optional<std::vector<sync_proto::RosterEntry>>;
  QV_ASSIGN(std::optional<std::string> text, meta_get(conn, kRosterKey));
  if (!text) return Roster{};
  std::optional<StoredRoster> stored = parse(*text);
  if (!stored) return fail(kDamaged);
  if (stored->account_id != account_id) return Roster{};
  // An empty stored list returns as a present, empty vector, not as nullopt, which would mean that
  // no roster is known.
  return Roster(std::move(stored->roster));
}

}  // namespace quorvel::sync::transport
