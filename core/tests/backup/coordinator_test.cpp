/*
 * Drives a backup coordinator through its public calls and compares its status, its error texts
 * and the files on disk with exact expectations. The coordinator tests build a temporary machine,
 * plant files where the case needs them, and then ask for a coordinator over those paths. Settings
 * and leftovers live on disk, so a second coordinator sees them, while a pending setup ceremony
 * lives in one coordinator object and ends with it. The ceremony runs from beginning a setup to
 * confirming the shown code, and only the confirmation writes the settings file. Job admission is
 * tested on its own, without a machine.
 */
#include "backup/coordinator/backup_coordinator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/coordinator/admission.h"
#include "sync/crypto/key_text.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::backup::coordinator {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sixty-four hex digits spell the 32 bytes that the settings accept as a key. Dropping one digit
// with substr(1) gives the 63-digit key of the short-key case.
const std::string KEY_HEX(64, 'c');
// The sweep recognises a name of this shape as its own leftover, while notes.txt next to it is
// reported as unknown. It is a plain pointer, so it has to be wrapped in std::string before a
// suffix is added.
constexpr const char* SNAPSHOT = "01JF3M9Q4X7G8H2K5N6P8R0T1V.sqlite3";

// A machine's config and data directories, neither of which exists yet.
struct Machine {
  // Members are initialised in declaration order and each one below uses those above it, so root
  // has to stay first and paths last.
  TempDir root;
  fs::path config_dir = root.file("config");
  fs::path data_dir = root.file("data");
  BackupPaths paths = BackupPaths::production(config_dir, data_dir, data_dir / "notebook.sqlite3");

  // Each call builds a new object over the same paths. A second call therefore imitates a restart:
  // files stay, anything held in memory is gone.
  std::unique_ptr<BackupCoordinator> coordinator() const {
    return std::make_unique<BackupCoordinator>(paths, "0.2.37");
  }
  // Creates the config directory on demand, because the fresh-machine test relies on it not
  // existing beforehand. A second call with the same name replaces the content.
  void write_config(const std::string& name, const std::string& content) const {
    fs::create_directories(config_dir);
    testing::write_file(config_dir / name, content);
  }
};

// The detail lands between the parentheses of the fixed text. With an empty detail the result is
// just the fixed beginning and end, from which a test below cuts out the end.
std::string invalid_settings_text(const std::string& detail) {
  return "备份设置读不了(" + detail +
         ")。⛔ 别重新设置——那会生成一把新的备份钥,已有的备份文件将永远无法解开。先把这个文件修好或找回";
}

TEST(CoordinatorTest, AFreshMachineIsNotSetUpAndAutomaticBackupsAreOff) {
  Machine machine;
  auto coordinator = machine.coordinator();
  EXPECT_EQ(coordinator->app_version(), "0.2.37");
  EXPECT_EQ(coordinator->paths(), machine.paths);

  // The staging directory does not exist yet, and that counts as a successful sweep, not as an
  // error.
  ASSERT_TRUE(coordinator->sweep_on_start().ok());
  coordinator->cancel_setup();  // nothing pending: no effect
  // The values are positional: the first is configured, the second dir, the last problem. The
  // default directory is reported even though nothing is set up and it has not been created.
  BackupStatus expected{false, (machine.data_dir / "backups").string(), {}, {}, false, {}};
  EXPECT_EQ(coordinator->status(), expected);

  AutoStatus automatic = coordinator->auto_status();
  // Comparing with a default AutoStatus alone would still pass if a default changed, so the
  // literals below pin the values: 1440 minutes is one day, and three backups are kept.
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

// Unusable settings must not look like a machine that was never set up, since a new setup would
// create a new key and leave existing backups unreadable. The third case has no settings file at
// all, only the temporary file of an interrupted save, and still has to be reported.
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
    // The directory is known only once this round's Machine exists, so the table carries a
    // placeholder. The 8 is the length of "{config}"; cases without it are left alone.
    if (auto at = problem.find("{config}"); at != std::string::npos) {
      problem.replace(at, 8, machine.config_dir.string());
    }
    // A problem leaves configured false and falls back to the default directory, whatever dir the
    // broken file named.
    BackupStatus expected{false, (machine.data_dir / "backups").string(), {}, {}, false, problem};
    EXPECT_EQ(machine.coordinator()->status(), expected) << c.name;
  }

  Machine machine;
  // This is well-formed JSON with a number where text is expected, and it is reported under the
  // same heading as a syntax error.
  machine.write_config(".backup.json", "{\"key_hex\": 1}");
  std::optional<std::string> problem = machine.coordinator()->status().problem;
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("备份设置读不了(JSON 不合法:")) << *problem;
  // Only the beginning and end are compared, which leaves the parser's own detail in the middle
  // free. Cutting the opening off the empty-detail text leaves everything from the closing
  // parenthesis on; size and substr both count bytes, so the multi-byte characters stay whole.
  EXPECT_TRUE(problem->ends_with(invalid_settings_text("").substr(std::string("备份设置读不了(").size())));
}

