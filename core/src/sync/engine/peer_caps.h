// The capabilities that the peers of one space announced in their last Hello:
// a table shared by the space's sync engine, which records each Hello, and
// the board column gate, which asks whether a device supports board columns.
// The runtime empties it whenever its engine slot is created, retired or
// dropped, so it only ever describes the current engine's peers.
//
// At most 64 peers are entered: a Hello from a new peer is not recorded once
// the table is full (a known peer's Hello still updates its entry).
//
// Thread-safe: every member takes the table's own mutex, held only for the
// call. Callers must not hold it while taking another space lock (it is
// always the last lock taken).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sync::engine {

// Announced by devices whose schema and replay understand board_column ops
// and items standing in custom columns. On the wire: never change it.
inline constexpr std::string_view BOARD_COLUMNS_V1 = "board_columns_v1";

class PeerCaps {
 public:
  static constexpr size_t kMaxPeers = 64;

  // Replaces what `device` announced before with whether its latest Hello
  // lists BOARD_COLUMNS_V1 (no list: it does not).
  void record_hello(std::string_view device,
                    const std::optional<std::vector<std::string>>& capabilities);
  void record_hello(std::string_view device, const std::vector<std::string>& capabilities) {
    record_hello(device, std::optional<std::vector<std::string>>(capabilities));
  }

  // True when `device` has an entry whose last Hello announced
  // BOARD_COLUMNS_V1; false for a device without an entry.
  bool supports(std::string_view device) const;

  // Forgets every device.
  void clear();

 private:
  mutable std::mutex mutex_;
  // Device id -> whether its last Hello announced BOARD_COLUMNS_V1.
  // Guarded by mutex_.
  std::map<std::string, bool, std::less<>> announced_;
};

}  // namespace quorvel::sync::engine
