/*
 * Keeps peer advertisements as text rows in sync_meta: writing goes from CBOR to lower-case hex,
 * and reading goes back through unhex and the CBOR reader, either of which can reject a damaged
 * row. Bulk reads list the keys first and then fetch each row through read_peer_ad, so they share
 * its checks. The sequence number and the owner row live in the same table, and
 * reconcile_lan_ad_owner ties them and the peer rows to one account and device.
 */
#include "sync/transport/common/peer_ads.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "cbor/reader.h"
#include "sync/lan/ad_seq.h"

namespace quorvel::sync::transport {
namespace {

constexpr std::string_view kPeerPrefix = "lan_peer:";

std::string peer_key(std::string_view peer) { return fmt::format("{}{}", kPeerPrefix, peer); }

// Returns -1 for a character that is no hex digit. Upper case is accepted too, although
// write_peer_ad stores lower case.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte: "1f" gives 1 * 16 + 15 = 31. An empty text gives an empty vector, not
// nullopt, so it is left to the CBOR decoding.
std::optional<std::vector<uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return out;
}

// Characters, not bytes: a damaged row may hold any text.
size_t char_count(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the bit form 10xxxxxx and are skipped, so the three bytes E5
    // B1 80 count as one character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) count += 1;
  }
  return count;
}

Result<std::vector<std::string>> peer_keys(db::Connection& conn) {
  // An underscore in LIKE matches any single character, so it is escaped to stand for itself.
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT key FROM sync_meta WHERE key LIKE 'lan\\_peer:%' ESCAPE '\\' "
                         "ORDER BY key"));
  std::vector<std::string> keys;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return keys;
    QV_ASSIGN(std::string key, stmt.text_at(0));
    keys.push_back(std::move(key));
  }
}

}  // namespace

Result<std::optional<lan::LanPeerAd>> read_peer_ad(db::Connection& conn, std::string_view peer) {
  QV_ASSIGN(std::optional<std::string> text, meta_get(conn, peer_key(peer)));
  if (!text) return std::optional<lan::LanPeerAd>{};
  const std::optional<std::vector<uint8_t>> bytes = unhex(*text);
  if (!bytes) {
    // The same inner sentence for an odd length and a non-hex digit.
    return fail(fmt::format("{} 的局域网通告缓存不是 hex:{}", peer,
                            fmt::format("不是偶数长度的 hex:{} 字符", char_count(*text))));
  }
  cbor::Reader reader(*bytes);
  auto ad = lan::read_lan_peer_ad(reader);
  if (!ad) return fail(fmt::format("{} 的局域网通告缓存无法解码:{}", peer, ad.reason()));
  // A complete item followed by more bytes counts as damage too, since a row holds exactly one
  // encoded advertisement.
  if (!reader.at_end()) return fail(fmt::format("{} 的局域网通告缓存有尾随字节", peer));
  return std::optional<lan::LanPeerAd>(std::move(ad).value());
}

Status write_peer_ad(db::Connection& conn, std::string_view peer, const lan::LanPeerAd& ad) {
  std::vector<uint8_t> bytes;
  lan::write_lan_peer_ad(ad, bytes);
  return meta_put(conn, peer_key(peer), hex_lower(bytes));
}

Result<int64_t> count_peer_ads(db::Connection& conn) {
  QV_ASSIGN(std::optional<int64_t> count,
            conn.query_int("SELECT COUNT(*) FROM sync_meta WHERE key LIKE 'lan\\_peer:%' ESCAPE '\\'"));
  return count.value_or(0);
}

Result<std::vector<std::pair<std::string, lan::LanPeerAd>>> read_all_peer_ads(db::Connection& conn) {
  QV_ASSIGN(std::vector<std::string> keys, peer_keys(conn));
  std::vector<std::pair<std::string, lan::LanPeerAd>> out;
  for (const std::string& key : keys) {
    // The query's LIKE pattern guarantees the prefix.
    std::string peer = key.substr(kPeerPrefix.size());
    QV_ASSIGN(std::optional<lan::LanPeerAd> ad, read_peer_ad(conn, peer));
    if (!ad) continue;  // the row went between the two reads
    out.emplace_back(std::move(peer), std::move(*ad));
  }
  return out;
}

Result<std::vector<std::string>> disabled_lan_peers(db::Connection& conn) {
  QV_ASSIGN(auto all, read_all_peer_ads(conn));
  std::vector<std::string> out;
  for (auto& [peer, ad] : all) {
    if (ad.key_conflict) out.push_back(std::move(peer));
  }
  return out;
}

Result<uint64_t> bump_ad_seq(db::Connection& conn) {
  QV_ASSIGN(std::optional<std::string> stored, meta_get(conn, "lan_ad_seq"));
  uint64_t current = 0;
  if (stored) {
    QV_ASSIGN(current, lan::parse_ad_seq(*stored));
  }
  QV_ASSIGN(uint64_t next, lan::next_ad_seq(current));
  // Stored before it is returned, so a failed write hands out no number.
  QV_TRY(meta_put(conn, "lan_ad_seq", std::to_string(next)));
  return next;
}

Status reconcile_lan_ad_owner(db::Connection& conn, const SyncConfig& config) {
  const std::string owner = fmt::format("{}/{}", config.account_id, config.device_id);
  QV_ASSIGN(std::optional<std::string> stored, meta_get(conn, "lan_ad_owner"));
  // An empty optional never equals a string, so a missing owner row also leads to the wipe below.
  if (stored == owner) return {};
  // The deletes and the new owner must take effect together: an owner recorded without the deletes
  // would make the next call return early and leave another identity's rows in place.
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_TRY(conn.execute("DELETE FROM sync_meta WHERE key LIKE 'lan\\_peer:%' ESCAPE '\\'"));
  QV_TRY(conn.execute("DELETE FROM sync_meta WHERE key = 'lan_ad_seq'"));
  QV_TRY(conn.execute(
      "INSERT INTO sync_meta (key, value) VALUES ('lan_ad_owner', ?1) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      owner));
  return tx.commit();
}

}  // namespace quorvel::sync::transport