TEST(CoordinatorTest, ADamagedAutomaticStateStopsAutomaticBackupsWithItsText) {
  Machine machine;
  // A keep of 1 is below the minimum of 2. The expected status holds defaults apart from the
  // problem, so the enabled flag in the rejected file has no effect.
  machine.write_config(".backup-auto.json", "{\"enabled\": true, \"keep\": 1}");
  auto coordinator = machine.coordinator();
  AutoStatus expected;
  expected.problem =
      "自动备份设置里有不合法的值(keep 至少是 2(留 1 份等于每次把该空间的历史删光,而新产出那份可能恰好是数据被删之后的空库))——自动备份已停下,一个文件都没产、也没删";
  EXPECT_EQ(coordinator->auto_status(), expected);
  EXPECT_EQ(coordinator->auto_status(), expected);  // still there on the next call

  // The same coordinator reports the new content, so the file is read again on each call and not
  // cached. One unknown field is enough to reject the whole file.
  machine.write_config(".backup-auto.json", "{\"enabled\": true, \"colour\": \"red\"}");
  std::optional<std::string> problem = coordinator->auto_status().problem;
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("自动备份设置读不了(JSON 不合法或有不认识的字段:")) << *problem;
  EXPECT_TRUE(problem->ends_with(
      ")——自动备份已停下。手动备份不受影响;这个文件里没有备份钥,确认无误后可以直接重置它"));

  // A damaged automatic state is no problem of the backup settings.
  EXPECT_FALSE(coordinator->status().problem);
}

// Both released entries name the same directory, but only kept.qvbak exists there, so only it is
// listed. The retry entry is listed although its directory is missing.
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
  // Each shown path is the entry's own dir joined with its file name; the configured backup
  // directory plays no part.
  EXPECT_EQ(status.released, (std::vector<AutoNote>{{backups.file("kept.qvbak").string(), "不再自动管"}}));
  EXPECT_EQ(status.retry, (std::vector<AutoNote>{{"/nowhere/gone.qvbak", "删不掉"}}));
}

TEST(CoordinatorTest, TheStartUpSweepRemovesLeftoverPlaintext) {
  Machine machine;
  fs::path staging = machine.data_dir / ".backup-staging";
  fs::create_directories(staging);
  testing::write_file(staging / SNAPSHOT, "plaintext");
  // The write-ahead log next to a snapshot can hold database content too, so the sweep has to
  // recognise the suffixed name as well.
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
  // The counts follow from the two planted files: the snapshot is removed, nothing fails to
  // delete, and notes.txt is unknown and therefore left in place and named.
  const std::string report =
      "备份暂存区没清干净(已清 1 个):0 个删不掉、1 个不认识。⛔ 这些是**明文**数据库副本,清干净之前不再产生新备份。"
      "\n  不认识:" + (staging / "notes.txt").string();
  EXPECT_EQ(swept.error().message, report);
  EXPECT_EQ(coordinator->status().blocked, std::optional<std::string>(report));
  // The unknown file does not stop the sweep from removing the plaintext it does recognise.
  EXPECT_FALSE(fs::exists(staging / SNAPSHOT));

  // A later clean start-up sweep does not lift the block: only a clean sweep
  // on the user's request does.
  fs::remove(staging / "notes.txt");
  ASSERT_TRUE(coordinator->sweep_on_start().ok());
  EXPECT_EQ(coordinator->status().blocked, std::optional<std::string>(report));
}

