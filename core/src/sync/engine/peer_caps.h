// The capabilities that the peers of one space announced in their last Hello:
// a table shared by the space's sync engine, which records each Hello, and
// the board column gate, which asks whether a device supports board columns.
// The runtime empties it whenever its engine slot is created, retired or
// dropped, so it only ever describes the current engine's peers.
//
// Thread-safe: every member takes the table's own mutex, held only for the
// call. Callers must not hold it while taking another space lock (it is
// always the last lock taken).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sync::engine {

// Announced by devices whose schema and replay understand board_column ops
// and items standing in custom columns. On the wire: never change it.
inline constexpr std::string_view BOARD_COLUMNS_V1 = "board_columns_v1";

class PeerCaps {
 public:
  // Replaces everything `device` announced before with the capabilities of
  // its latest Hello.
  void record_hello(std::string_view device, const std::vector<std::string>& capabilities);

  // True when `device` has an entry whose last Hello announced
  // BOARD_COLUMNS_V1; false for a device without an entry.
  bool supports(std::string_view device) const;

  // Forgets every device.
  void clear();

 private:
  mutable std::mutex mutex_;
  // Device id -> the capabilities of its last Hello. Guarded by mutex_.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> announced_;
};

}  // namespace quorvel::sync::engine
