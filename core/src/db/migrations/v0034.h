// Schema migration 34: born_device is restored from the items' create ops.
// A transaction body for the runner-owned transaction.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

// Fills missing born_device values from the op log in one UPDATE, between dropping and recreating
// the freeze guard. Create ops are ranked per item before their payloads are judged: if the newest
// of two create ops has no valid born_device, the item stays NULL even when the older one has a
// valid value. The json_type test keeps out numbers and other non-text members that json_extract
// would also return. The closing DELETE empties the whole flag table, so the guards that look at
// it apply again afterwards. A failure must roll back the entire body, or the flag would stay set
// and the freeze guard missing.
inline constexpr std::string_view V0034 = R"sql(
-- Release policy: local-only schema change (a data repair; no op changes).
--
-- The freeze guard would refuse the repair, so it steps aside and comes back
-- unchanged. The replay flag is held during the update because sealed items
-- are frozen against every update outside replay, and their authorship must
-- be repaired too; the flag is gone again before the body ends.
DROP TRIGGER trg_item_born_device_frozen;

INSERT OR IGNORE INTO sync_replay_active (flag) VALUES (1);

-- Of an item's create ops the one with the largest HLC decides; its payload
-- member born_device counts only when it is a text of 26 canonical ULID
-- characters (0-9 and A-Z without I, L, O, U). Values already present are
-- never changed.
UPDATE items
SET born_device = latest.device
FROM (
    SELECT entity_id AS item_id,
           json_extract(payload, '$.born_device') AS device,
           json_type(payload, '$.born_device') AS device_type,
           ROW_NUMBER() OVER (PARTITION BY entity_id ORDER BY hlc DESC) AS newest_first
    FROM oplog
    WHERE entity = 'item' AND kind = 'create'
) AS latest
WHERE latest.item_id = items.id
  AND latest.newest_first = 1
  AND items.born_device IS NULL
  AND latest.device_type = 'text'
  AND length(latest.device) = 26
  AND latest.device NOT GLOB '*[^0-9A-HJKMNP-TV-Z]*';

DELETE FROM sync_replay_active;

CREATE TRIGGER trg_item_born_device_frozen
BEFORE UPDATE OF born_device ON items
FOR EACH ROW
WHEN NEW.born_device IS NOT OLD.born_device
BEGIN
    SELECT RAISE(ABORT, '出生设备是史实,不可修改');
END;
)sql";

}  // namespace quorvel::db::migration_sql