// A regular file in place of the staging directory is counted as one item that cannot be deleted,
// with nothing cleaned. It blocks backups and is itself left untouched.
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
  // Declared before the guards so that it outlives them: a guard clears busy in this object when
  // it is destroyed.
  GuardedInner state;
  auto first = admit(state, JobKind::Backup);
  ASSERT_TRUE(std::holds_alternative<Admitted>(first));
  EXPECT_EQ(state.inner.busy, JobKind::Backup);
  // A refusal carries the kind of the job that is running, not the kind that was asked for.
  auto refused = admit(state, JobKind::Sweep);
  ASSERT_TRUE(std::holds_alternative<JobKind>(refused));
  EXPECT_EQ(std::get<JobKind>(refused), JobKind::Backup);  // the running job is named

  {
    Admitted moved = std::move(std::get<Admitted>(first));
    // Assigning the other alternative destroys the moved-from guard inside the variant. If that
    // guard still released the slot, a second job could be admitted while the first one runs.
    first = JobKind::Restore;  // the moved-from guard goes: the job still holds
    EXPECT_EQ(state.inner.busy, JobKind::Backup);
  }
  EXPECT_FALSE(state.inner.busy);
  // The temporary guard lives until the end of this statement, so the slot is taken and released
  // again before the next line.
  EXPECT_TRUE(std::holds_alternative<Admitted>(admit(state, JobKind::Restore)));
  EXPECT_FALSE(state.inner.busy);  // that guard was a temporary
}

// --- the backup-code ceremony and the backup directory -------------------------

std::string error_text(const BackupError& error) { return display_text(error); }

// Unexpected success is recorded as a non-fatal failure and a default error is returned, so the
// helper can be used inside an expression. A fatal assertion is not possible in a function that
// returns a value.
template <class T>
BackupError failure_of(const OrError<T, BackupError>& result) {
  if (!result.ok()) return result.error();
  ADD_FAILURE() << "it succeeded";
  return {};
}

// The code as the user might type it back.
std::string lower_with_blanks(std::string code) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may have.
  for (char& c : code) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}
std::string without_separators(std::string code) {
  std::erase(code, '-');
  return code;
}
// One symbol replaced by another of the alphabet.
std::string one_symbol_changed(std::string code) {
  // A 7 becomes 8 and anything else becomes 7, so the result differs from the input whatever stood
  // there.
  code[5] = code[5] == '7' ? '8' : '7';
  return code;
}

