/*
 * Follows a space from a file name to an accepted catalogue entry. Discovery picks the space files
 * out of a directory, the file key tells whether two paths reach one file, and the descriptor
 * reader checks the content of each database without changing it. The veto step then compares
 * identities across spaces and lets the earlier one win. SpaceCatalog::load is tested last, since
 * it joins these steps and turns a failure in one space into a failure of the whole load. Messages
 * are compared in full, so a change of wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/bug.h"
#include "clock/clock.h"
#include "db/open.h"
#include "spaces/catalog.h"
#include "spaces/descriptor.h"
#include "spaces/discover.h"
#include "spaces/identity.h"
#include "spaces/native_file_key.h"
#include "spaces/space_files.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::spaces {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The two ids differ only in their last character, which puts ULID_A before ULID_B in text order;
// the ordering tests rely on that.
constexpr const char* ULID_A = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
constexpr const char* ULID_B = "01HZX3K4M5N6P7Q8R9S0T1V2W4";
const std::string KEY64(64, 'a');

// Each of the 26 characters holds 5 bits, 130 in total, while a ULID has 128. The first character
// can therefore be at most 7. The non-ASCII case has the right byte length, so a length check
// alone would let it through.
TEST(SpaceNamesTest, UlidNamesAreCanonicalAndStartWithZeroToSeven) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {ULID_A, true},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", false},            // beyond 48 bits of time
      {"01hzx3k4m5n6p7q8r9s0t1v2w3", false},            // lower case
      {"01HZX3K4M5N6P7Q8R9S0T1V2W", false},             // 25 bytes
      {"01HZX3K4M5N6P7Q8R9S0T1V2W3X", false},           // 27 bytes
      {"01HZX3K4M5N6P7Q8R9S0T1V2WI", false},            // I is not Crockford
      {"01HZX3K4M5N6P7Q8R9S0T1V2\xC3\x89", false},      // non-ASCII, 26 bytes
      {"main", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ulid_name(c.text), c.expected) << c.text;
}

TEST(SpaceNamesTest, WriterLockPaths) {
  EXPECT_EQ(writer_lock_path("/data"), fs::path("/data/writer.lock"));
  // The suffix is added to the full file name and does not replace .sqlite3, so test databases
  // lying side by side get separate locks.
  EXPECT_EQ(test_writer_lock_path("/tmp/e2e.sqlite3"), fs::path("/tmp/e2e.sqlite3.writer.lock"));
}

// --- discovery ---------------------------------------------------------------

TEST(DiscoverTest, MixedDirectoryYieldsMainThenCanonicalSpacesById) {
  TempDir dir;
  for (const std::string& name : std::vector<std::string>{"notebook.sqlite3", "notebook.sqlite3-wal", "writer.lock",
                           ".reset-main.journal", "notes.txt"}) {
    testing::write_file(dir.file(name));
  }
  // B is written before A, so the expected order must come from sorting by id and not from the
  // order of creation.
  for (const char* id : {ULID_B, ULID_A}) testing::write_file(dir.file(std::string(id) + ".sqlite3"));
  testing::write_file(dir.file(std::string(ULID_A) + ".sqlite3-wal"));
  // From here on come near misses: a valid id behind a prefix, an id that starts with 8, one in
  // lower case and two with other endings.
  testing::write_file(dir.file(std::string(".joining-") + ULID_A + ".sqlite3"));
  testing::write_file(dir.file(std::string(".creating-") + ULID_B + ".sqlite3"));
  testing::write_file(dir.file("81HZX3K4M5N6P7Q8R9S0T1V2W3.sqlite3"));
  testing::write_file(dir.file("01hzx3k4m5n6p7q8r9s0t1v2w3.sqlite3"));
  testing::write_file(dir.file(std::string(ULID_A) + ".sqlite"));
  testing::write_file(dir.file(std::string(ULID_A) + ".sqlite3.bak"));
  // These bytes are not valid UTF-8. Such a name has to be passed over, not make the whole scan
  // fail.
  testing::write_file(dir.file("\xff\xfe.sqlite3"));
  fs::create_directory(dir.file(".boot"));

  auto found = discover(dir.file("notebook.sqlite3"), dir.path(), std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, (std::vector<DiscoveredSpace>{
                        {"main", dir.file("notebook.sqlite3")},
                        {ULID_A, dir.file(std::string(ULID_A) + ".sqlite3")},
                        {ULID_B, dir.file(std::string(ULID_B) + ".sqlite3")},
                    }));
}

TEST(DiscoverTest, WithoutDirectoryOnlyMainEvenWhenMissing) {
  // Main is taken from its path without looking at the disk, so a missing main file is not an
  // error at this stage.
  auto found = discover("/nonexistent/test.sqlite3", std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (std::vector<DiscoveredSpace>{{"main", "/nonexistent/test.sqlite3"}}));
}

TEST(DiscoverTest, RefusesMoreSpacesThanTheLargestNumber) {
  TempDir dir;
  testing::write_file(dir.file(std::string(ULID_A) + ".sqlite3"));
  // Main counts although its file was not written here, so one ULID file makes two spaces. Two is
  // over a limit of 1 but fits a limit of 2, as the last check shows.
  auto found = discover(dir.file("notebook.sqlite3"), dir.path(), 1);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message,
            std::string("发现 2 个空间库,超过本版本上限 1:main, ") + ULID_A +
                "。多出的库文件不是本版本创建的——请把多余的 <ULID>.sqlite3 移出数据目录再启动");
  EXPECT_TRUE(discover(dir.file("notebook.sqlite3"), dir.path(), 2).ok());
}

TEST(DiscoverTest, UnreadableDirectoryIsNamed) {
  TempDir dir;
  fs::path missing = dir.file("gone");
  auto found = discover(dir.file("notebook.sqlite3"), missing, std::nullopt);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "读空间目录失败 " + missing.string() + ":No such file or directory");
}

// --- file keys ----------------------------------------------------------------

TEST(NativeFileKeyTest, LinksShareTheKeyCopiesDoNot) {
  TempDir dir;
  testing::write_file(dir.file("a"), "x");
  fs::create_hard_link(dir.file("a"), dir.file("hard"));
  fs::create_symlink(dir.file("a"), dir.file("soft"));
  // The copy has the same content but is a file of its own, so the key must depend on the identity
  // of the file and not on its bytes. Symbolic links are followed to their target.
  fs::copy_file(dir.file("a"), dir.file("copy"));
  auto key = native_file_key(dir.file("a"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*native_file_key(dir.file("hard")), *key);
  EXPECT_EQ(*native_file_key(dir.file("soft")), *key);
  EXPECT_NE(*native_file_key(dir.file("copy")), *key);
  // Equal keys must hash alike, or a hashed container would treat two links to one file as
  // different files.
  EXPECT_EQ(std::hash<NativeFileKey>{}(*native_file_key(dir.file("hard"))),
            std::hash<NativeFileKey>{}(*key));

  auto missing = native_file_key(dir.file("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "读文件身份失败 " + dir.file("none").string() + ":No such file or directory");
}

TEST(NativeFileKeyTest, ReplacingANameChangesItsKey) {
  TempDir dir;
  testing::write_file(dir.file("space"), "old");
  auto before = *native_file_key(dir.file("space"));
  // The new file is created while the old one still exists, which forces a different inode.
  // Deleting and recreating the file could be given the old inode number again.
  testing::write_file(dir.file("other"), "new");
  fs::rename(dir.file("other"), dir.file("space"));
  EXPECT_NE(*native_file_key(dir.file("space")), before);
}

// --- descriptors ---------------------------------------------------------------

TEST(ReadDescriptorTest, ValidSpacesWithAndWithoutAccount) {
  TempDir dir;
  fs::path plain = dir.file("notebook.sqlite3");
  std::string plain_device = testing::make_space_db(plain);
  fs::path joined = dir.file(std::string(ULID_A) + ".sqlite3");
  // All four sync keys are present, as a partial set is refused. The device key is in upper case
  // and KEY64 in lower case, so both forms of hex are accepted. The text in server_url shows that
  // its content is not checked.
  std::string joined_device = testing::make_space_db(
      joined, "INSERT INTO space_profile (key, name) VALUES ('profile', '工作');"
              "INSERT INTO sync_meta (key, value) VALUES ('account_id', 'ACC'), ('k_acc', '" +
                  KEY64 + "'), ('device_key', '" + std::string(64, 'F') +
                  "'), ('server_url', 'not examined')");

  auto main = read_descriptor("main", plain);
  ASSERT_TRUE(main.ok()) << main.error().message;
  // Without a profile row and sync keys, the name and the account are empty, not errors.
  EXPECT_EQ(*main, (SpaceDescriptor{"main", plain, std::nullopt, plain_device, std::nullopt,
                                    *native_file_key(plain)}));

  auto other = read_descriptor(ULID_A, joined);
  ASSERT_TRUE(other.ok()) << other.error().message;
  EXPECT_EQ(other->name, "工作");
  EXPECT_EQ(other->device_id, joined_device);
  EXPECT_EQ(other->account_id, "ACC");
}

TEST(ReadDescriptorTest, RefusalsNameTheSpaceAndChangeNothing) {
  // Holds three of the four sync keys; k_acc is left out so that the short key case can add its
  // own value without a duplicate key.
  const std::string full_config =
      "INSERT INTO sync_meta (key, value) VALUES ('account_id', 'ACC'), ('device_key', '" + KEY64 +
      "'), ('server_url', 'wss://relay');";
  // Each case damages a complete database in one respect. Triggers guard the device id, so the
  // cases that delete or alter it must drop the matching trigger first. An older version is
  // refused too: reading a descriptor does not upgrade the database.
  struct Case {
    const char* what;
    std::string sql;
    std::string expected;
  } cases[] = {
      {"older version", "PRAGMA user_version = 36",
       "空间 S 的数据版本(36)与本程序(37)不符——库未经启动升级(扫描途中被替换?),请清本地数据后重新配对"},
      {"newer version", "PRAGMA user_version = 38",
       "空间 S 的数据版本(38)比本程序(37)新——请安装新版青札;不要清除数据"},
      {"core table missing", "PRAGMA foreign_keys = OFF; DROP TABLE item_comment",
       "空间 S 缺核心表(13/14)——库结构残缺(版本号却声称当前),请清本地数据后重新配对"},
      {"device id missing", "DROP TRIGGER trg_sync_meta_device_id_no_delete;"
                            "DELETE FROM sync_meta WHERE key = 'device_id'",
       "空间 S 缺设备身份(device_id)——库不完整,请清本地数据后重新配对"},
      {"device id not canonical",
       "DROP TRIGGER trg_sync_meta_device_id_frozen;"
       "UPDATE sync_meta SET value = '01hzx3k4m5n6p7q8r9s0t1v2w3' WHERE key = 'device_id'",
       "空间 S 的设备身份不是规范 ULID(「01hzx3k4m5n6p7q8r9s0t1v2w3」)——库被改动过,请清本地数据后重新配对"},
      {"partial configuration", "INSERT INTO sync_meta (key, value) VALUES ('account_id', 'ACC')",
       "空间 S 的同步配置残缺(四键只有部分在)——写入中断的库,请清本地数据后重新配对"},
      {"short account key",
       full_config + "INSERT INTO sync_meta (key, value) VALUES ('k_acc', '" + std::string(63, 'a') + "')",
       "空间 S 的同步配置损坏(k_acc 不是合法密钥形态:sync_meta 里的密钥不是 64 位 hex(库损坏?))——请清本地数据后重新配对"},
      {"bad device key",
       "INSERT INTO sync_meta (key, value) VALUES ('account_id', 'ACC'), ('k_acc', '" + KEY64 +
           "'), ('device_key', '" + std::string(63, 'a') + "g'), ('server_url', 'x')",
       "空间 S 的同步配置损坏(device_key 不是合法密钥形态:sync_meta 里的密钥不是 64 位 hex(库损坏?))——请清本地数据后重新配对"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path path = dir.file("space.sqlite3");
    testing::make_space_db(path, c.sql);
    // Taken after the damage is done, so the comparison below covers only what read_descriptor
    // itself does to the file.
    std::string bytes_before = testing::read_file(path);

    auto descriptor = read_descriptor("S", path);
    ASSERT_FALSE(descriptor.ok());
    EXPECT_EQ(descriptor.error().message, c.expected);
    EXPECT_EQ(testing::read_file(path), bytes_before);
  }
}

TEST(ReadDescriptorTest, FilesThatAreNoDatabase) {
  TempDir dir;
  fs::path missing = dir.file("missing.sqlite3");
  // The error is the one native_file_key gives for a missing path, so it names the file and not
  // the space.
  auto absent = read_descriptor("S", missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message,
            "读文件身份失败 " + missing.string() + ":No such file or directory");
  EXPECT_FALSE(fs::exists(missing));  // never created

  fs::path text = dir.file("text.sqlite3");
  testing::write_file(text, std::string(4096, 'x'));
  // SQLite does not look at the header when it opens a file, only at the first read. That is why
  // the error appears while reading user_version.
  auto garbage = read_descriptor("S", text);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message, "空间 S 读 user_version 失败:file is not a database");
  EXPECT_EQ(testing::read_file(text), std::string(4096, 'x'));
}

// The refusal cases compare bytes as well; this covers the path where the database is accepted.
TEST(ReadDescriptorTest, ValidationWritesNothingToTheFile) {
  TempDir dir;
  fs::path path = dir.file("notebook.sqlite3");
  testing::make_space_db(path, "INSERT INTO space_profile (key, name) VALUES ('profile', '名')");
  std::string before = testing::read_file(path);
  ASSERT_TRUE(read_descriptor("main", path).ok());
  EXPECT_EQ(testing::read_file(path), before);
}

// --- identities and vetoes --------------------------------------------------------

TEST(ReadIdentityTest, TakesTheClocksDeviceAndTheAccount) {
  TempDir dir;
  fs::path path = dir.file("notebook.sqlite3");
  auto conn = db::open(path.string());
  ASSERT_TRUE(conn.ok());
  // The clock is loaded from the same connection, and the identity takes its device id from it.
  auto clock = clock::Clock::load(*conn);
  ASSERT_TRUE(clock.ok());

  auto local = read_identity("main", path, *conn, *clock);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, (SpaceIdentity{"main", clock->device_id, std::nullopt, *native_file_key(path)}));

  // One sync key is enough here, whereas read_descriptor refuses such a partial set. The account
  // is also read anew on each call, so the next identity shows it without reloading the clock.
  testing::exec_or_throw(*conn, "INSERT INTO sync_meta (key, value) VALUES ('account_id', 'ACC')");
  EXPECT_EQ(read_identity("main", path, *conn, *clock)->account_id, "ACC");

  // The file key comes from the path argument and not from the open connection, so a wrong path
  // fails even though the connection works.
  auto gone = read_identity("main", dir.file("other"), *conn, *clock);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message,
            "读文件身份失败 " + dir.file("other").string() + ":No such file or directory");
}

// The first part of the key is fixed at 1, so two identities mean the same file exactly when their
// ino values are equal.
SpaceIdentity identity(std::string id, std::string device, std::optional<std::string> account,
                       uint64_t ino) {
  return {std::move(id), std::move(device), std::move(account), NativeFileKey{1, ino}};
}

TEST(IdentityVetoesTest, TheEarlierSpaceWins) {
  const std::string same_file = "与「main」实际是同一个库文件(符号链接/硬链接?)——同库两开会破坏写入次序";
  const std::string same_device =
      "此空间与「main」的设备身份(device_id)相同——库文件是整库复制出来的?两库同身份上线会互相顶替、历史分叉";
  const std::string same_account = "此空间与「A」配的是同一个同步账户——空间=账户,一空间一账户";
  // Expected vetoes are keyed by the later space, and the message names the earlier one it
  // collides with. In the last case B is out because it shares inode 1 with A. C has the same
  // account as B but is compared only with spaces that were accepted, so it passes.
  struct Case {
    const char* what;
    std::vector<SpaceIdentity> spaces;
    std::map<std::string, Veto> expected;
  } cases[] = {
      {"distinct spaces", {identity("main", "D1", "X", 1), identity("A", "D2", "Y", 2)}, {}},
      {"hard link, whatever its device and account",
       {identity("main", "D1", std::nullopt, 1), identity("A", "D2", "Y", 1)},
       {{"A", {Veto::SameFile, same_file}}}},
      {"copied file: new inode, same device id",
       {identity("main", "D1", std::nullopt, 1), identity("A", "D1", std::nullopt, 2)},
       {{"A", {Veto::SyncConflict, same_device}}}},
      {"same account",
       {identity("A", "D1", "X", 1), identity("B", "D2", "X", 2)},
       {{"B", {Veto::SyncConflict, same_account}}}},
      {"a space that collides only with a vetoed one passes",
       {identity("A", "D1", "X", 1), identity("B", "D2", "Y", 1), identity("C", "D3", "Y", 3)},
       {{"B", {Veto::SameFile,
               "与「A」实际是同一个库文件(符号链接/硬链接?)——同库两开会破坏写入次序"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(identity_vetoes(c.spaces), c.expected);
  }
}

TEST(IdentityVetoesTest, ARepeatedIdIsABrokenInvariant) {
  // Vetoes are keyed by space id, so two spaces with one id could not be told apart in the result.
  // This is raised as a Bug instead of being returned as a veto.
  try {
    (void)identity_vetoes({identity("main", "D1", std::nullopt, 1),
                           identity("main", "D2", std::nullopt, 2)});
    FAIL() << "no Bug raised";
  } catch (const Bug& bug) {
    // what() returns a C string, so the text has to be compared and not the pointers.
    EXPECT_STREQ(bug.what(), "space_id 重复:main(发现层失守)");
  }
}

// --- the catalogue ------------------------------------------------------------------

TEST(SpaceCatalogTest, LoadsEverySpaceInOrder) {
  TempDir dir;
  std::string main_device = testing::make_space_db(dir.file("notebook.sqlite3"));
  std::string b_device = testing::make_space_db(dir.file(std::string(ULID_B) + ".sqlite3"));
  std::string a_device = testing::make_space_db(dir.file(std::string(ULID_A) + ".sqlite3"));

  // None of the three spaces has an account, and all of them load: missing accounts do not count
  // as a shared one. B was created before A, yet A is expected first.
  auto catalog = SpaceCatalog::load(dir.file("notebook.sqlite3"), dir.path(), std::nullopt);
  ASSERT_TRUE(catalog.ok()) << catalog.error().message;
  std::vector<std::pair<std::string, std::string>> loaded;
  for (const auto& d : catalog->descriptors) loaded.emplace_back(d.id, d.device_id);
  EXPECT_EQ(loaded, (std::vector<std::pair<std::string, std::string>>{
                        {"main", main_device}, {ULID_A, a_device}, {ULID_B, b_device}}));
}

// A valid main space does not save the load; there is no partial catalogue. The first half fails
// while reading a descriptor, the second only when the spaces are compared with each other.
TEST(SpaceCatalogTest, FailsWholeOnOneBadOrVetoedSpace) {
  TempDir dir;
  testing::make_space_db(dir.file("notebook.sqlite3"));
  fs::path a = dir.file(std::string(ULID_A) + ".sqlite3");
  testing::make_space_db(a, "PRAGMA user_version = 38");
  auto unreadable = SpaceCatalog::load(dir.file("notebook.sqlite3"), dir.path(), std::nullopt);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message,
            std::string("空间 ") + ULID_A + " 的数据版本(38)比本程序(37)新——请安装新版青札;不要清除数据");

  // The old file must go first, because copy_file without options reports an error when the target
  // exists.
  fs::remove(a);
  fs::copy_file(dir.file("notebook.sqlite3"), a);  // same device id as main
  auto vetoed = SpaceCatalog::load(dir.file("notebook.sqlite3"), dir.path(), std::nullopt);
  // Both files are valid on their own. The copy has a new inode, so the repeated device id is what
  // stops it, and load puts the id of the refused space in front of the veto text.
  ASSERT_FALSE(vetoed.ok());
  EXPECT_EQ(vetoed.error().message,
            std::string("空间 ") + ULID_A +
                ":此空间与「main」的设备身份(device_id)相同——库文件是整库复制出来的?两库同身份上线会互相顶替、历史分叉");
}

}  // namespace
}  // namespace quorvel::spaces
