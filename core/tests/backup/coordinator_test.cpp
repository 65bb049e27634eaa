#include "backup/coordinator/backup_coordinator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/coordinator/admission.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::backup::coordinator {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string KEY_HEX(64, 'c');
constexpr const char* SNAPSHOT = "01JF3M9Q4X7G8H2K5N6P8R0T1V.sqlite3";

// A machine's config and data directories, neither of which exists yet.
struct Machine {
  TempDir root;
  fs::path config_dir = root.file("config");
  fs::path data_dir = root.file("data");
  BackupPaths paths = BackupPaths::production(config_dir, data_dir, data_dir / "notebook.sqlite3");

  std::unique_ptr<BackupCoordinator> coordinator() const {
    return std::make_unique<BackupCoordinator>(paths, "0.2.37");
  }
  void write_config(const std::string& name, const std::string& content) const {
    fs::create_directories(config_dir);
    testing::write_file(config_dir / name, content);
  }
};

std::string invalid_settings_text(const std::string& detail) {
  return "备份设置读不了(" + detail +
         ")。⛔ 别重新设置——那会生成一把新的备份钥,已有的备份文件将永远无法解开。先把这个文件修好或找回";
}

TEST(CoordinatorTest, AFreshMachineIsNotSetUpAndAutomaticBackupsAreOff) {
  Machine machine;
  auto coordinator = machine.coordinator();
  EXPECT_EQ(coordinator->app_version(), "0.2.37");
  EXPECT_EQ(coordinator->paths(), machine.paths);

  ASSERT_TRUE(coordinator->sweep_on_start().ok());
  coordinator->cancel_setup();  // nothing pending: no effect
  BackupStatus expected{false, (machine.data_dir / "backups").string(), {}, {}, false, {}};
  EXPECT_EQ(coordinator->status(), expected);

  AutoStatus automatic = coordinator->auto_status();
  EXPECT_EQ(automatic, AutoStatus{});
  EXPECT_FALSE(automatic.enabled);
  EXPECT_EQ(automatic.every_minutes, 1440u);
  EXPECT_EQ(automatic.keep, 3u);
  // Reading created nothing.
  EXPECT_FALSE(fs::exists(machine.config_dir));
  EXPECT_FALSE(fs::exists(machine.data_dir));
}

TEST(CoordinatorTest, ConfiguredSettingsGiveTheirDirectory) {
  Machine machine;
  machine.write_config(".backup.json", "{\n  \"key_hex\": \"" + KEY_HEX + "\",\n  \"dir\": \"/Volumes/备份\"\n}");
  BackupStatus status = machine.coordinator()->status();
  EXPECT_TRUE(status.configured);
  EXPECT_EQ(status.dir, "/Volumes/备份");
  EXPECT_FALSE(status.problem);
}

TEST(CoordinatorTest, SettingsThatCannotBeUsedBecomeTheProblem) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"short key", ".backup.json", "{\"key_hex\": \"" + KEY_HEX.substr(1) + "\", \"dir\": \"/b\"}",
       invalid_settings_text("key_hex 不是 32 字节十六进制")},
      {"blank directory", ".backup.json", "{\"key_hex\": \"" + KEY_HEX + "\", \"dir\": \" \"}",
       invalid_settings_text("dir 为空")},
      {"leftover of a first save", ".backup.json.tmp-01JF3M9Q4X7G8H2K5N6P8R0T1V", "",
       "上次保存备份设置没写完(1 个半成品还在:{config}/.backup.json.tmp-01JF3M9Q4X7G8H2K5N6P8R0T1V)——别删它们,也别重新设置(那会生成一把新钥、让已有备份再也打不开);先把配置目录恢复好"},
  };
  for (const Case& c : cases) {
    Machine machine;
    machine.write_config(c.file, c.content);
    std::string problem = c.problem;
    if (auto at = problem.find("{config}"); at != std::string::npos) {
      problem.replace(at, 8, machine.config_dir.string());
    }
    BackupStatus expected{false, (machine.data_dir / "backups").string(), {}, {}, false, problem};
    EXPECT_EQ(machine.coordinator()->status(), expected) << c.name;
  }

  Machine machine;
  machine.write_config(".backup.json", "{\"key_hex\": 1}");
  std::optional<std::string> problem = machine.coordinator()->status().problem;
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("备份设置读不了(JSON 不合法:")) << *problem;
  EXPECT_TRUE(problem->ends_with(invalid_settings_text("").substr(std::string("备份设置读不了(").size())));
}

TEST(CoordinatorTest, ADamagedAutomaticStateStopsAutomaticBackupsWithItsText) {
  Machine machine;
  machine.write_config(".backup-auto.json", "{\"enabled\": true, \"keep\": 1}");
  auto coordinator = machine.coordinator();
  AutoStatus expected;
  expected.problem =
      "自动备份设置里有不合法的值(keep 至少是 2(留 1 份等于每次把该空间的历史删光,而新产出那份可能恰好是数据被删之后的空库))——自动备份已停下,一个文件都没产、也没删";
  EXPECT_EQ(coordinator->auto_status(), expected);
  EXPECT_EQ(coordinator->auto_status(), expected);  // still there on the next call

  machine.write_config(".backup-auto.json", "{\"enabled\": true, \"colour\": \"red\"}");
  std::optional<std::string> problem = coordinator->auto_status().problem;
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("自动备份设置读不了(JSON 不合法或有不认识的字段:")) << *problem;
  EXPECT_TRUE(problem->ends_with(
      ")——自动备份已停下。手动备份不受影响;这个文件里没有备份钥,确认无误后可以直接重置它"));

  // A damaged automatic state is no problem of the backup settings.
  EXPECT_FALSE(coordinator->status().problem);
}

