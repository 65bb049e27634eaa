/*
 * Serializes a status record through one template, build, instantiated with an insertion-ordered
 * and a key-sorting JSON type, so both public functions give the same members and differ only in
 * key order.
 */
#include "sync/transport/common/sync_status.h"

namespace quorvel::sync::transport {

namespace {

// One builder for both JSON kinds: the ordered kind keeps the insertion
// order below, the plain kind sorts every object's keys by itself.
template <class Json>
Json optional_text(const std::optional<std::string>& text) {
  // Both branches are spelled as Json to give the conditional one type; a bare nullptr beside
  // *text would not become a JSON null.
  return text ? Json(*text) : Json(nullptr);
}

template <class Json>
Json build(const SyncStatus& status) {
  // Stays null while the roster is absent; a present but empty one becomes [], so readers can tell
  // the two apart.
  Json roster = nullptr;
  if (status.roster) {
    roster = Json::array();
    for (const sync_proto::RosterEntry& entry : *status.roster) {
      Json item = Json::object();
      item["device"] = entry.device;
      item["admin"] = entry.admin;
      roster.push_back(std::move(item));
    }
  }
  Json out = Json::object();
  // A field added to SyncStatus must be added here by hand, at its declared position; the
  // defaulted comparison picks it up by itself, this list does not.
  out["configured"] = status.configured;
  out["state"] = status.state;
  out["account_id"] = optional_text<Json>(status.account_id);
  out["device_id"] = optional_text<Json>(status.device_id);
  out["server_url"] = optional_text<Json>(status.server_url);
  out["peers_online"] = status.peers_online;
  out["error"] = optional_text<Json>(status.error);
  out["frozen"] = status.frozen;
  out["quarantined"] = status.quarantined;
  out["poison_breaker"] = optional_text<Json>(status.poison_breaker);
  out["suspended"] = status.suspended;
  out["skew"] = status.skew;
  out["clock_skew"] = status.clock_skew;
  out["lan_warning"] = optional_text<Json>(status.lan_warning);
  out["lan_disabled"] = status.lan_disabled;
  out["lan_peers"] = status.lan_peers;
  out["ops_notice"] = optional_text<Json>(status.ops_notice);
  out["roster"] = std::move(roster);
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const SyncStatus& status) { return build<nlohmann::ordered_json>(status); }

nlohmann::json to_sorted_json(const SyncStatus& status) { return build<nlohmann::json>(status); }

}  // namespace quorvel::sync::transport
