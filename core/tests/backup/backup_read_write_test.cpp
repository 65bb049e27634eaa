// Writing and reading backup files: the writer's failures, each reader's
// error for each fault, the bounds of frames and trailers, and the whole-file
// check of a file on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "cbor/writer.h"

#include "backup/read_backup.h"
#include "backup/write_backup.h"
#include "backup_bytes.h"
#include "support/temp_dir.h"

namespace quorvel::testing {
namespace {

using backup::ReadError;

// Gives a file that ends right after its header. encode_header writes whatever the struct holds,
// which is how headers with bad values get built.
Bytes with_header(const backup::Header& header) {
  FileBuilder built;
  built.set_header(backup::encode_header(header));
  return built.file;
}

// The baseline the fault cases change one field at a time: version 1, a key check that matches
// test_backup_key() and test_salt(), and 4096, the smallest chunk the reader accepts.
backup::Header good_header() {
  auto check = test_backup_key().key_check(test_salt());
  auto salt = test_salt();
  return {1, {check.begin(), check.end()}, {salt.begin(), salt.end()}, 4096};
}

// A header map written by hand: pairs of key and pre-encoded value.
Bytes raw_header(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes out;
  cbor::write_map_head(out, entries.size());
  for (const auto& [key, value] : entries) {
    cbor::write_text(out, key);
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}
Bytes uint_item(std::uint64_t v) { Bytes out; cbor::write_unsigned(out, v); return out; }
Bytes bytes_item(std::span<const std::uint8_t> b) { Bytes out; cbor::write_bytes(out, b); return out; }
Bytes text_item(std::string_view t) { Bytes out; cbor::write_text(out, t); return out; }

// Reads with the same key that good_header's key check was made for, so a failure here comes from
// the map and not from the key.
backup::ReadResult<backup::HeaderRead> header_of(const Bytes& file) {
  MemorySource source{file};
  return backup::read_header(source.reader(), test_backup_key());
}

TEST(BackupReadHeader, EachFaultGivesItsError) {
  const auto check = test_backup_key().key_check(test_salt());
  const auto salt = test_salt();
  const Bytes v = uint_item(1), kc = bytes_item(check), s = bytes_item(salt), ch = uint_item(4096);
  auto file_with = [](const Bytes& header) {
    FileBuilder built;
    built.set_header(header);
    return built.file;
  };
  // The sixth byte is the format byte, and 0x02 in it gives the same error as wrong letters would:
  // the reader treats the letters and the format byte as one magic value.
  Bytes magic_v2 = bytes_of("QVBAK");
  magic_v2.push_back(0x02);
  Bytes zero_length = bytes_of("QVBAK");
  zero_length.insert(zero_length.end(), {0x01, 0, 0, 0, 0});
  // The header length is four bytes, low byte first: 01 10 00 00 is 0x1001, or 4097, one past the
  // limit of 4096. No header follows, so the length must be refused before the reader tries to
  // fetch that many bytes, or the error would be about a file that ends early.
  Bytes long_length = bytes_of("QVBAK");
  long_length.insert(long_length.end(), {0x01, 0x01, 0x10, 0, 0});  // 4097
  backup::Header v2 = good_header();
  v2.v = 2;
  // The key check was computed for the full 16-byte salt, so a cut salt could also look like a
  // wrong key. The expected error is about lengths, which pins the length check ahead of the key
  // check.
  backup::Header short_salt = good_header();
  short_salt.salt.pop_back();
  backup::Header long_check = good_header();
  long_check.key_check.push_back(0);
  backup::Header small_chunk = good_header();
  small_chunk.chunk = 4095;
  const Bytes whole = with_header(good_header());
  const std::string decode = "头解码失败(未知键 / 重复键 / 类型不符):";

  struct Case {
    const char* what;
    Bytes file;
    ReadError error;
  };
  // The first three faults lie before the header map and the later ones inside it. An empty file
  // is 6 bytes short because five letters and the format byte are read first.
  const Case cases[] = {
      {"an empty file", {}, ReadError::format("文件提前结束(还差 6 字节)")},
      {"format byte 0x02", magic_v2, ReadError::format("魔数不对,这不是青札备份文件(或版本不同)")},
      {"header length 0", zero_length, ReadError::format("头长为 0")},
      {"header length 4097", long_length, ReadError::format("头长 4097 超上界 4096")},
      {"header cut short", Bytes(whole.begin(), whole.end() - 3),
       ReadError::format("文件提前结束(还差 3 字节)")},
      {"version 2", with_header(v2), ReadError::format("格式版本 2 不认识")},
      {"salt of 15 bytes", with_header(short_salt), ReadError::format("头里的 salt / key_check 长度不对")},
      {"key check of 9 bytes", with_header(long_check), ReadError::format("头里的 salt / key_check 长度不对")},
      {"chunk 4095", with_header(small_chunk), ReadError::format("块大小 4095 不在 [4096, 4194304] 内")},
      {"another key", with_header(good_header()), ReadError::wrong_key()},
  };
  for (const Case& c : cases) {
    MemorySource source{c.file};
    // This case has a flawless header; what differs is the key it is read with, so it must end in
    // wrong_key and not in a format error.
    auto key = std::string_view(c.what) == "another key" ? test_backup_key(7) : test_backup_key();
    auto result = backup::read_header(source.reader(), key);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what << ": " << result.error().display_text();
  }

  // Undecodable maps: the text names the fault after the fixed words.
  const std::vector<std::pair<const char*, Bytes>> undecodable = {
      {"missing key \"chunk\"", raw_header({{"v", v}, {"key_check", kc}, {"salt", s}})},
      {"repeated key \"v\"", raw_header({{"v", v}, {"v", v}, {"key_check", kc}, {"salt", s}})},
      {"unknown key \"x\"", raw_header({{"v", v}, {"key_check", kc}, {"salt", s}, {"chunk", ch}, {"x", v}})},
      {"key \"salt\"", raw_header({{"v", v}, {"key_check", kc}, {"salt", text_item("abc")}, {"chunk", ch}})},
      {"key \"chunk\"", raw_header({{"v", v}, {"key_check", kc}, {"salt", s}, {"chunk", uint_item(1ull << 32)}})},
      {"key \"v\"", raw_header({{"v", text_item("1")}, {"key_check", kc}, {"salt", s}, {"chunk", ch}})},
  };
  // A chunk of 1 << 32 does not fit 32 bits, so it fails here as a bad value of its key and not
  // later in the range check that refuses 4095. Only the start of the text and the fault's name
  // are compared, which leaves the wording between them free.
  for (const auto& [fault, header] : undecodable) {
    auto result = header_of(file_with(header));
    ASSERT_FALSE(result.ok()) << fault;
    EXPECT_EQ(result.error().kind, ReadError::Kind::Format);
    EXPECT_TRUE(result.error().detail.starts_with(decode)) << result.error().detail;
    EXPECT_NE(result.error().detail.find(fault), std::string::npos) << result.error().detail;
  }
  // Keys in another order are read all the same.
  auto reordered = header_of(file_with(raw_header({{"chunk", ch}, {"salt", s}, {"v", v}, {"key_check", kc}})));
  ASSERT_TRUE(reordered.ok()) << reordered.error().display_text();
  EXPECT_EQ(reordered->chunk, 4096u);
  EXPECT_EQ(reordered->salt, test_salt());
}

backup::ReadResult<backup::Verified> verify_built(FileBuilder& built) { return verify_bytes(built.file); }

TEST(BackupReadFrames, FramesAndTrailersAtAndPastTheirBounds) {
  const Bytes abc = bytes_of("abc");
  // These three trailers are sealed properly and pass authentication. What fails is the comparison
  // with the plaintext: 4 bytes claimed for the 3 of "abc", a digest one byte short, and a digest
  // with its last bit flipped.
  backup::Trailer wrong_length = trailer_for(abc);
  wrong_length.plain_bytes = 4;
  backup::Trailer short_digest = trailer_for(abc);
  short_digest.plain_sha256.pop_back();
  backup::Trailer flipped_digest = trailer_for(abc);
  flipped_digest.plain_sha256[31] ^= 0x01;
  // A trailer whose encoding is exactly 8192 bytes.
  backup::Trailer largest = trailer_for({});
  // The longer string also needs a longer CBOR head, so its length cannot simply be computed from
  // the current size. The first guess lands close, the loop below adds a byte at a time, and the
  // assertion catches an overshoot.
  largest.app_version.assign(8192 - backup::encode_trailer(largest).size() - 1, 'x');
  while (backup::encode_trailer(largest).size() < 8192) largest.app_version.push_back('x');
  ASSERT_EQ(backup::encode_trailer(largest).size(), 8192u);
  // One byte past the limit: 8193 bytes of plaintext seal to 8209. The length has to be refused
  // before decryption, so it does not matter that the extra byte also spoils the CBOR.
  Bytes too_large = backup::encode_trailer(largest);
  too_large.push_back(0);

  struct Case {
    const char* what;
    std::function<void(FileBuilder&)> build;
    std::optional<ReadError> error;  // nullopt: verifies
  };
  // Sealing adds 16 bytes, so the bounds are 4096 + 16 = 4112 for a data frame and 8192 + 16 =
  // 8208 for a trailer. The number passed to frame and trailer is the index the frame is sealed
  // with; the reader counts from 0, so a trailer sealed as 1 but standing first fails
  // authentication.
  const std::vector<Case> cases = {
      {"the trailer right after the header as frame 0",
       [](FileBuilder& b) { b.trailer(0, trailer_for({})); }, std::nullopt},
      {"the trailer right after the header as frame 1",
       [](FileBuilder& b) { b.trailer(1, trailer_for({})); }, ReadError::auth()},
      {"an empty data frame before the data",
       [&](FileBuilder& b) { b.frame(0, 0, {}).frame(1, 0, abc).trailer(2, trailer_for(abc)); }, std::nullopt},
      {"a data frame of chunk + 16 bytes",
       [](FileBuilder& b) { b.frame(0, 0, pattern(4096)).trailer(1, trailer_for(pattern(4096))); }, std::nullopt},
      {"a data frame of chunk + 17 bytes",
       [](FileBuilder& b) { b.frame(0, 0, pattern(4097)).trailer(1, trailer_for(pattern(4097))); },
       ReadError::format("帧长 4113 超上界 4112")},
      {"a trailer frame of 8208 bytes", [&](FileBuilder& b) { b.trailer(0, largest); }, std::nullopt},
      {"a trailer frame of 8209 bytes", [&](FileBuilder& b) { b.frame(0, 1, too_large); },
       ReadError::format("帧长 8209 超上界 8208")},
      {"a trailer that is no map", [](FileBuilder& b) { b.frame(0, 1, bytes_of("x")); }, std::nullopt},
      {"a trailer with a wrong length", [&](FileBuilder& b) { b.frame(0, 0, abc).trailer(1, wrong_length); },
       ReadError::mismatch()},
      {"a trailer with a 31-byte digest", [&](FileBuilder& b) { b.frame(0, 0, abc).trailer(1, short_digest); },
       ReadError::mismatch()},
      {"a trailer with one digest bit changed",
       [&](FileBuilder& b) { b.frame(0, 0, abc).trailer(1, flipped_digest); }, ReadError::mismatch()},
  };
  for (const Case& c : cases) {
    FileBuilder built;
    c.build(built);
    auto result = verify_built(built);
    // Handled apart from the table because the decoder's own words follow the fixed prefix. Its
    // nullopt therefore does not mean that the file verifies.
    if (std::string_view(c.what) == "a trailer that is no map") {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().detail.starts_with("trailer 解码失败:")) << result.error().detail;
      continue;
    }
    if (!c.error) {
      EXPECT_TRUE(result.ok()) << c.what << ": " << result.error().display_text();
    } else {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what << ": " << result.error().display_text();
    }
  }
}

// A frame is one kind byte, four length bytes and then the ciphertext. Five bytes consumed past
// the header show that the reader stopped after the length and fetched none of the sealed bytes.
TEST(BackupReadFrames, AnUnknownKindIsRefusedBeforeItsCiphertextIsRead) {
  FileBuilder built;
  built.frame(0, 0x02, bytes_of("abc"));
  MemorySource source{built.file};
  auto reader = source.reader();
  auto header = backup::read_header(reader, test_backup_key());
  ASSERT_TRUE(header.ok());
  // With a null writer the frames are still decrypted and checked, and the plaintext is handed to
  // nobody.
  auto frames = backup::read_frames(reader, nullptr, test_backup_key(), header->salt, header->prefix, 4096);
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.error(), ReadError::format("帧类型 2 不认识(只许 0x00 / 0x01)"));
  EXPECT_EQ(*source.consumed, built.prefix.size() + 5);
}

TEST(BackupReadFrames, AWriterReceivesThePlaintextAndAFailedWriteIsIo) {
  // Three full chunks and a remainder of 5 bytes, so the writer has to be given a short last frame
  // as well as full ones, in order.
  const Bytes plain = pattern(3 * 4096 + 5);
  const Bytes file = make_backup(plain);
  MemorySource source{file};
  auto reader = source.reader();
  auto header = backup::read_header(reader, test_backup_key());
  ASSERT_TRUE(header.ok());
  Bytes out;
  backup::ByteWriter writer = append_to(out);
  auto trailer = backup::read_frames(reader, &writer, test_backup_key(), header->salt, header->prefix, header->chunk);
  ASSERT_TRUE(trailer.ok()) << trailer.error().display_text();
  EXPECT_EQ(out, plain);
  // Reading with a writer and verifying without one must come to the same trailer.
  EXPECT_EQ(*trailer, (*verify_bytes(file)).trailer);
  EXPECT_EQ(trailer->space_name, test_meta().space_name);
  EXPECT_EQ(trailer->user_version, 37);

  // The first source has been read to its end, so the failing writer gets a new one starting at
  // byte 0.
  MemorySource again{file};
  auto reader2 = again.reader();
  auto header2 = backup::read_header(reader2, test_backup_key());
  // A writer reports failure by returning an errno value, and 0 means success. The reader has to
  // pass the number on as text and call it an I/O error, because the backup itself is not at
  // fault.
  backup::ByteWriter failing = [](std::span<const std::uint8_t>) { return ENOSPC; };
  auto failed = backup::read_frames(reader2, &failing, test_backup_key(), header2->salt, header2->prefix, 4096);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), ReadError::io("写出明文失败:" + std::string(std::strerror(ENOSPC))));
}