TEST(CoordinatorTest, ReleasedFilesAreShownWhileTheyExistRetriesAlways) {
  Machine machine;
  TempDir backups;
  testing::write_file(backups.file("kept.qvbak"));
  std::string note = "\"why\": \"不再自动管\"";
  machine.write_config(".backup-auto.json",
                       "{\"enabled\": true, \"every_minutes\": 30, \"keep\": 5,"
                       " \"last_success_at\": \"2026-12-14T15:42:20.12Z\", \"last_result\": \"备好 1 个空间\","
                       " \"released\": [{\"file\": \"kept.qvbak\", \"dir\": \"" + backups.path().string() + "\", " + note + "},"
                       " {\"file\": \"gone.qvbak\", \"dir\": \"" + backups.path().string() + "\", " + note + "}],"
                       " \"last_retry\": [{\"file\": \"gone.qvbak\", \"dir\": \"/nowhere\", \"why\": \"删不掉\"}]}");
  AutoStatus status = machine.coordinator()->auto_status();
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.every_minutes, 30u);
  EXPECT_EQ(status.keep, 5u);
  EXPECT_EQ(status.last_success_at, std::optional<std::string>("2026-12-14T15:42:20.12Z"));
  EXPECT_EQ(status.last_result, std::optional<std::string>("备好 1 个空间"));
  EXPECT_FALSE(status.problem);
  EXPECT_EQ(status.released, (std::vector<AutoNote>{{backups.file("kept.qvbak").string(), "不再自动管"}}));
  EXPECT_EQ(status.retry, (std::vector<AutoNote>{{"/nowhere/gone.qvbak", "删不掉"}}));
}

TEST(CoordinatorTest, TheStartUpSweepRemovesLeftoverPlaintext) {
  Machine machine;
  fs::path staging = machine.data_dir / ".backup-staging";
  fs::create_directories(staging);
  testing::write_file(staging / SNAPSHOT, "plaintext");
  testing::write_file(staging / (std::string(SNAPSHOT) + "-wal"), "plaintext");
  auto coordinator = machine.coordinator();
  ASSERT_TRUE(coordinator->sweep_on_start().ok());
  EXPECT_TRUE(testing::names_in(staging).empty());
  EXPECT_FALSE(coordinator->status().blocked);
  EXPECT_FALSE(coordinator->status().busy);  // the sweep gave the coordinator back
}

TEST(CoordinatorTest, ASweepThatCannotFinishBlocksBackupsWithItsReport) {
  Machine machine;
  fs::path staging = machine.data_dir / ".backup-staging";
  fs::create_directories(staging);
  testing::write_file(staging / SNAPSHOT, "plaintext");
  testing::write_file(staging / "notes.txt");
  auto coordinator = machine.coordinator();

  Status swept = coordinator->sweep_on_start();
  ASSERT_FALSE(swept.ok());
  const std::string report =
      "备份暂存区没清干净(已清 1 个):0 个删不掉、1 个不认识。⛔ 这些是**明文**数据库副本,清干净之前不再产生新备份。"
      "\n  不认识:" + (staging / "notes.txt").string();
  EXPECT_EQ(swept.error().message, report);
  EXPECT_EQ(coordinator->status().blocked, std::optional<std::string>(report));
  EXPECT_FALSE(fs::exists(staging / SNAPSHOT));

  // A later clean start-up sweep does not lift the block: only a clean sweep
  // on the user's request does.
  fs::remove(staging / "notes.txt");
  ASSERT_TRUE(coordinator->sweep_on_start().ok());
  EXPECT_EQ(coordinator->status().blocked, std::optional<std::string>(report));
}

TEST(CoordinatorTest, AStagingPathThatIsAFileBlocksBackups) {
  Machine machine;
  fs::create_directories(machine.data_dir);
  fs::path staging = machine.data_dir / ".backup-staging";
  testing::write_file(staging, "not a directory");
  auto coordinator = machine.coordinator();
  Status swept = coordinator->sweep_on_start();
  ASSERT_FALSE(swept.ok());
  const std::string report =
      "备份暂存区没清干净(已清 0 个):1 个删不掉、0 个不认识。⛔ 这些是**明文**数据库副本,清干净之前不再产生新备份。"
      "\n  删不掉:" + staging.string() + " —— " + staging.string() +
      " 不是一个真实目录(symlink / 别的东西?)——不跟着走,这里要放的是明文整库副本";
  EXPECT_EQ(swept.error().message, report);
  EXPECT_EQ(coordinator->status().blocked, std::optional<std::string>(report));
  EXPECT_EQ(testing::read_file(staging), "not a directory");
}


TEST(AdmissionTest, OneJobAtATimeUntilItsGuardIsDropped) {
  GuardedInner state;
  auto first = admit(state, JobKind::Backup);
  ASSERT_TRUE(std::holds_alternative<Admitted>(first));
  EXPECT_EQ(state.inner.busy, JobKind::Backup);
  auto refused = admit(state, JobKind::Sweep);
  ASSERT_TRUE(std::holds_alternative<JobKind>(refused));
  EXPECT_EQ(std::get<JobKind>(refused), JobKind::Backup);  // the running job is named

  {
    Admitted moved = std::move(std::get<Admitted>(first));
    first = JobKind::Restore;  // the moved-from guard goes: the job still holds
    EXPECT_EQ(state.inner.busy, JobKind::Backup);
  }
  EXPECT_FALSE(state.inner.busy);
  EXPECT_TRUE(std::holds_alternative<Admitted>(admit(state, JobKind::Restore)));
  EXPECT_FALSE(state.inner.busy);  // that guard was a temporary
}

}  // namespace
}  // namespace quorvel::backup::coordinator
