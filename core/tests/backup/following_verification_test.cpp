// The self-verification that reads a backup file behind its writer: it
// finds what the whole-file check finds in bytes changed, cut off or added
// on disk after the writer wrote them, and it ends at once when the writer
// fails; and the confirming read of a verified file refuses every damaged
// copy the whole-file check refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "backup/following_verification.h"
#include "backup/read_backup.h"
#include "backup/write_backup.h"
#include "backup_bytes.h"
#include "support/temp_dir.h"

namespace quorvel::testing {
namespace {

using backup::ReadError;

// One write of the writer, seen after its bytes are in the file and before
// they are published to the reading behind it; or, with `finishing`, the
// moment after the file is synced and before it is declared finished.
struct WriteSeen {
  int fd = -1;
  std::uint64_t at = 0;  // where the bytes start in the file
  std::size_t size = 0;
  std::optional<std::uint8_t> frame_kind;  // none for the header
  bool frame_body = false;                 // the frame's sealed bytes, after its kind and length
  bool finishing = false;
};
using Disturb = std::function<void(const WriteSeen&)>;

struct Followed {
  Result<backup::Trailer> written;
  backup::ReadResult<backup::Verified> verified;
};

// Writes a backup of `input` into a new file in `dir` as the engine does,
// while a following verification reads it, and gives both outcomes. The
// file is finished when the writer succeeds, abandoned when it fails.
Followed write_followed(const TempDir& dir, const backup::ByteReader& input, const Disturb& disturb) {
  const auto path = dir.file("being-written");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  // The reading uses the key until it ends: it must outlive the reading.
  const backup::BackupKey key = test_backup_key();
  auto started = backup::FollowingVerification::start(path, fd, key);
  EXPECT_TRUE(started.ok());
  backup::FollowingVerification& following = **started;

  const backup::ByteWriter file = backup::fd_writer(fd);
  WriteSeen seen;
  seen.fd = fd;
  int part = -1;  // 0 kind, 1 length, 2 body once the header is written
  const backup::ByteWriter writer = [&](std::span<const std::uint8_t> bytes) {
    if (int err = file(bytes); err != 0) return err;
    seen.size = bytes.size();
    if (part >= 0) {
      if (part == 0) seen.frame_kind = bytes[0];
      seen.frame_body = part == 2;
    }
    part = (part + 1) % 3;
    if (disturb) disturb(seen);
    seen.at += bytes.size();
    following.progress().advance(bytes.size());
    return 0;
  };
  auto written = backup::write_backup(input, writer, key, test_salt(), 4096, test_meta());
  if (written.ok()) {
    EXPECT_EQ(::fsync(fd), 0);
    if (disturb) disturb(WriteSeen{fd, seen.at, 0, std::nullopt, false, true});
    following.progress().finish();
  } else {
    following.progress().abandon();
  }
  Followed out{std::move(written), following.result()};
  ::close(fd);
  return out;
}

void flip_byte(const WriteSeen& write, std::uint64_t at) {
  const int reader = ::open(("/proc/self/fd/" + std::to_string(write.fd)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::uint8_t byte = 0;
  ASSERT_EQ(::pread(reader, &byte, 1, static_cast<off_t>(at)), 1);
  ::close(reader);
  byte ^= 0x01;
  ASSERT_EQ(::pwrite(write.fd, &byte, 1, static_cast<off_t>(at)), 1);
}

bool first_data_body(const WriteSeen& write) {
  return write.frame_kind == backup::DATA_FRAME && write.frame_body && write.at < 4096;
}
bool trailer_body(const WriteSeen& write) {
  return write.frame_kind == backup::TRAILER_FRAME && write.frame_body;
}

TEST(FollowingVerification, FindsWhatTheWholeFileCheckFindsInBytesChangedOnDiskAfterTheirWrite) {
  struct Case {
    const char* what;
    Disturb disturb;
    std::optional<ReadError> error;  // none: the file is good
  };
  const Case cases[] = {
      {"nothing changed", nullptr, std::nullopt},
      {"the magic changed after the header's write",
       [](const WriteSeen& w) {
         if (!w.frame_kind && !w.finishing) flip_byte(w, 0);
       },
       ReadError::format("魔数不对,这不是青札备份文件(或版本不同)")},
      {"a byte of the first data frame changed after its write",
       [](const WriteSeen& w) {
         if (first_data_body(w)) flip_byte(w, w.at + 7);
       },
       ReadError::auth()},
      {"a byte of the trailer changed after its write",
       [](const WriteSeen& w) {
         if (trailer_body(w)) flip_byte(w, w.at + w.size - 1);
       },
       ReadError::auth()},
      {"the trailer's last byte cut off after its write",
       [](const WriteSeen& w) {
         if (trailer_body(w)) {
           ASSERT_EQ(::ftruncate(w.fd, static_cast<off_t>(w.at + w.size - 1)), 0);
         }
       },
       ReadError::format("文件提前结束(还差 1 字节)")},
      {"a byte appended once the file is synced",
       [](const WriteSeen& w) {
         const std::uint8_t extra = 0;
         if (w.finishing) {
           ASSERT_EQ(::pwrite(w.fd, &extra, 1, static_cast<off_t>(w.at)), 1);
         }
       },
       ReadError::format("trailer 之后还有字节(追加了东西?)")},
  };
  const Bytes plain = pattern(3 * 4096 + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MemorySource source{plain};
    Followed followed = write_followed(dir, source.reader(), c.disturb);
    ASSERT_TRUE(followed.written.ok()) << followed.written.error().message;
    if (!c.error) {
      ASSERT_TRUE(followed.verified.ok()) << followed.verified.error().display_text();
      EXPECT_EQ(followed.verified->trailer, *followed.written);
      EXPECT_EQ(followed.verified->salt, test_salt());
      continue;
    }
    ASSERT_FALSE(followed.verified.ok());
    EXPECT_EQ(followed.verified.error(), *c.error) << followed.verified.error().display_text();
  }
}

TEST(FollowingVerification, AWriterThatFailsMidwayEndsTheReadingAtOnce) {
  const Bytes plain = pattern(5 * 4096);
  TempDir dir;
  MemorySource source{plain};
  // Two chunks read, then the snapshot's read fails: the reading behind has
  // caught up with the writer and waits for bytes that never come.
  const backup::ByteReader input = [inner = source.reader(), given = std::size_t{0}](
                                       std::span<std::uint8_t> into) mutable -> backup::ReadStep {
    if (given >= 2 * 4096) return {0, EIO};
    backup::ReadStep step = inner(into.first(std::min<std::size_t>(into.size(), 2 * 4096 - given)));
    given += step.got;
    return step;
  };
  Followed followed = write_followed(dir, input, nullptr);
  ASSERT_FALSE(followed.written.ok());
  EXPECT_EQ(followed.written.error().message, "读明文失败:Input/output error");
  ASSERT_FALSE(followed.verified.ok());
  EXPECT_EQ(followed.verified.error().kind, ReadError::Kind::Io);
  EXPECT_TRUE(followed.verified.error().detail.ends_with("Operation canceled")) << followed.verified.error().detail;
}

TEST(FollowingVerification, RefusesToStartOnAFileThatIsNotTheWritersOne) {
  TempDir dir;
  const auto path = dir.file("being-written");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  const backup::BackupKey key = test_backup_key();
  auto directory = backup::FollowingVerification::start(path, fd, key);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), ReadError::not_a_file("目录"));
  std::filesystem::remove(path);
  { std::ofstream(path) << "another file"; }
  auto another = backup::FollowingVerification::start(path, fd, key);
  ASSERT_FALSE(another.ok());
  EXPECT_EQ(another.error().kind, ReadError::Kind::Format);
  ::close(fd);
}

void put_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

TEST(BackupConfirmFile, PassesTheVerifiedFileAndRefusesEveryDamagedCopyWithTheWholeFileChecksError) {
  TempDir dir;
  // More data frames than the tag checks hold at once.
  const Bytes file = make_backup(pattern(20 * 4096 + 100));
  const backup::Verified verified = *verify_bytes(file);
  const auto path = dir.file("a.qvbak");
  put_file(path, file);
  auto confirmed = backup::confirm_file(path, test_backup_key(), verified);
  EXPECT_TRUE(confirmed.ok()) << confirmed.error().display_text();

  std::vector<TamperedFile> damaged = tamper_matrix(file);
  // Two faults: the earlier one is the one reported, though the later one
  // is found while the earlier frame's tag is still being checked.
  const std::vector<FrameAt> frames = frames_of(file);
  Bytes two_faults(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(frames[12].offset + 5));
  two_faults[frames[10].offset + 9] ^= 0x01;
  damaged.push_back({"frame 10 changed and the file cut in frame 12", two_faults, {}});
  for (const TamperedFile& tampered : damaged) {
    put_file(path, tampered.bytes);
    auto result = backup::confirm_file(path, test_backup_key(), verified);
    ASSERT_FALSE(result.ok()) << tampered.what;
    EXPECT_EQ(result.error(), verify_bytes(tampered.bytes).error())
        << tampered.what << ": " << result.error().display_text();
  }
  // Good files, but not the one verified.
  struct Other {
    const char* what;
    Bytes file;
  };
  const Other others[] = {
      {"other data under the same salt", make_backup(pattern(20 * 4096 + 101))},
      {"the same data under another salt",
       make_backup(pattern(20 * 4096 + 100), 4096, test_backup_key(), test_salt(0x10))},
  };
  for (const Other& other : others) {
    put_file(path, other.file);
    EXPECT_EQ(backup::confirm_file(path, test_backup_key(), verified).error(), ReadError::mismatch()) << other.what;
  }
  EXPECT_EQ(backup::confirm_file(dir.file("gone.qvbak"), test_backup_key(), verified).error(), ReadError::missing());
}

}  // namespace
}  // namespace quorvel::testing