TEST(BackupReaders, FailedReadsAreIoWithTheStepsText) {
  const Bytes file = make_backup(pattern(100));
  const std::string eio = std::strerror(EIO);
  // A reader that fails at the given byte offset.
  auto failing_at = [&](std::size_t at) {
    // The position sits behind a shared pointer so that copies of the reader go on from the same
    // place. With a plain captured counter, a copy handed to read_frames could start again at byte
    // 0.
    auto pos = std::make_shared<std::size_t>(0);
    return backup::ByteReader([&file, at, pos](std::span<std::uint8_t> into) -> backup::ReadStep {
      // Tested before the end of the file, so with the offset equal to the file size the reader
      // fails where it would otherwise return 0 bytes for the end.
      if (*pos >= at) return {0, EIO};
      // Bytes before the offset are still delivered, as a short read if need be, so the failure
      // falls exactly on the chosen byte.
      std::size_t take = std::min({into.size(), at - *pos, file.size() - *pos});
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(*pos), take, into.begin());
      *pos += take;
      return {take, 0};
    });
  };
  struct Case {
    std::size_t at;
    ReadError error;
  };
  // The header map takes 54 bytes, so the first frame begins at 6 + 4 + 54 = 64. Offset 3 is
  // inside the magic, 64 is the frame's kind byte, and 66 is the second byte of its length. The
  // last case fails the extra read after the trailer, which looks for trailing bytes.
  const Case cases[] = {
      {3, ReadError::io("读失败:" + eio)},
      {64, ReadError::io("读帧类型失败:" + eio)},
      {66, ReadError::io("读失败:" + eio)},
      {file.size(), ReadError::io("读 trailer 尾失败:" + eio)},
  };
  for (const Case& c : cases) {
    auto reader = failing_at(c.at);
    auto header = backup::read_header(reader, test_backup_key());
    // A header failure, as with offset 3, is carried over into the trailer's result type so that
    // one comparison serves both stages.
    backup::ReadResult<backup::Trailer> result =
        header.ok() ? backup::read_frames(reader, nullptr, test_backup_key(), header->salt, header->prefix, 4096)
                    : backup::ReadResult<backup::Trailer>(header.error());
    ASSERT_FALSE(result.ok()) << c.at;
    EXPECT_EQ(result.error(), c.error) << c.at;
  }
}

