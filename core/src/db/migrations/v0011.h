// Schema migration 11: the note-history triggers again where version 3 lacked them.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0011 = R"sql(
CREATE TRIGGER IF NOT EXISTS trg_note_archive_on_edit
BEFORE UPDATE OF content ON notes
FOR EACH ROW
WHEN NEW.content IS NOT OLD.content
BEGIN
    INSERT INTO note_revisions (note_id, content, archived_at)
    VALUES (OLD.id, OLD.content, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;

CREATE TRIGGER IF NOT EXISTS trg_note_revision_immutable
BEFORE UPDATE ON note_revisions
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, '历史版本不可修改(note_revisions 只追加)');
END;
)sql";

}  // namespace quorvel::db::migration_sql
