// Schema migration 3: the edit history of notes.
// First runner form, no transaction of its own: its statements run one by one.
// Never edit a released migration; change the schema with a new one.
#pragma once

#include <string_view>

namespace quorvel::db::migration_sql {

inline constexpr std::string_view V0003 = R"sql(
-- Every real change of a note's text keeps the old text; history rows are
-- append-only.
CREATE TABLE note_revisions (
    revision_id INTEGER PRIMARY KEY,
    note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    content TEXT NOT NULL,
    archived_at TEXT NOT NULL
);

CREATE INDEX idx_note_revisions_note_id ON note_revisions (note_id, revision_id);

CREATE TRIGGER trg_note_archive_on_edit
BEFORE UPDATE OF content ON notes
FOR EACH ROW
WHEN NEW.content IS NOT OLD.content
BEGIN
    INSERT INTO note_revisions (note_id, content, archived_at)
    VALUES (OLD.id, OLD.content, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;

CREATE TRIGGER trg_note_revision_immutable
BEFORE UPDATE ON note_revisions
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, '历史版本不可修改(note_revisions 只追加)');
END;
)sql";

}  // namespace quorvel::db::migration_sql