TEST(CeremonyTest, TheCodeTypedBackAsTheUserMightConfirmsAndStoresExactlyTheShownKey) {
  struct Case {
    const char* what;
    // A plain function pointer suffices, since a lambda without captures converts to one just as
    // the named helpers do.
    std::string (*typed)(std::string);
  };
  const Case cases[] = {
      {"as shown", [](std::string code) { return code; }},
      {"in lower case with blanks", lower_with_blanks},
      {"without the separators", without_separators},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    auto coordinator = machine.coordinator();
    auto code = coordinator->begin_setup(std::nullopt);
    ASSERT_TRUE(code.ok()) << error_text(code.error());
    // Base32 carries 5 bits a symbol, so 256 key bits need 52 symbols (51 would carry 255). The
    // other 12 characters are separators.
    EXPECT_EQ(code->size(), 52u + 12u);
    EXPECT_TRUE(coordinator->status().awaiting_ceremony);
    EXPECT_FALSE(fs::exists(machine.config_dir / ".backup.json"));  // nothing written yet
    EXPECT_TRUE(fs::is_directory(machine.data_dir / "backups"));

    // A mistyped code is refused without ending the ceremony, so the same code can still be
    // confirmed below.
    EXPECT_EQ(failure_of(coordinator->confirm_setup(one_symbol_changed(*code))).kind,
              BackupError::Kind::CodeMismatch);
    EXPECT_TRUE(coordinator->status().awaiting_ceremony);
    EXPECT_FALSE(fs::exists(machine.config_dir / ".backup.json"));

    auto confirmed = coordinator->confirm_setup(c.typed(*code));
    ASSERT_TRUE(confirmed.ok()) << error_text(confirmed.error());
    BackupStatus status = coordinator->status();
    EXPECT_TRUE(status.configured);
    EXPECT_FALSE(status.awaiting_ceremony);
    EXPECT_EQ(status.dir, (machine.data_dir / "backups").string());
    auto settings = coordinator->settings();
    ASSERT_TRUE(settings.ok());
    // Decoding the shown code independently of the coordinator proves that the code on paper is
    // enough to recover the stored key.
    EXPECT_EQ(settings->key.bytes, *sync::crypto::crockford_decode32(*code));
    EXPECT_EQ(testing::mode_of(machine.config_dir / ".backup.json"), 0600u);

    // Set up: a second ceremony is refused and the key stays.
    const std::string stored = testing::read_file(machine.config_dir / ".backup.json");
    EXPECT_EQ(error_text(failure_of(coordinator->begin_setup(std::nullopt))),
              "已经设置过备份了。换钥是另一件事(已有备份会解不开),v1 不提供");
    EXPECT_EQ(testing::read_file(machine.config_dir / ".backup.json"), stored);
    // Success consumes the ceremony, so even the right code finds nothing pending afterwards.
    EXPECT_EQ(failure_of(coordinator->confirm_setup(*code)).kind, BackupError::Kind::NoPendingSetup);
  }
}

TEST(CeremonyTest, OnlyTheLatestCeremonyConfirmsAndACancelledOrForgottenOneNone) {
  Machine machine;
  auto coordinator = machine.coordinator();
  auto first = coordinator->begin_setup(std::nullopt);
  // Beginning again replaces the pending ceremony with a new key, so the first code is then
  // treated as a wrong code, not as a missing ceremony.
  auto second = coordinator->begin_setup(std::nullopt);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(error_text(failure_of(coordinator->confirm_setup(*first))),
            "和显示的备份码对不上,请照着一字一字再抄一遍(这一步就是为了确认你真抄下了)");
  coordinator->cancel_setup();
  EXPECT_EQ(error_text(failure_of(coordinator->confirm_setup(*second))), "没有正在进行的备份码核对");

  auto third = coordinator->begin_setup(std::nullopt);
  ASSERT_TRUE(third.ok());
  auto restarted = machine.coordinator();  // a restart forgets the ceremony
  EXPECT_EQ(failure_of(restarted->confirm_setup(*third)).kind, BackupError::Kind::NoPendingSetup);
  EXPECT_FALSE(fs::exists(machine.config_dir / ".backup.json"));
}

// The file holds a usable key but lacks dir. Setup has to stop at the read failure and leave the
// bytes as they are, because overwriting them would lose the key.
TEST(CeremonyTest, ASettingsFileThatCannotBeReadIsNeverReplacedByANewKey) {
  Machine machine;
  machine.write_config(".backup.json", "{\"key_hex\": \"" + KEY_HEX + "\"}");
  auto refused = machine.coordinator()->begin_setup(std::nullopt);
  EXPECT_EQ(failure_of(refused).kind, BackupError::Kind::Settings);
  EXPECT_TRUE(error_text(failure_of(refused)).starts_with("备份设置读不了(JSON 不合法:"));
  EXPECT_EQ(testing::read_file(machine.config_dir / ".backup.json"), "{\"key_hex\": \"" + KEY_HEX + "\"}");
}