TEST(BackupWriter, EachFailureGivesItsSentence) {
  const std::string eio = std::strerror(EIO);
  const Bytes plain = pattern(5000);
  // An output whose nth write (from 0) fails.
  auto failing_write = [](int nth) {
    auto count = std::make_shared<int>(0);
    // The count is compared before it goes up, so 0 fails the first write. It never equals -1,
    // which makes an output that does not fail.
    return backup::ByteWriter([nth, count](std::span<const std::uint8_t>) { return (*count)++ == nth ? EIO : 0; });
  };
  struct Case {
    const char* what;
    std::uint32_t chunk;
    backup::ByteWriter output;
    bool input_fails;
    std::string error;
  };
  // The header goes out in one write and each frame in three: kind, length, ciphertext. 5000 bytes
  // make frames of 4096 and 904, so write 0 is the header, 1 to 3 and 4 to 6 are the data, and 7
  // to 9 are the trailer. Write 9 is thus the trailer's ciphertext.
  const Case cases[] = {
      {"chunk 4095", 4095, failing_write(-1), false, "备份文件结构不对:块大小 4095 不在 [4096, 4194304] 内"},
      {"the header", 4096, failing_write(0), false, "写备份头失败:" + eio},
      {"a kind byte", 4096, failing_write(1), false, "写帧类型失败:" + eio},
      {"a frame length", 4096, failing_write(2), false, "写帧长失败:" + eio},
      {"a ciphertext", 4096, failing_write(3), false, "写帧失败:" + eio},
      {"the trailer's ciphertext", 4096, failing_write(9), false, "写帧失败:" + eio},
      {"the snapshot's read", 4096, failing_write(-1), true, "读明文失败:" + eio},
  };
  for (const Case& c : cases) {
    MemorySource source{plain};
    backup::ByteReader input = c.input_fails
                                   ? backup::ByteReader([](std::span<std::uint8_t>) { return backup::ReadStep{0, EIO}; })
                                   : source.reader();
    auto written = backup::write_backup(input, c.output, test_backup_key(), test_salt(), c.chunk, test_meta());
    ASSERT_FALSE(written.ok()) << c.what;
    EXPECT_EQ(written.error().message, c.error) << c.what;
  }
}

