// Rotation of one space's automatic backups over small backup files on
// disk: which old copies go, which stay for another attempt, which are
// given back to the user, and a rotation killed after a removal.
#include "backup/automatic/rotate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backup/automatic/load.h"
#include "backup/automatic/save.h"
#include "backup/automatic/schedule.h"
#include "backup/write_backup.h"
#include "backup_bytes.h"
#include "clock/ulid.h"
#include "spaces/spaces_fixture.h"
#include "support/child_process.h"

namespace quorvel::backup::automatic::rotation {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string SPACE = "01JF3K2M4N5P6Q7R8S9T0VWXYZ";
// Differs from SPACE only in the last character, so both share the eight-character prefix used in
// file names; only the space recorded inside a file can tell them apart.
const std::string OTHER_SPACE = "01JF3K2M4N5P6Q7R8S9T0VWXY0";

// Replaces the file at `path` by a name whose every read fails, as on a
// failing disk: a link to the reading process's own memory, whose first
// page is never mapped (EIO).
void make_unreadable(const fs::path& path) {
  // The old file has to go first: create_symlink throws when the name is already taken.
  fs::remove(path);
  fs::create_symlink("/proc/self/mem", path);
}
// Built from strerror so that the expected text follows the platform's own wording for EIO.
const std::string UNREADABLE = "读失败:" + std::string(std::strerror(EIO));

// A backup directory whose files rotation judges.
struct Rotation {
  TempDir root;
  // Results and ledger entries are compared as path text, so symlinks in the temporary path are
  // resolved up front. `root` must stay declared above, because this initializer reads it.
  fs::path dir = fs::canonical(root.path()) / "backups";
  BackupKey key = testing::test_backup_key();
  AutoFile state;
  // Number of the next salt, drawn by add_old and rotate_new. In a test that adds seqs 0, 1, 2 in
  // order, each copy's salt number equals its seq, which several expectations rely on.
  std::uint8_t next_salt = 0;

  Rotation() {
    fs::create_directories(dir);
    // The new backup counts towards this number: with three older copies and one new, exactly one
    // is surplus.
    state.keep = 3;
  }

  // Numbers 0 to 15 give distinct arguments, 0 to 240; 16 would wrap round to 0 and repeat the
  // first salt.
  static Salt salt_of(std::uint8_t n) { return testing::test_salt(static_cast<std::uint8_t>(n * 16)); }

  // A valid backup file of `space` (its trailer may name another) under a
  // fresh automatic name; returns its name.
  std::string write(const Salt& salt, const std::string& trailer_space = SPACE, const fs::path& in = {}) {
    // The timestamp is fixed, so the ULID alone keeps names apart. The prefix comes from SPACE
    // even when the trailer names another space.
    const std::string name = "quorvel-" + SPACE.substr(0, 8) + "-20261214T154220Z-" + clock::new_ulid() + ".qvbak";
    // An empty `in` stands for `dir`, since a default argument cannot refer to a non-static
    // member.
    write_as(name, salt, trailer_space, in.empty() ? dir : in);
    return name;
  }
  // Returns void because ASSERT_TRUE needs that; a failed assertion leaves only this function, and
  // the caller carries on. Given an existing name, it puts a different backup under a name the
  // ledger already knows.
  void write_as(const std::string& name, const Salt& salt, const std::string& trailer_space,
                const fs::path& in) const {
    testing::Bytes plain = testing::pattern(700), file;
    testing::MemorySource source{plain};
    TrailerMeta meta{trailer_space, std::nullopt, "2026-12-14T15:42:20Z", "0.2.37", 1};
    auto written = write_backup(source.reader(), testing::append_to(file), key, salt, 4096, meta);
    ASSERT_TRUE(written.ok());
    testing::write_file(in / name, std::string(file.begin(), file.end()));
  }

  // An older copy already in the ledger, written to disk; returns its name.
  std::string add_old(std::uint64_t seq, const fs::path& in = {}) {
    const Salt salt = salt_of(next_salt++);
    const std::string name = write(salt, SPACE, in);
    // Entries go in at the back in call order, so callers add older copies first.
    state.ledger[SPACE].push_back({name, io_text(in.empty() ? dir : in), hex_salt(salt), seq});
    // Keeps next_seq above every seq added: after 0, 1, 2 it is 3, the number the next rotation
    // gives its new file.
    state.next_seq = std::max(state.next_seq, seq + 1);
    return name;
  }
  static std::string io_text(const fs::path& path) { return path.string(); }

