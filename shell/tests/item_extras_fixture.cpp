/*
 * Seeds the main space with three items before each test, and compares snapshots taken around a
 * refused command to catch writes it left behind.
 */
#include "item_extras_fixture.h"

#include <stdexcept>

#include "setup/managed_state.h"

namespace quorvel::testing::item_extras {

void ItemExtrasTest::SetUp() {
  // Has to come before exec(), which reaches the database through the started application's main
  // runtime.
  app.start(app.test_mode_paths());
  // Under the replay flag, so that the rows can carry fixed ids and times.
  exec(std::string(R"sql(
INSERT INTO sync_replay_active (flag) VALUES (1);
INSERT INTO items (id, content, stage, created_at, updated_at, position, born_stage, born_device)
VALUES
  ('01J9ZZ00000000000000000001', '带图的想法', 'inbox', '2026-09-01T08:00:00.000Z',
   '2026-09-01T08:00:00.000Z', NULL, 'inbox', '01HAAAAAAAAAAAAAAAAAAAAAAA'),
  ('01J9ZZ00000000000000000002', '带留言的任务', 'todo', '2026-09-02T08:00:00.000Z',
   '2026-09-02T08:00:00.000Z', 'a0', 'todo', '01HAAAAAAAAAAAAAAAAAAAAAAA'),
  ('01J9ZZ00000000000000000003', '空着的', 'inbox', '2026-09-03T08:00:00.000Z',
   '2026-09-03T08:00:00.000Z', NULL, 'inbox', '01HAAAAAAAAAAAAAAAAAAAAAAA');
DELETE FROM sync_replay_active;
)sql"));
}

void ItemExtrasTest::exec(const std::string& sql) {
  // Held in a named variable so the lock lasts until the SQL has run; the connection is reached
  // through it.
  auto lock = app.main_runtime()->read_lock();
  must_ok(lock.conn.exec(sql));
}

void ItemExtrasTest::expect_refused(std::string_view command, const app_lib::dispatch::Json& args,
                                    const std::string& message) {
  const Snapshot before = app.main_snapshot();
  // EXPECT rather than ASSERT, so a wrong sentence still lets the snapshot comparison run and a
  // caller's loop reach its remaining cases.
  EXPECT_EQ(app.call(command, args), "error: " + message) << command << " " << args.dump();
  EXPECT_EQ(app.main_snapshot(), before) << command << " changed the space";
}

}  // namespace quorvel::testing::item_extras
