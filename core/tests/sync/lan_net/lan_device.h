// One device of a test account for the LAN tests: a real space file joined
// to the account, its roster gate, adopted-link queue and active view, and
// the seat request and dial context made of them.
#pragma once

#include <memory>
#include <string>

#include "support/test_keys.h"
#include "support/test_space.h"
#include "sync/lan_net/dialer.h"
#include "sync/lan_net/lan_admission.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync/transport/common/peer_ads.h"

namespace quorvel::sync::lan_net::testing {

// Builds a device whose identity lives in a real space and hands out the bindings for its
// listening and its dialing side. Devices share one account key and differ in the byte their
// device key is made from, so two of them can complete a handshake once the listening one has
// stored the other's key with learn. Seats and dial bindings point at the device's own space, gate
// and queue, so a later change to these reaches a seat already registered.
inline constexpr std::string_view kLanAccount = "01HACC0000000000000000000A";

inline lan::Bytes32 bytes32(const std::array<unsigned char, 32>& key) {
  lan::Bytes32 out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

struct LanDevice {
  quorvel::testing::TestSpace space;
  spaces::SharedConnection db;
  std::array<unsigned char, 32> k_acc = quorvel::testing::key_of(0xA0);
  std::array<unsigned char, 32> device_key;
  std::string device_id;
  std::shared_ptr<lan::SharedRosterGate> gate = lan::make_shared_roster_gate();
  transport::AdoptSender queue = std::make_shared<transport::AdoptQueue>();
  transport::SharedActiveView view = std::make_shared<transport::LanActiveView>();

  explicit LanDevice(unsigned char key_first) : device_key(quorvel::testing::key_of(key_first)) {
    // The order matters: the id is read back from the config just saved, and both calls need the
    // connection before it is moved into db. From then on the space is reached through db, under
    // its mutex.
    quorvel::testing::must_ok(transport::save_config(space.conn, kLanAccount, k_acc, device_key, "ws://relay", false));
    device_id = quorvel::testing::must(transport::load_config(space.conn))->device_id;
    db = std::make_shared<spaces::Locked<db::Connection>>(std::move(space.conn));
  }

  lan::Bytes32 pubkey() const { return bytes32(transport::pubkey_of(device_key)); }

  // Stores `peer`'s advertisement as the relay would have.
  void learn(const LanDevice& peer, uint16_t port, std::vector<std::string> addrs, uint64_t received_at) {
    lan::LanPeerAd ad;
    // The peer's key is derived from its device key in memory, so its space and lock are not
    // needed.
    const lan::Bytes32 key = peer.pubkey();
    ad.pubkey.assign(key.begin(), key.end());
    ad.ad_seq = 1;
    ad.listen = lan::LanListen{port, std::move(addrs)};
    ad.received_at = received_at;
    std::lock_guard lock(db->mutex);
    quorvel::testing::must_ok(transport::write_peer_ad(db->value, peer.device_id, ad));
  }

  // The generation marks which registration a later deregister means: one that names an older
  // generation leaves this seat in place.
  SeatRequest seat(std::string space_id, uint64_t generation = 1) const {
    SeatRequest r;
    r.space_id = std::move(space_id);
    r.account_id = std::string(kLanAccount);
    r.device_id = device_id;
    r.space_db = db;
    r.active_view = view;
    r.gate = gate;
    r.adopt_tx = queue;
    r.generation = generation;
    r.k_acc = bytes32(k_acc);
    r.device_key = bytes32(device_key);
    return r;
  }

  DialBound dial_bound() const {
    return DialBound{std::string(kLanAccount), device_id, db, bytes32(k_acc), bytes32(device_key), gate, queue};
  }
};

}  // namespace quorvel::sync::lan_net::testing