  // Makes a new backup and rotates with it.
  RotationResult rotate_new(const std::string& space = SPACE) {
    const Salt salt = salt_of(next_salt++);
    new_name = write(salt, space);
    // The new file is not entered in the ledger here; rotate_space does that itself.
    return rotate_space(state, space, dir / new_name, salt, key);
  }
  std::string new_name;

  std::string shown(const std::string& name) const { return (dir / name).string(); }
  std::vector<std::uint64_t> seqs(const std::string& space = SPACE) const {
    std::vector<std::uint64_t> out;
    // `at` throws for a space without a ledger, so a missing one fails the test instead of reading
    // as empty.
    for (const LedgerEntry& entry : state.ledger.at(space)) out.push_back(entry.seq);
    return out;
  }
};

TEST(RotationTest, TheNewestVerifiedCopiesStayAndOnlyTheOldestBeyondKeepGoes) {
  Rotation r;
  const std::string oldest = r.add_old(0), middle = r.add_old(1), newer = r.add_old(2);
  RotationResult result = r.rotate_new();
  // The fields are, in order, deleted, released, retry and note. New seq 3 with 2 and 1 fill the
  // three places, leaving seq 0 to be deleted.
  EXPECT_EQ(result, (RotationResult{{r.shown(oldest)}, {}, {}, std::nullopt}));
  EXPECT_EQ(testing::names_in(r.dir), (std::set<std::string>{middle, newer, r.new_name}));
  EXPECT_EQ(r.seqs(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(r.state.next_seq, 4u);
  EXPECT_EQ(r.state.ledger[SPACE].back(),
            (LedgerEntry{r.new_name, r.dir.string(), hex_salt(Rotation::salt_of(3)), 3}));
}

TEST(RotationTest, WhatCannotBeProvedOursIsKeptForRetryOrReleasedNeverRemoved) {
  struct Case {
    const char* what;
    // Changes the second-newest of three older copies (seq 1); returns the
    // expected result for its name.
    std::function<RotationResult(Rotation&, const std::string& name, const std::string& oldest)> arrange;
    std::vector<std::uint64_t> seqs_after;
    // True in every case: the doubtful copy takes none of the three places, so new seq 3, seq 2
    // and seq 0 fill them and the oldest is not surplus.
    bool oldest_stays;
  };
  const std::vector<Case> cases = {
      {"unreadable",
       [](Rotation& r, const std::string& name, const std::string&) {
         // A failed read proves nothing about the file, so its entry stays and the ledger ends
         // with four entries although keep is 3.
         make_unreadable(r.dir / name);
         return RotationResult{{}, {}, {{r.shown(name), UNREADABLE}}, std::nullopt};
       },
       {0, 1, 2, 3}, true},
      {"a directory at its name",
       [](Rotation& r, const std::string& name, const std::string&) {
         fs::remove(r.dir / name);
         fs::create_directory(r.dir / name);
         return RotationResult{
             {}, {{r.shown(name), "这不是一个普通文件,而是目录——它不可能是备份文件,没有去读它"}}, {}, std::nullopt};
       },
       {0, 2, 3}, true},
      {"deleted by the user",
       [](Rotation& r, const std::string& name, const std::string&) {
         // A file that is already gone leaves the ledger without being reported in any list.
         fs::remove(r.dir / name);
         return RotationResult{};
       },
       {0, 2, 3}, true},
      {"replaced by another backup of the space",
       [](Rotation& r, const std::string& name, const std::string&) {
         // The ledger recorded salt 1 for this copy; a valid backup of the same space with salt 9
         // is therefore a different file under the old name.
         r.write_as(name, Rotation::salt_of(9), SPACE, r.dir);
         return RotationResult{
             {},
             {{r.shown(name), "这个名字底下已经不是我备出来的那一份了(文件身份变了)——不再自动管它"}},
             {},
             std::nullopt};
       },
       {0, 2, 3}, true},
      {"naming another space",
       [](Rotation& r, const std::string& name, const std::string&) {
         // Salt 1 is the one the ledger holds for this copy, so the space in the trailer is the
         // only mismatch.
         r.write_as(name, Rotation::salt_of(1), OTHER_SPACE, r.dir);
         return RotationResult{{}, {{r.shown(name), "它里面记的空间是 " + OTHER_SPACE + ",不是 " + SPACE}}, {},
                               std::nullopt};
       },
       {0, 2, 3}, true},
      {"under another key",
       [](Rotation& r, const std::string& name, const std::string&) {
         // This second fixture only lends its key; the file goes into r's directory with the
         // matching salt, leaving the key as the only difference.
         Rotation other;
         other.key = testing::test_backup_key(7);
         other.write_as(name, Rotation::salt_of(1), SPACE, r.dir);
         return RotationResult{{}, {{r.shown(name), ReadError::wrong_key().display_text()}}, {}, std::nullopt};
       },
       {0, 2, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rotation r;
    const std::string oldest = r.add_old(0), changed = r.add_old(1);
    r.add_old(2);
    // Must run before the rotation, as it both changes the disk and builds the expected result.
    const RotationResult expected = c.arrange(r, changed, oldest);
    EXPECT_EQ(r.rotate_new(), expected);
    EXPECT_EQ(r.seqs(), c.seqs_after);
    EXPECT_EQ(fs::exists(r.dir / oldest), c.oldest_stays);
    // Released and retried files stay where they are.
    for (const auto& [path, why] : expected.released) EXPECT_TRUE(fs::exists(path)) << path;
    // For the unreadable case, exists follows the link to its target, which is present even though
    // reading it fails.
    for (const auto& [path, why] : expected.retry) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(r.state.last_retry.size(), expected.retry.size());
  }
}

TEST(RotationTest, CopiesInAFormerBackupDirectoryAreReleasedEvenBeyondKeep) {
  Rotation r;
  const fs::path former = fs::canonical(r.root.path()) / "former";
  fs::create_directories(former);
  std::vector<std::string> names;
  // With the new seq 4 that makes five copies, two more than keep, yet none of the old ones may be
  // deleted.
  for (std::uint64_t seq = 0; seq < 4; ++seq) names.push_back(r.add_old(seq, former));
  RotationResult result = r.rotate_new();
  RotationResult expected;
  // Released files are reported newest first, hence the reverse walk from seq 3 down to 0.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    expected.released.emplace_back(former.string() + "/" + *it, "备份落点改过了,旧目录里的这份从此归你自己管");
  }
  EXPECT_EQ(result, expected);
  EXPECT_EQ(testing::names_in(former).size(), 4u);
  EXPECT_EQ(r.seqs(), (std::vector<std::uint64_t>{4}));
  ASSERT_EQ(r.state.released.size(), 4u);
  EXPECT_EQ(r.state.released[0], (Released{names[3], former.string(), expected.released[0].second}));
}

TEST(RotationTest, ANewFileThatDoesNotVerifyStopsTheRotationWithItsEntryKept) {
  struct Case {
    const char* what;
    void (*spoil)(Rotation&);
    // Empty when the exact wording is not pinned; then only the common opening of the note is
    // checked.
    std::string note;
  };
  const Case cases[] = {
      {"vanished", [](Rotation& r) { fs::remove(r.dir / r.new_name); },
       "刚备好的那份文件已经不在了 —— 这一轮一个旧备份都没清理"},
      {"damaged", [](Rotation& r) { testing::write_file(r.dir / r.new_name, "QVBAK"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rotation r;
    for (std::uint64_t seq = 0; seq < 4; ++seq) r.add_old(seq);
    // Taken before the new file is written, so it holds just the four older copies.
    const auto before = testing::names_in(r.dir);
    const Salt salt = Rotation::salt_of(9);
    r.new_name = r.write(salt);
    c.spoil(r);
    // Called directly instead of through rotate_new, because the file has to be spoiled between
    // writing and rotating. Had the rotation gone on, seqs 1 and 0 would have been surplus.
    RotationResult result = rotate_space(r.state, SPACE, r.dir / r.new_name, salt, r.key);
    ASSERT_TRUE(result.note.has_value());
    if (!c.note.empty()) {
      EXPECT_EQ(*result.note, c.note);
    }
    EXPECT_TRUE(result.note->starts_with("刚备好的那份文件")) << *result.note;
    EXPECT_TRUE(result.deleted.empty() && result.released.empty() && result.retry.empty());
    // The new file's entry, seq 4, is recorded and next_seq advances even though verification
    // failed.
    EXPECT_EQ(r.seqs(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(r.state.next_seq, 5u);
    for (const std::string& name : before) EXPECT_TRUE(fs::exists(r.dir / name)) << name;
  }
  AutoFile full;
  // One more than this wraps to 0, which would make the newest copy look like the oldest. Here the
  // rotation stops before adding any entry, unlike the two cases above.
  full.next_seq = std::numeric_limits<std::uint64_t>::max();
  Rotation r;
  EXPECT_EQ(rotate_space(full, SPACE, r.dir / r.write(Rotation::salt_of(0)), Rotation::salt_of(0), r.key).note,
            "产出序号溢出了,这一轮不清理任何东西");
  EXPECT_TRUE(full.ledger.empty());
}

TEST(RotationTest, FiveOlderCopiesWithEveryKindOfDoubtGiveExactlyTheListsAndTheFiles) {
  Rotation r;
  std::vector<std::string> old;
  for (std::uint64_t seq = 0; seq < 6; ++seq) old.push_back(r.add_old(seq));
  // Newest first after the new file and a plain copy (6): 5 ours, 4
  // replaced (another salt), 3 ours beyond keep, 2 moved away, 1
  // unreadable, 0 naming another space.
  r.write_as(old[4], Rotation::salt_of(12), SPACE, r.dir);
  // Moved out of the backup directory, it counts as gone: it appears in no list and is left alone
  // at its new place.
  fs::rename(r.dir / old[2], r.root.path() / old[2]);
  make_unreadable(r.dir / old[1]);
  r.write_as(old[0], Rotation::salt_of(0), OTHER_SPACE, r.dir);
  // Takes seq 6, so the new file becomes 7, and 7, 6 and 5 fill the three places. Older entries
  // are still judged one by one: only 3, which verifies, is deleted.
  const std::string extra = r.add_old(6);  // newer than all: a plain verified copy

  RotationResult result = r.rotate_new();
  const RotationResult expected{
      {r.shown(old[3])},
      {{r.shown(old[4]), "这个名字底下已经不是我备出来的那一份了(文件身份变了)——不再自动管它"},
       {r.shown(old[0]), "它里面记的空间是 " + OTHER_SPACE + ",不是 " + SPACE}},
      {{r.shown(old[1]), UNREADABLE}},
      std::nullopt};
  EXPECT_EQ(result, expected);
  // Kept: the new file (7), the extra (6), old 5, and the unreadable 1.
  EXPECT_EQ(r.seqs(), (std::vector<std::uint64_t>{1, 5, 6, 7}));
  EXPECT_EQ(testing::names_in(r.dir), (std::set<std::string>{old[0], old[1], old[4], old[5], extra, r.new_name}));
  EXPECT_TRUE(fs::exists(r.root.path() / old[2]));
  EXPECT_EQ(r.state.released, (std::vector<Released>{{old[4], r.dir.string(), expected.released[0].second},
                                                      {old[0], r.dir.string(), expected.released[1].second}}));
  EXPECT_EQ(r.state.last_retry, (std::vector<Released>{{old[1], r.dir.string(), UNREADABLE}}));
}

TEST(RotationTest, NotesKeepAtMostFiftyReleasedFilesOnceEachAndTheLastRotationsRetries) {
  TempDir dir;
  AutoFile file;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "f" + std::to_string(i) + ".qvbak";
    testing::write_file(dir.file(name));
    file.released.push_back({name, dir.path().string(), "why"});
  }
  file.released.push_back({"gone.qvbak", dir.path().string(), "why"});  // its file was removed
  testing::write_file(dir.file("new1.qvbak"));
  testing::write_file(dir.file("new2.qvbak"));
  // The vanished entry drops out and f7 is already listed, so 50 plus new1 and new2 makes 52; the
  // two oldest, f0 and f1, fall off. f7 keeps its old position, which puts new1 at index 48. A
  // retry needs a directory in its path but no existing file.
  record_notes(file,
               {{dir.file("new1.qvbak").string(), "a"}, {dir.file("f7.qvbak").string(), "again"},
                {dir.file("new2.qvbak").string(), "b"}},
               {{dir.file("r.qvbak").string(), "retry"}, {"no-directory", "dropped"}});
  ASSERT_EQ(file.released.size(), 50u);
  EXPECT_EQ(file.released.front().file, "f2.qvbak");
  EXPECT_EQ(file.released[48], (Released{"new1.qvbak", dir.path().string(), "a"}));
  EXPECT_EQ(file.released[49], (Released{"new2.qvbak", dir.path().string(), "b"}));
  EXPECT_EQ(file.last_retry, (std::vector<Released>{{"r.qvbak", dir.path().string(), "retry"}}));

  // Two spaces rotated in one run: the second's retries replace the first's.
  record_notes(file, {}, {{dir.file("second.qvbak").string(), "retry"}});
  EXPECT_EQ(file.last_retry, (std::vector<Released>{{"second.qvbak", dir.path().string(), "retry"}}));
}

TEST(RotationTest, ARotationKilledAfterARemovalConvergesAtTheNextAndRemovesOnlyLedgerFiles) {
  Rotation r;
  const fs::path state_path = r.root.path() / ".backup-auto.json";
  for (std::uint64_t seq = 0; seq < 4; ++seq) r.add_old(seq);
  const std::string stranger = "quorvel-" + SPACE.substr(0, 8) + "-20261214T154220Z-" + clock::new_ulid() + ".qvbak";
  r.write_as(stranger, Rotation::salt_of(15), SPACE, r.dir);  // a copy the user made: not in the ledger
  ASSERT_TRUE(save(state_path, r.state).ok());
  const Salt salt = Rotation::salt_of(8);
  // Remembered separately because rotate_new later overwrites new_name.
  const std::string killed_new = r.new_name = r.write(salt);
  {
    // The callback halts the child at the first removal and the parent then kills it, so the
    // child's save is not reached.
    testing::Child child([&](const testing::Child::Halt& halt) {
      AutoFile state = std::get<AutoFile>(load(state_path));
      (void)steps::rotate_space(state, SPACE, r.dir / r.new_name, salt, r.key,
                                [&](const fs::path&) { halt(); });
      (void)save(state_path, state);
    });
    ASSERT_TRUE(child.wait_until_halted());
    child.kill();
  }
  // The state on disk still lists the removed file; the next rotation
  // finds it gone and ends where an unbroken run would have.
  AutoFile state = std::get<AutoFile>(load(state_path));
  // Still seqs 0 to 3. The killed run, going newest first, had removed seq 1 and not yet reached
  // seq 0.
  EXPECT_EQ(state.ledger[SPACE].size(), 4u);
  // A copy, so `state` keeps the ledger from before the rotation and can still name seq 0 below.
  r.state = state;
  RotationResult next = r.rotate_new();
  // Only seq 0 is reported as deleted; seq 1 was already gone and just leaves the ledger.
  EXPECT_EQ(next, (RotationResult{{r.shown(state.ledger[SPACE][0].file)}, {}, {}, std::nullopt}));
  EXPECT_EQ(r.seqs(), (std::vector<std::uint64_t>{2, 3, 4}));
  std::set<std::string> on_disk = testing::names_in(r.dir);
  // Files outside the saved ledger stay: the user's copy and the killed
  // run's new file, which its lost save never recorded.
  EXPECT_TRUE(on_disk.contains(stranger));
  EXPECT_TRUE(on_disk.contains(killed_new));
  // Seqs 2 and 3, the latest new file, the user's copy and the killed run's new file.
  EXPECT_EQ(on_disk.size(), 5u);
  for (const LedgerEntry& entry : r.state.ledger[SPACE]) EXPECT_TRUE(on_disk.contains(entry.file)) << entry.file;
}

}  // namespace
}  // namespace quorvel::backup::automatic::rotation
