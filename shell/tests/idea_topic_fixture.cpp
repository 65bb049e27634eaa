/*
 * Prepares the application state that the idea and topic tests start from, and replays tables of
 * command calls against it. The seed script goes straight into the main space's database as SQL,
 * so no command runs while the rows are made; the two-space start instead lays down database files
 * before the application is started. Tests then send commands through the application, with a
 * small helper pointing their arguments at the main space. The call runner compares each answer as
 * text and, for expected errors, compares snapshots of the main space as well.
 */
#include "idea_topic_fixture.h"

#include <stdexcept>

#include "clock/ulid.h"
#include "db/open.h"
#include "setup/managed_state.h"

namespace quorvel::testing {
namespace {

// Written under the replay flag, so that any state (trash, seal, birth
// fields) can be set directly.
constexpr char kSeed[] = R"sql(
INSERT INTO sync_replay_active (flag) VALUES (1);
INSERT INTO topics (id, title, created_at, updated_at, color, position, kind) VALUES
  ('TWORK', '工作', '2026-08-30T00:00:00.000Z', '2026-08-30T00:00:00.000Z', '#AA3300', 'a1', '领域'),
  ('THOME', '家', '2026-08-30T00:00:00.000Z', '2026-08-30T00:00:00.000Z', NULL, 'a2', NULL),
  ('TBOARD', '看板', '2026-08-30T00:00:00.000Z', '2026-08-30T00:00:00.000Z', '#00ff00', 'a3', NULL),
  ('TLATE', '后来', '2026-08-30T00:00:00.000Z', '2026-09-01T00:00:00.000Z', NULL, NULL, NULL),
  ('TLOOSE', '散', '2026-08-30T00:00:00.000Z', '2026-08-31T00:00:00.000Z', NULL, NULL, NULL);
INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, sealed_at, position,
                   born_stage, born_device) VALUES
  ('IN1', '买牛奶', 'inbox', '2026-09-01T08:00:00.000Z', '2026-09-01T08:00:00.000Z', NULL, NULL, NULL, 'inbox', 'DEVICE-A'),
  ('IN2', '第二个想法:1000 件', 'inbox', '2026-09-02T08:00:00.000Z', '2026-09-02T08:00:00.000Z', NULL, NULL, NULL, 'inbox', NULL),
  ('IN3', 'third idea, 100% sure', 'inbox', '2026-09-03T08:00:00.000Z', '2026-09-03T08:00:00.000Z', NULL, NULL, NULL, 'inbox', 'DEVICE-A'),
  ('FI1', '整理书架', 'filed', '2026-09-01T09:00:00.000Z', '2026-09-01T09:00:00.000Z', NULL, NULL, NULL, 'inbox', 'DEVICE-A'),
  ('FI3', '第三篇', 'filed', '2026-09-02T10:00:00.000Z', '2026-09-02T10:00:00.000Z', NULL, NULL, NULL, 'inbox', 'DEVICE-A'),
  ('FI2', '改过的文', 'filed', '2026-09-04T08:00:00.000Z', '2026-09-04T08:00:00.000Z', NULL, NULL, NULL, 'inbox', 'DEVICE-A'),
  ('TR1', '废弃的想法', 'filed', '2026-08-20T08:00:00.000Z', '2026-09-05T08:00:00.000Z', '2026-09-05T08:00:00.000Z', NULL, NULL, 'inbox', 'DEVICE-A'),
  ('TR2', '删掉', 'inbox', '2026-08-21T08:00:00.000Z', '2026-09-06T08:00:00.000Z', '2026-09-06T08:00:00.000Z', NULL, NULL, 'inbox', 'DEVICE-A'),
  ('TK1', '写报告', 'todo', '2026-08-25T08:00:00.000Z', '2026-08-25T08:00:00.000Z', NULL, NULL, 'a0', 'inbox', 'DEVICE-A'),
  ('TK2', '旧任务', 'doing', '2026-08-26T08:00:00.000Z', '2026-09-07T08:00:00.000Z', '2026-09-07T08:00:00.000Z', NULL, 'a0', 'doing', 'DEVICE-A'),
  ('TK3', '待确认的事', 'confirming', '2026-08-28T08:00:00.000Z', '2026-08-28T08:00:00.000Z', NULL, NULL, 'a0', 'confirming', 'DEVICE-A'),
  ('SE1', '已封存', 'done', '2026-08-27T08:00:00.000Z', '2026-09-09T08:00:00.000Z', '2026-09-08T08:00:00.000Z', '2026-09-09T08:00:00.000Z', 'a0', 'inbox', 'DEVICE-A');
INSERT INTO item_topic (item_id, topic_id) VALUES
  ('FI1', 'TWORK'), ('FI1', 'THOME'), ('FI1', 'TLOOSE'), ('FI3', 'TWORK'), ('FI2', 'THOME'),
  ('TR1', 'TWORK'), ('TR1', 'TLATE'), ('TK1', 'TBOARD');
INSERT INTO item_revisions (item_id, content, archived_at) VALUES
  ('FI2', '原文一', '2026-09-04T09:00:00.000Z'),
  ('FI2', '原文二', '2026-09-04T10:00:00.000Z');
DELETE FROM sync_replay_active;
)sql";

}  // namespace

// Needs an application that is already started, since the connection comes from its main runtime.
// The script raises the replay flag first and clears it last, so commands run afterwards do not
// see it set.
void seed_notebook(ShellApp& app) {
  auto lock = app.main_runtime()->read_lock();
  must_ok(lock.conn.exec(kSeed));
}

std::string start_with_two_spaces(ShellApp& app) {
  // The directory and both files are made before start, so the application comes up with the two
  // spaces already on disk. The second file's stem is the new ULID, and the same string is
  // returned as that space's id.
  std::filesystem::create_directories(app.data_dir());
  std::string other = clock::new_ulid();
  for (const std::string& file : {std::string("notebook"), other}) {
    must(db::open((app.data_dir() / (file + ".sqlite3")).string()));
  }
  app.start(app.normal_paths());
  return other;
}

app_lib::dispatch::Json in_main(app_lib::dispatch::Json args) {
  // Replaces any "spaceId" the caller passed; args is a by-value copy, so the caller's own object
  // stays unchanged.
  args["spaceId"] = "main";
  return args;
}

void expect_calls(ShellApp& app, const std::vector<Call>& calls) {
  for (const Call& call : calls) {
    SCOPED_TRACE(call.command + " " + call.args.dump().substr(0, 120));
    // Taken anew for each call, because earlier successful calls in the list may have changed the
    // rows.
    Snapshot before = app.main_snapshot();
    EXPECT_EQ(app.call(call.command, call.args), call.answer);
    // The expected answer decides this, not the actual one: a call expected to give "null" skips
    // the snapshot comparison even if it fails.
    if (call.answer.starts_with("error: ")) {
      EXPECT_EQ(app.main_snapshot(), before);
    }
  }
}

}  // namespace quorvel::testing
