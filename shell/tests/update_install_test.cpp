// Installing an update over a file in a temporary directory: a verified
// download replaces the file in one rename, a refused or failed one leaves
// the old file and no temporary file behind, and a location this process
// cannot write is refused before anything is downloaded.
#include "update/install.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "update_signing_fixture.h"

namespace quorvel::app_lib::update {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::write_text_file;

// Stages and installs updates over a target file in a temporary directory. The fixture writes the
// old program there and makes a key pair; a test then passes bytes through stage_update and
// append, and hands the staged update, the public key and a parsed signature to install. Results
// are read back from the disk: the target's content and mode, and the directory listing, where a
// second name means that a temporary file is still there. The tests are skipped without the
// minisign tool, and the unwritable-location one also where the lock cannot be set.
const std::string kOldProgram = "#!/bin/sh\necho old\n";
const std::string kNewProgram = "#!/bin/sh\necho new\n";

// Sorted because directory_iterator gives entries in no fixed order and the callers compare whole
// lists. It does not descend into subdirectories.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Makes a file or directory unwritable for this process: by its mode, or,
// for root (whom modes don't stop), by the immutable attribute. Undone on
// destruction.
class Unwritable {
 public:
  // Without root, all three write bits are cleared: 0750 & ~0222 is 0550. On a directory that
  // stops entries being created or renamed in it. A failed attempt shows only through done().
  explicit Unwritable(fs::path path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
      struct stat st {};
      ::stat(path_.c_str(), &st);
      // st_mode also holds the file type; the mask keeps just the bits chmod takes, so the
      // destructor can put back exactly this value.
      old_mode_ = st.st_mode & 07777;
      done_ = ::chmod(path_.c_str(), old_mode_ & ~0222) == 0;
    } else {
      done_ = set_immutable(true);
    }
  }
  // The lock has to be undone before the fixture's directory goes, since an immutable file cannot
  // be deleted even by root. If the lock was never set there is nothing to undo.
  ~Unwritable() {
    if (!done_) return;
    if (::geteuid() != 0) {
      ::chmod(path_.c_str(), old_mode_);
    } else {
      set_immutable(false);
    }
  }
  bool done() const { return done_; }

 private:
  bool set_immutable(bool on) {
    // Reading is enough for the attribute calls, and a directory cannot be opened for writing at
    // all.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    // SETFLAGS replaces the whole set of attributes, so the present ones are read first and only
    // the immutable bit is changed.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      // This can fail even for root, on a file system without such attributes or in a container
      // lacking the capability.
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  fs::path path_;
  mode_t old_mode_ = 0;
  bool done_ = false;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::minisign_installed()) GTEST_SKIP() << testing::MINISIGN_MISSING;
    // Made only after the check for the tool. A skip in SetUp also keeps the test body from
    // running, so the bodies may use keys_ without testing it.
    keys_.emplace();
    target_ = dir_.file("quorvel");
    write_text_file(target_, kOldProgram);
    // A newly written file would not get this mode by itself, so finding it after an install shows
    // that it was carried over.
    fs::permissions(target_, fs::perms(0750));
  }

  // The key pair is a parameter so that a test can sign with one whose public key install is not
  // given.
  Signature signature_of(const std::string& content, const testing::MinisignKeyPair& keys) {
    auto signature = parse_signature(keys.sign(content));
    EXPECT_TRUE(signature.ok());
    return *signature;
  }

  // Stages `content` in two chunks, as a download arrives.
  StagedUpdate staged_with(const std::string& content) {
    auto staged = stage_update(target_);
    EXPECT_TRUE(staged.ok()) << staged.error().message;
    size_t half = content.size() / 2;
    EXPECT_TRUE(append(*staged, std::span(content.data(), half)).ok());
    // The second chunk takes whatever is left, so an odd length loses nothing: the 19 bytes of
    // kNewProgram go in as 9 and 10.
    EXPECT_TRUE(append(*staged, std::span(content.data() + half, content.size() - half)).ok());
    return std::move(*staged);
  }

  testing::TempDir dir_;
  std::optional<testing::MinisignKeyPair> keys_;
  fs::path target_;
};

