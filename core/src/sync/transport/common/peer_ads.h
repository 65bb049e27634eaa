// The LAN advertisement rows of a space's sync_meta: one per peer under
// "lan_peer:" + its device id (the lower-case hex of its LanPeerAd's CBOR),
// this device's own sequence number under "lan_ad_seq", and under
// "lan_ad_owner" the account_id/device_id the rows belong to. They outlive
// restarts so the dialer works while the server is unreachable.
//
// Every function runs on the space's connection with its database lock
// held by the caller. A damaged row is an error for whoever reads it and is
// never rewritten by a read. Failures are complete sentences or the
// database's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "sync/lan/lan_peer_ad.h"
#include "sync/transport/common/config.h"

namespace quorvel::sync::transport {

// The stored advertisement of the peer; nullopt without a row.
Result<std::optional<lan::LanPeerAd>> read_peer_ad(db::Connection& conn, std::string_view peer);
// Inserts or overwrites the peer's row.
Status write_peer_ad(db::Connection& conn, std::string_view peer, const lan::LanPeerAd& ad);
Result<int64_t> count_peer_ads(db::Connection& conn);
// Every stored advertisement in key order; the first damaged row fails the
// whole call.
Result<std::vector<std::pair<std::string, lan::LanPeerAd>>> read_all_peer_ads(db::Connection& conn);
// The peers whose stored record has key_conflict set, in key order.
Result<std::vector<std::string>> disabled_lan_peers(db::Connection& conn);
// Advances "lan_ad_seq" (absent counts as 0) and returns the new number; a
// damaged text or the largest u64 fails and stores nothing.
Result<uint64_t> bump_ad_seq(db::Connection& conn);
// Drops every peer row and the sequence, in one transaction, when they
// belong to another account or device id than `config`'s (or to none), and
// records the configuration as their owner.
Status reconcile_lan_ad_owner(db::Connection& conn, const SyncConfig& config);

}  // namespace quorvel::sync::transport
