// The device roster of a space: human names for the device ids that appear
// in it. Each alias change is synchronised as a "device" set_field op, so all
// devices converge on the same names. Rows are never deleted; a NULL alias is
// the canonical "no name".
//
// Callers hold the space's database lock (and the clock lock for setting).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::identity {

struct DeviceEntry {
  std::string device_id;
  std::optional<std::string> alias;  // absent: the name was cleared
};

// Every roster row, by device id in byte order.
Result<std::vector<DeviceEntry>> device_roster(db::Connection& conn);

// Sets (or, with a blank or absent alias, clears) one device's name, writing
// the row and its op in one transaction of its own. Setting the value the row
// already holds writes nothing.
Status set_device_alias(db::Connection& conn, clock::Clock& clock, std::string_view device_id,
                        const std::optional<std::string>& alias);

}  // namespace quorvel::identity