TEST_F(InstallTest, AVerifiedDownloadReplacesTheFileInOneRename) {
  // A reader that opened the old file keeps reading the old program: the
  // new one arrives under the name, never inside the old file.
  int old_reader = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_reader, 0);
  StagedUpdate staged = staged_with(kNewProgram);
  EXPECT_EQ(staged.temporary().parent_path(), dir_.path()) << "beside the target, for an atomic rename";
  // The target and one temporary file.
  EXPECT_EQ(names_in(dir_.path()).size(), 2u);

  Status installed = install(staged, keys_->public_key(), signature_of(kNewProgram, *keys_));
  ASSERT_TRUE(installed.ok()) << installed.error().message;

  EXPECT_EQ(read_text_file(target_), kNewProgram);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"quorvel"});
  // The old permissions, with the owner's execute bit.
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
  char buffer[64] = {};
  // Read through the descriptor opened before the install, which still refers to the replaced file
  // although its name now leads to the new one.
  ssize_t got = ::pread(old_reader, buffer, sizeof buffer, 0);
  ::close(old_reader);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), kOldProgram);
}

TEST_F(InstallTest, AFileWithoutExecuteBitsBecomesExecutable) {
  fs::permissions(target_, fs::perms(0644));
  StagedUpdate staged = staged_with(kNewProgram);
  ASSERT_TRUE(install(staged, keys_->public_key(), signature_of(kNewProgram, *keys_)).ok());
  // 0644 with the owner's execute bit 0100 added is 0744; group and others gain nothing.
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0744));
}

TEST_F(InstallTest, AFailedInstallKeepsTheOldFileAndLeavesNoTemporaryFile) {
  testing::MinisignKeyPair other_keys;
  struct Case {
    const char* name;
    std::string downloaded;
    // The signature is made over this text while `downloaded` is what gets staged, so the two can
    // differ.
    std::string signed_content;
    bool other_key;
    const char* refusal;
  };
  const Case cases[] = {
      {"a tampered download", kNewProgram + "rm -rf ~\n", kNewProgram, false, "下载的文件与签名不符"},
      {"a download signed by another key", kNewProgram, kNewProgram, true, "另一把密钥"},
      {"a truncated download", kNewProgram.substr(0, 10), kNewProgram, false, "下载的文件与签名不符"},
  };
  // All cases share one target: each refusal must leave it as it was, or the next case would start
  // from a changed file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedUpdate staged = staged_with(c.downloaded);
    Status installed =
        install(staged, keys_->public_key(), signature_of(c.signed_content, c.other_key ? other_keys : *keys_));
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().message.find(c.refusal), std::string::npos) << installed.error().message;
    EXPECT_EQ(read_text_file(target_), kOldProgram);
    // `staged` is still alive here, so the temporary file must already be gone when install
    // returns its error, not only once the object is destroyed.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"quorvel"});
  }
}

TEST_F(InstallTest, AFailedRenameKeepsTheOldFile) {
  // A non-empty directory under the target's name can't be renamed over.
  fs::remove(target_);
  fs::create_directory(target_);
  write_text_file(target_ / "inside", "kept");
  StagedUpdate staged = staged_with(kNewProgram);
  // Content, key and signature all match, so the check of the signature passes and the error comes
  // from the rename.
  Status installed = install(staged, keys_->public_key(), signature_of(kNewProgram, *keys_));
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().message.find("无法替换程序文件"), std::string::npos) << installed.error().message;
  EXPECT_EQ(read_text_file(target_ / "inside"), "kept");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"quorvel"});
}

TEST_F(InstallTest, AnAbandonedDownloadLeavesNothing) {
  {
    // Nothing is installed; the temporary file has to go when these two objects leave the inner
    // block.
    StagedUpdate staged = staged_with(kNewProgram);
    StagedUpdate moved = std::move(staged);  // the moved-from one owns nothing
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"quorvel"});
  EXPECT_EQ(read_text_file(target_), kOldProgram);
}

TEST_F(InstallTest, RefusesAnUnwritableLocationBeforeDownloading) {
  // By its mode alone, a read-only file could still be renamed over if its directory is writable,
  // so the second case shows that stage_update looks at the file as well as the directory.
  const struct {
    const char* name;
    fs::path locked;
  } cases[] = {
      {"the directory", dir_.path()},
      {"the application file", target_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Released at the end of each pass, so the directory is writable again when only the file is
    // locked.
    Unwritable lock(c.locked);
    if (!lock.done()) GTEST_SKIP() << "cannot make " << c.locked << " unwritable on this file system";
    auto staged = stage_update(target_);
    ASSERT_FALSE(staged.ok());
    // The path in the message is the one that is locked, which in the second case is the file
    // itself.
    EXPECT_EQ(staged.error().message, "无法安装更新:程序文件所在目录不可写(" + c.locked.string() + ")");
    EXPECT_EQ(read_text_file(target_), kOldProgram);
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"quorvel"});
}

}  // namespace
}  // namespace quorvel::app_lib::update