TEST(BackupWriter, TheTrailerIsBoundedByItsLimit) {
  backup::TrailerMeta meta = test_meta();
  // The version alone is longer than the 8192 bytes allowed for the whole encoded trailer, so the
  // limit is passed whatever the other fields take up.
  meta.app_version.assign(8200, 'x');
  Bytes out;
  // With no plaintext there is no data to go wrong, which leaves the trailer as the thing that can
  // fail.
  MemorySource source{Bytes{}};
  auto written = backup::write_backup(source.reader(), append_to(out), test_backup_key(), test_salt(), 4096, meta);
  ASSERT_FALSE(written.ok());
  // The message also gives the actual size, which depends on the other fields, so only its two
  // ends are compared.
  EXPECT_TRUE(written.error().message.starts_with("trailer ")) << written.error().message;
  EXPECT_TRUE(written.error().message.ends_with(" 字节,超上界 8192")) << written.error().message;
}

TEST(BackupVerifyFile, ReadsAFileOnDiskAndTellsMissingFromUnreadable) {
  TempDir dir;
  const Bytes file = make_backup(pattern(9000));
  const auto path = dir.file("a.qvbak");
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ::close(fd);
  }
  auto verified = backup::verify_file(path, test_backup_key());
  ASSERT_TRUE(verified.ok()) << verified.error().display_text();
  // This is the length of the plaintext. The file on disk is larger by its header, the frame heads
  // and the 16 bytes that sealing adds to a frame.
  EXPECT_EQ(verified->trailer.plain_bytes, 9000u);
  EXPECT_EQ(verified->salt, test_salt());
  EXPECT_EQ(backup::verify_file(path, test_backup_key(3)).error(), ReadError::wrong_key());
  EXPECT_EQ(backup::verify_file(dir.file("gone.qvbak"), test_backup_key()).error(), ReadError::missing());
  // A directory can be opened for reading and fails only at the read, which would look like a
  // passing I/O fault. The expected error says instead what the path is.
  std::filesystem::create_directory(dir.file("dir.qvbak"));
  auto directory = backup::verify_file(dir.file("dir.qvbak"), test_backup_key());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), ReadError::not_a_file("目录"));
  EXPECT_EQ(directory.error().display_text(), "这不是一个普通文件,而是目录——它不可能是备份文件,没有去读它");
}

// Only io, format and not_a_file carry a detail, and it goes into the sentence unchanged. The io
// text alone says that the failure may be temporary, so callers must not mix it up with the kinds
// that condemn the file.
TEST(BackupReadError, DisplayTexts) {
  EXPECT_EQ(ReadError::missing().display_text(), "备份文件不在了");
  EXPECT_EQ(ReadError::io("x").display_text(), "读备份文件失败(可能只是一时读不到):x");
  EXPECT_EQ(ReadError::format("y").display_text(), "备份文件结构不对:y");
  EXPECT_EQ(ReadError::auth().display_text(), "备份文件认证失败(被改过,或不是这把钥的)");
  EXPECT_EQ(ReadError::mismatch().display_text(), "备份文件长度或校验和对不上");
  EXPECT_EQ(ReadError::wrong_key().display_text(), "这份备份不是当前备份码对应的");
  EXPECT_EQ(ReadError::not_a_file("命名管道").display_text(), "这不是一个普通文件,而是命名管道——它不可能是备份文件,没有去读它");
}

}  // namespace
}  // namespace quorvel::testing
