// Spaces for the audit tests: one built through the notebook's own
// operations, holding at least one of every row and op the audits read, and
// the small raw writes that damage a space on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "support/test_space.h"

namespace quorvel::testing {

// The ids of what build_notebook_space made.
struct NotebookIds {
  std::string idea;            // filed to `topic`; one comment, one image left
  std::string task;            // due day and priority set
  std::string topic;           // linked to `idea`
  std::string kept_image;      // the idea's image number 1; number 2 was removed
  std::string removed_image;   // tombstoned
  std::string comment;         // on `idea`
  std::string removed_comment; // tombstoned
  std::string purged_idea;     // archived and purged: tombstoned
  std::string deleted_topic;   // tombstoned
  std::string deleted_column;  // a user column, tombstoned
  std::string column;          // a live user column
};

// Fills `space` through notebook operations only; its space name is never
// set (so a space_profile row of its own is unbacked).
NotebookIds build_notebook_space(TestSpace& space);

// Appends one op row as given (the log refuses updates, not inserts).
void insert_op(db::Connection& conn, const std::string& op_id, const std::string& hlc,
               const std::string& entity, const std::string& entity_id, const std::string& kind,
               const nlohmann::json& payload, int64_t origin_seq);

// Lifts the op log's append-only guard, for a damage that edits the log.
void allow_oplog_edits(db::Connection& conn);

// Runs `write` with the replay marker row present, which lets rows past the
// triggers that guard local edits, as replay and import write them.
template <class Write>
void write_as_replay(db::Connection& conn, Write&& write) {
  must_exec(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
  write();
  must_exec(conn, "DELETE FROM sync_replay_active");
}

}  // namespace quorvel::testing
