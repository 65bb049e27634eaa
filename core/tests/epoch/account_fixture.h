// A space that belongs to a sync account, for the compaction tests: the four
// account keys, and a new device identity prepared and registered the way
// the account flow stores it (a ULID, an Ed25519 seed and its public key, a
// state) before an offline compaction moves the space onto it.
#pragma once

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>

#include "base/hex.h"
#include "clock/ulid.h"
#include "db/sqlite.h"
#include "support/test_space.h"
#include "sync/transport/common/device_pubkey.h"

namespace quorvel::testing {

struct PendingIdentity {
  std::string device_id;
  std::string seed_hex;    // 64 lower-case hex digits
  std::string pubkey_hex;  // the seed's public key, 64 lower-case hex digits
};

inline std::array<unsigned char, 32> random32() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

inline PendingIdentity new_pending_identity() {
  const auto seed = random32();
  return PendingIdentity{clock::new_ulid(), hex_lower(seed), hex_lower(sync::transport::pubkey_of(seed))};
}

inline void put_meta(db::Connection& conn, const std::string& key, const std::string& value) {
  must(conn.execute(
      "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
}

// The four account keys, with the values a joined space holds (an account
// key and a device key of 32 random bytes each, as hex).
inline void join_account(db::Connection& conn) {
  put_meta(conn, "account_id", "acct-7f3a");
  put_meta(conn, "k_acc", hex_lower(random32()));
  put_meta(conn, "device_key", hex_lower(random32()));
  put_meta(conn, "server_url", "https://sync.example.test");
}

inline void store_pending(db::Connection& conn, const PendingIdentity& p,
                          const std::string& state = "registered") {
  put_meta(conn, "pending_device_id", p.device_id);
  put_meta(conn, "pending_device_key", p.seed_hex);
  put_meta(conn, "pending_pubkey", p.pubkey_hex);
  put_meta(conn, "pending_state", state);
}

}  // namespace quorvel::testing
