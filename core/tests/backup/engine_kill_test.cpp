// A backup batch killed at each of its stages, as a crash would stop it:
// what stays in the backup directory never passes for a backup unless it
// is one, the sources are untouched, and the next batch and the next sweep
// clear what the killed one left.
#include <gtest/gtest.h>

#include "backup/engine/engine_steps.h"
#include "backup/read_backup.h"
#include "backup/staging/sweep.h"
#include "engine_fixture.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
namespace engine = backup::engine;
using engine::steps::Step;

TEST(BackupEngineKill, AKilledBatchLeavesNoFalseBackupAndNothingTheNextRunKeeps) {
  struct Case {
    const char* what;
    Step step;
  };
  const Case cases[] = {
      {"after VACUUM INTO", Step::SnapshotTaken},
      {"after the strip", Step::Stripped},
      {"mid-encryption", Step::Encrypting},
      {"after the file's sync", Step::FileSynced},
      {"after its final name, before verification", Step::FinalNamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineBatch batch;
    batch.add_space("main");
    std::vector<DatabaseRows> before;
    for (const auto& space : batch.spaces) before.push_back(rows_of(space.path));

    batch.prepare();
    {
      Child child([&](const Child::Halt& halt) {
        (void)engine::steps::backup_all(batch.spaces, batch.settings, batch.staging, "0.2.37",
                                        [&](Step step) {
                                          if (step == c.step) halt();
                                        });
      });
      ASSERT_TRUE(child.wait_until_halted());
      child.kill();
    }

    for (const std::string& name : batch.backup_names()) {
      auto verified = backup::verify_file(batch.backups / name, batch.settings.key);
      EXPECT_TRUE(verified.ok()) << name << ": " << verified.error().display_text();
    }
    for (std::size_t i = 0; i < batch.spaces.size(); ++i) {
      DatabaseRows now = rows_of(batch.spaces[i].path);
      EXPECT_EQ(now.integrity, "ok");
      EXPECT_EQ(now.rows, before[i].rows);
    }

    engine::BackupBatchResult next = batch.run();
    ASSERT_FALSE(next.fatal.has_value());
    for (const auto& outcome : next.outcomes) EXPECT_TRUE(outcome.made());
    for (const std::string& name : names_in(batch.backups)) {
      EXPECT_TRUE(name.ends_with(".qvbak")) << name << " stayed after the next batch";
    }
    // The killed run's snapshot, if any, is the sweep's.
    EXPECT_TRUE(backup::staging::is_clean(backup::staging::sweep(batch.staging)));
    EXPECT_TRUE(!fs::exists(batch.staging) || names_in(batch.staging).empty());
  }
}

}  // namespace
}  // namespace quorvel::testing