TEST(CeremonyTest, ABackupDirectoryIsRefusedBeforeAnythingIsStored) {
  Machine machine;
  auto coordinator = machine.coordinator();
  testing::write_file(machine.root.file("a-file"), "x");
  struct Case {
    const char* what;
    std::string dir;
    std::string text;  // the whole text, or its beginning when it ends in "…"
  };
  // Relative paths are refused with the trimmed text in the message. The last case reaches
  // config/backups by way of "..", so the refusal has to hold for a path that is not in its
  // simplest form.
  const std::vector<Case> cases = {
      {"blanks only", " \t ", "备份目录不能为空"},
      {"a relative path", "  backups/here ", "备份目录要给完整路径(现在是「backups/here」)"},
      {"below a file", machine.root.file("a-file").string() + "/b", "备份目录不可用,整批停下:建不出 …"},
      {"the config directory", machine.config_dir.string(),
       "备份目录不能是配置目录(" + machine.config_dir.string() +
           ")或在它里面:备份钥就存在那里,不能和备份放在一起"},
      {"inside the config directory", machine.config_dir.string() + "/../config/backups/",
       "备份目录不能是配置目录(" + machine.config_dir.string() + ")或在它里面:…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both entry points have to give the same answer. No settings file exists here, yet set_dir
    // reports Target and not Settings, which shows that the directory is checked before the
    // settings are read.
    for (int through_setup = 0; through_setup < 2; ++through_setup) {
      BackupError error = through_setup ? failure_of(coordinator->begin_setup(c.dir))
                                        : failure_of(coordinator->set_dir(c.dir));
      EXPECT_EQ(error.kind, BackupError::Kind::Target);
      const std::string text = error_text(error);
      if (c.text.ends_with("…")) {
        // The ellipsis takes three bytes in UTF-8, so removing three leaves the text before it as
        // the required beginning.
        EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
      } else {
        EXPECT_EQ(text, c.text);
      }
    }
    EXPECT_FALSE(coordinator->status().awaiting_ceremony);
  }
  // The check against the config directory has to come before the directory is created, otherwise
  // the refused path would now exist.
  EXPECT_FALSE(fs::exists(machine.config_dir / "backups"));
  EXPECT_FALSE(fs::exists(machine.config_dir / ".backup.json"));
}

TEST(CeremonyTest, SetDirKeepsTheKeyAndNeedsTheSettingsFile) {
  Machine machine;
  auto coordinator = machine.coordinator();
  const fs::path chosen = machine.root.file("chosen");
  // Not set up: refused with the settings module's read failure, after the
  // check has made the directory.
  BackupError missing = failure_of(coordinator->set_dir(chosen.string()));
  EXPECT_EQ(missing.kind, BackupError::Kind::Settings);
  EXPECT_TRUE(error_text(missing).starts_with("读写备份设置失败:读备份设置失败:")) << error_text(missing);
  EXPECT_TRUE(fs::is_directory(chosen));

  auto code = coordinator->begin_setup(" " + chosen.string() + " ");
  ASSERT_TRUE(code.ok()) << error_text(code.error());
  ASSERT_TRUE(coordinator->confirm_setup(*code).ok());
  EXPECT_EQ(coordinator->status().dir, chosen.string());  // trimmed
  // Taken as a copy before the directory changes, to compare with the settings read afterwards. A
  // changed key would leave earlier backups unreadable.
  const BackupKey key = coordinator->settings()->key;

  const fs::path moved = machine.root.file("moved");
  ASSERT_TRUE(coordinator->set_dir(moved.string()).ok());
  EXPECT_EQ(coordinator->settings()->dir, moved);
  EXPECT_EQ(coordinator->settings()->key, key);
  EXPECT_TRUE(fs::is_directory(moved));
}

}  // namespace
}  // namespace quorvel::backup::coordinator
