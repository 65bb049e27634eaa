/*
 * Puts rows into the tables with plain SQL and reads single values back for the assertions. The
 * seeders call no op writer, so a test can take every later op line as the work of the code it
 * calls. A database error becomes an exception, which ends the test at the broken setup step.
 */
#include "notes/notebook_fixture.h"

#include <stdexcept>

namespace quorvel::testing {
namespace {

// Throwing also works in helpers that return a value, such as scalar, where the ASSERT macros of
// GoogleTest cannot be used because they return nothing.
void must(Status status, const char* what) {
  if (!status.ok()) throw std::runtime_error(std::string(what) + ": " + status.error().message);
}

template <class T>
T must(Result<T> result, const char* what) {
  if (!result.ok()) throw std::runtime_error(std::string(what) + ": " + result.error().message);
  return std::move(result).value();
}

}  // namespace

void seed_item(TestSpace& space, const ItemSeed& item) {
  must(space.conn.exec("INSERT INTO sync_replay_active (flag) VALUES (1)"), "replay flag");
  // Some parameters serve twice: ?4 fills both created_at and updated_at, and ?3 both stage and
  // born_stage. The item counts as born on this space's own device.
  must(space.conn.execute(
           "INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, "
           "sealed_at, position, born_stage, born_device) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7, "
           "?3, (SELECT value FROM sync_meta WHERE key = 'device_id'))",
           item.id, item.content, item.stage, item.created_at, item.archived_at, item.sealed_at,
           item.position),
       "seed item");
  must(space.conn.exec("DELETE FROM sync_replay_active"), "replay flag");
}

void seed_topic(TestSpace& space, const TopicSeed& topic) {
  // The seed's updated_at is also used as created_at.
  must(space.conn.execute(
           "INSERT INTO topics (id, title, created_at, updated_at, color, position) "
           "VALUES (?1, ?2, ?3, ?3, ?4, ?5)",
           topic.id, topic.title, topic.updated_at, topic.color, topic.position),
       "seed topic");
}

void seed_link(TestSpace& space, const std::string& item_id, const std::string& topic_id) {
  must(space.conn.execute("INSERT INTO item_topic (item_id, topic_id) VALUES (?1, ?2)", item_id,
                          topic_id),
       "seed link");
}

std::string scalar(db::Connection& conn, const std::string& sql) {
  auto row = must(conn.query_row(sql), "scalar");
  // SQL NULL and a stored text NULL look the same to the caller.
  return row.column_is_null(0) ? "NULL" : row.column_text(0);
}

int64_t count_rows(db::Connection& conn, const std::string& sql) {
  auto row = must(conn.query_row(sql), "count");
  return row.column_int64(0);
}

}  // namespace quorvel::testing
