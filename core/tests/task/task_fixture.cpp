/*
 * Writes test rows straight into the tables, bypassing the functions under test, and reads single
 * values back as text. Failures throw, so a broken setup stops the test at once and does not
 * surface later as a confusing mismatch. Cards are inserted under a replay flag that is raised and
 * lowered around each insert, while topics, links and columns go in without it.
 */
#include "task/task_fixture.h"

#include <stdexcept>

namespace quorvel::task_testing {
namespace {

// Handles calls that return no value; the template below is the counterpart for those that do. The
// label says which setup step failed.
void must_run(const Status& status, const char* what) {
  if (!status.ok()) throw std::runtime_error(std::string(what) + ": " + status.error().message);
}

template <class T>
T must_run(Result<T> result, const char* what) {
  if (!result.ok()) throw std::runtime_error(std::string(what) + ": " + result.error().message);
  // Moves the value out of the result, so a prepared statement or a row is handed on without a
  // copy.
  return std::move(result).value();
}

}  // namespace

CardSeed idea(std::string id, std::string stage) {
  CardSeed card;
  card.id = std::move(id);
  card.stage = std::move(stage);
  // CardSeed defaults to the key a0, which an idea column must not have, so it is cleared here.
  card.position = std::nullopt;
  card.content = "灵感";
  return card;
}

// Position ?4 fills both created_at and updated_at, and ?3 both stage and born_stage. A seeded
// card thus looks untouched since its creation, which lets tests detect a write by comparing
// updated_at with kSeededAt.
void seed_card(TestSpace& space, const CardSeed& card) {
  must_run(space.conn.exec("INSERT INTO sync_replay_active (flag) VALUES (1)"), "replay flag");
  auto stmt = must_run(
      space.conn.prepare(
          "INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, sealed_at, "
          "done_at, due_on, priority, position, born_stage, born_device) VALUES (?1, ?2, ?3, ?4, "
          "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?3, (SELECT value FROM sync_meta WHERE key = 'device_id'))"),
      "prepare card");
  // Covers parameters 1 to 8; 9 and 10 are bound separately below.
  must_run(stmt.bind_all(card.id, card.content, card.stage, card.created_at, card.archived_at,
                         card.sealed_at, card.done_at, card.due_on),
           "bind card");
  must_run(card.priority ? stmt.bind(9, *card.priority) : stmt.bind(9, db::Null{}), "bind");
  must_run(stmt.bind(10, card.position), "bind position");
  must_run(stmt.run(), "seed card");
  // Must come before the test calls any code of its own, otherwise that code would run under the
  // replay flag too.
  must_run(space.conn.exec("DELETE FROM sync_replay_active"), "replay flag");
}

void seed_topic(TestSpace& space, const std::string& id, const std::string& title,
                const std::optional<std::string>& position) {
  must_run(space.conn.execute("INSERT INTO topics (id, title, created_at, updated_at, position) "
                              "VALUES (?1, ?2, ?3, ?3, ?4)",
                              id, title, kSeededAt, position),
           "seed topic");
}

// The topic has to be seeded first, because item_topic refuses an unknown topic id through a
// foreign key.
void seed_link(TestSpace& space, const std::string& item_id, const std::string& topic_id) {
  must_run(space.conn.execute("INSERT INTO item_topic (item_id, topic_id) VALUES (?1, ?2)",
                              item_id, topic_id),
           "seed link");
}

// The id doubles as the title. Without a tombstone the column stays live, with tombstoned_at NULL.
void seed_column(TestSpace& space, const std::string& id, const std::string& position,
                 bool tombstoned) {
  // A tombstone is the 49-character HLC text of the op that deleted the column.
  std::optional<std::string> tombstone;
  if (tombstoned) tombstone = "0000000000001-00000000-01HZZZZZZZZZZZZZZZZZZZZZZA";
  must_run(space.conn.execute(
               "INSERT INTO board_column (id, title, kind, system, position, created_at, "
               "tombstoned_at) VALUES (?1, ?1, 'task', 0, ?2, '2026-09-01T00:00:00.000Z', ?3)",
               id, position, tombstone),
           "seed column");
}

// The column is spliced into the SQL, as a name cannot be bound. It may therefore be an
// expression: stage || ' ' || position yields "doing a0". Numbers come back as text, so priority 3
// reads "3".
std::string field(TestSpace& space, const std::string& item_id, const std::string& column) {
  auto row = must_run(space.conn.query_row("SELECT " + column + " FROM items WHERE id = ?1", item_id),
                      "read field");
  return row.column_is_null(0) ? "NULL" : row.column_text(0);
}

int64_t count_rows(TestSpace& space, const std::string& sql) {
  return must_run(space.conn.query_row(sql), "count").column_int64(0);
}

}  // namespace quorvel::task_testing
