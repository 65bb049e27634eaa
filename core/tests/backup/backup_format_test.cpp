// The backup file format: its bytes as they stand on disk, the key
// derivation, the frame numbering, the file names, and that no change of
// any byte, no cut and no reshuffling of frames reads as a backup.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "backup/format.h"
#include "backup/read_backup.h"
#include "backup/write_backup.h"
#include "backup_bytes.h"

namespace quorvel::testing {
namespace {

using backup::ReadError;
using Kind = backup::ReadError::Kind;

// Seals patterned plaintext with make_backup or FileBuilder, reads it back through verify_bytes,
// and compares bytes or whole error values. The key and salt are fixed by default, which makes the
// golden bytes repeatable. The first tests pin the header, key derivation, nonce, associated data
// and framing; the later ones damage a valid file and expect a particular refusal. Many offsets
// rest on the header's length: with a chunk of 4096 the preamble and header map take 64 bytes, so
// the first frame's kind byte is at 64.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Gives assertion messages the reader's own error text, so a failed check shows why the file was
// refused.
std::string text_of(const backup::ReadResult<backup::Verified>& result) {
  return result.ok() ? std::string("verified") : result.error().display_text();
}

// Golden bytes ------------------------------------------------------------

TEST(BackupFormat, HeaderOfTheEnginesChunkSizeIsTheseFiftySixBytes) {
  // The engine's chunk size needs a five-byte CBOR integer, so this header is two bytes longer
  // than the one for 4096 used in most other tests: 66 bytes with the preamble, not 64.
  const Bytes file = make_backup(pattern(10), backup::DEFAULT_CHUNK);
  const backup::Salt salt = test_salt();
  Bytes expected = bytes_of("QVBAK");
  // After the magic come the format byte and the map's length, 0x38 = 56, as four little-endian
  // bytes. 0xA4 opens a CBOR map of four pairs; 0x61 and 0x69 head text keys of one and nine
  // characters.
  expected.insert(expected.end(), {0x01, 0x38, 0x00, 0x00, 0x00, 0xA4, 0x61, 'v', 0x01, 0x69});
  for (char c : std::string_view("key_check")) expected.push_back(static_cast<std::uint8_t>(c));
  // 0x48 heads a byte string of 8 bytes, as 0x50 below heads the 16 of the salt.
  expected.push_back(0x48);
  // HKDF-SHA256 (salt, key, "quorvel/backup/v1/key-check") to 8 bytes,
  // computed apart with Python's hmac module.
  expected.insert(expected.end(), {0x9c, 0xc9, 0x3c, 0x7d, 0x6f, 0xf3, 0x2d, 0xa7});
  expected.insert(expected.end(), {0x64, 's', 'a', 'l', 't', 0x50});
  expected.insert(expected.end(), salt.begin(), salt.end());
  // 0x1A heads a four-byte integer, big-endian unlike the header length: 0x00040000 = 262144.
  expected.insert(expected.end(), {0x65, 'c', 'h', 'u', 'n', 'k', 0x1A, 0x00, 0x04, 0x00, 0x00});
  ASSERT_EQ(expected.size(), 66u);
  EXPECT_EQ(hex(std::span(file).first(66)), hex(expected));
  // The first data frame starts right after: kind 0, N = 10 + 16.
  EXPECT_EQ(hex(std::span(file).subspan(66, 5)), "001a000000");
}

TEST(BackupFormat, KeysAreHkdfOfTheSaltAndTheBackupKeyUnderTheFixedLabels) {
  // The labels feed the derivation, so one extra byte, such as a counted terminating zero, would
  // change the derived values and leave existing files unreadable.
  EXPECT_EQ(backup::FILE_KEY_LABEL.size(), 17u);
  EXPECT_EQ(backup::KEY_CHECK_LABEL.size(), 27u);
  EXPECT_EQ(hex(test_backup_key().key_check(test_salt())), "9cc93c7d6ff32da7");
  EXPECT_EQ(hex(backup::file_key(test_backup_key(), test_salt()).bytes),
            "bfb8846638d9f5f647cfdc4b26c0994899d3871e7fc4ef0142390f21023af4aa");
  // The check value depends on the salt as well as the key, which is why a changed salt is
  // reported as a wrong key.
  EXPECT_NE(test_backup_key().key_check(test_salt(0xA1)), test_backup_key().key_check(test_salt()));
}

TEST(BackupFormat, NonceAndAssociatedDataBindTheFrameNumberAndKind) {
  // The 24-byte nonce is 16 zero bytes and then the frame number, little-endian.
  EXPECT_EQ(hex(backup::frame_nonce(0x0102030405060708)),
            "00000000000000000000000000000000" "0807060504030201");
  const Bytes prefix = {0xAA, 0xBB};
  struct Case {
    std::uint64_t n;
    std::uint8_t kind;
    std::string tail;  // after the label and the prefix
  };
  // CBOR integers take their shortest form: 3 is one byte, 24 is the first to need a second (18
  // 18), and 2^32 takes 1b with eight big-endian bytes. The last byte of each tail is the kind.
  for (const Case& c : {Case{0, 0, "0000"}, Case{3, 1, "0301"}, Case{24, 0, "181800"},
                        Case{0x100000000, 1, "1b000000010000000001"}}) {
    // 0x84 opens an array of four, 0x71 heads the 17-character label, and 0x42 heads the two-byte
    // prefix.
    EXPECT_EQ(hex(backup::frame_aad(prefix, c.n, c.kind)),
              "84" "71" + hex(bytes_of("quorvel/backup/v1")) + "42aabb" + c.tail)
        << c.n;
  }
}

TEST(BackupFormat, SnapshotsAreCutIntoFullFramesWithOnlyTheLastShorter) {
  struct Case {
    std::size_t plain;
    std::vector<std::uint32_t> data_sizes;  // N of each data frame
  };
  // N counts the 16-byte tag: 4096 plain bytes give 4112 and a single byte gives 17. An empty
  // snapshot has no data frame, and an exact multiple of the chunk gets no empty frame at its end.
  const Case cases[] = {
      {0, {}},
      {1, {17}},
      {4096, {4112}},
      {2 * 4096, {4112, 4112}},
      {2 * 4096 + 1, {4112, 4112, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = pattern(c.plain);
    const Bytes file = make_backup(plain);
    std::vector<FrameAt> frames = frames_of(file);
    ASSERT_EQ(frames.size(), c.data_sizes.size() + 1);
    for (std::size_t i = 0; i < c.data_sizes.size(); ++i) {
      EXPECT_EQ(frames[i].kind, backup::DATA_FRAME);
      EXPECT_EQ(frames[i].size, c.data_sizes[i]);
    }
    EXPECT_EQ(frames.back().kind, backup::TRAILER_FRAME);
    // The trailer opens under the number after the last data frame.
    const std::uint64_t trailer_n = c.data_sizes.size();
    // Skips the five-byte head, one kind byte and four of length, to leave ciphertext and tag.
    Bytes sealed(file.begin() + static_cast<std::ptrdiff_t>(frames.back().offset + 5), file.end());
    Bytes prefix(file.begin(), file.begin() + 64);
    Bytes opened(sealed.size() - 16);
    auto aad = backup::frame_aad(prefix, trailer_n, backup::TRAILER_FRAME);
    auto nonce = backup::frame_nonce(trailer_n);
    auto key = backup::file_key(test_backup_key(), test_salt());
    // Opens the trailer with libsodium directly, so a numbering mistake shared by writer and
    // reader would still show. The call returns 0 only when the tag matches, and the tag covers
    // the header prefix, number and kind.
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(),
                                                         sealed.size(), aad.data(), aad.size(),
                                                         nonce.data(), key.data()),
              0);
    auto verified = verify_bytes(file);
    ASSERT_TRUE(verified.ok()) << text_of(verified);
    EXPECT_EQ(verified->trailer.plain_bytes, c.plain);
    EXPECT_EQ(verified->trailer.plain_sha256, sha256_of(plain));
    EXPECT_EQ(verified->trailer, *backup::decode_trailer(opened));
    EXPECT_EQ(verified->salt, test_salt());
  }
  // The digest of the empty snapshot is SHA-256 of nothing.
  EXPECT_EQ(hex(verify_bytes(make_backup({}))->trailer.plain_sha256),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BackupFormat, ChunkSizesOutsideTheRangeAreRefusedNamingTheBounds) {
  struct Case {
    std::uint32_t chunk;
    bool accepted;
  };
  // Both bounds are inclusive, so each is tried together with its neighbour outside the range.
  for (const Case& c : {Case{4095, false}, Case{4096, true}, Case{4'194'304, true}, Case{4'194'305, false},
                        Case{0, false}}) {
    auto checked = backup::checked_chunk(c.chunk);
    EXPECT_EQ(checked.ok(), c.accepted) << c.chunk;
    if (!c.accepted) {
      EXPECT_EQ(checked.error(), ReadError::format(fmt::format("块大小 {} 不在 [4096, 4194304] 内", c.chunk)));
    }
    // A header naming the chunk is read the same way.
    FileBuilder built(c.chunk);
    built.trailer(0, trailer_for({}));
    auto verified = verify_bytes(built.file);
    EXPECT_EQ(verified.ok(), c.accepted) << text_of(verified);
    if (!c.accepted) {
      EXPECT_EQ(verified.error(), checked.error());
    }
  }
}

TEST(BackupFormat, FileNamesCarryTheIdPrefixTheUtcSecondAndTheUlid) {
  using namespace std::chrono;
  // The 999 ms must be cut off, not rounded up to second 21. The id contributes its first eight
  // characters, and a shorter one such as "main" is used whole.
  const auto at = sys_days{2026y / 12 / 14} + 15h + 42min + 20s + 999ms;
  const std::string ulid = "01JF3M9Q4X7G8H2K5N6P8R0T1V";
  EXPECT_EQ(backup::backup_file_name("01JF3K2M4N5P6Q7R8S9T0VWXYZ", at, ulid),
            "quorvel-01JF3K2M-20261214T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak");
  EXPECT_EQ(backup::backup_file_name("main", sys_days{2027y / 1 / 2} + 3h + 4min + 5s, ulid),
            "quorvel-main-20270102T030405Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak");
}

// Tampering ---------------------------------------------------------------

// A small backup of three data frames: two full, one of 100 bytes.
struct SmallBackup {
  // Members are initialised in declaration order, and each of the next two is computed from the
  // one before, so this order must stay.
  Bytes plain = pattern(2 * 4096 + 100);
  Bytes file = make_backup(plain);
  std::vector<FrameAt> frames = frames_of(file);
};

TEST(BackupTamper, NoSingleByteChangeAnywhereVerifies) {
  const SmallBackup small;
  ASSERT_EQ(small.frames.size(), 4u);
  ASSERT_TRUE(verify_bytes(small.file).ok());
  for (std::size_t at = 0; at < small.file.size(); ++at) {
    // One mask flips the lowest bit, the other inverts the byte, so both a near value and a
    // distant one are tried at each offset.
    for (std::uint8_t mask : {0x01, 0xFF}) {
      Bytes changed = small.file;
      changed[at] ^= mask;
      auto result = verify_bytes(changed);
      ASSERT_FALSE(result.ok()) << "offset " << at << " mask " << int{mask};
      // The kinds are looked up in the untouched file, since the helper needs intact lengths to
      // find the regions. Some regions allow two kinds: a changed length may break a bound or the
      // framing, or may only fail the tag.
      std::vector<Kind> allowed = kinds_for_offset(small.file, at);
      ASSERT_NE(std::find(allowed.begin(), allowed.end(), result.error().kind), allowed.end())
          << "offset " << at << " mask " << int{mask} << ": " << result.error().display_text();
      // Magic and format byte are refused with one shared message.
      if (at < 6) {
        ASSERT_EQ(result.error(), ReadError::format("魔数不对,这不是青札备份文件(或版本不同)"));
      }
    }
  }
}

TEST(BackupTamper, NoCutVerifiesAndEachNamesWhatIsMissing) {
  const SmallBackup small;
  // The ends of the reads a cut can fall into, in file order.
  std::vector<std::size_t> read_ends = {6, 10, 64};
  std::vector<std::size_t> frame_starts;
  for (const FrameAt& frame : small.frames) {
    frame_starts.push_back(frame.offset);
    read_ends.push_back(frame.offset + 5);
    read_ends.push_back(frame.offset + 5 + frame.size);
  }
  for (std::size_t cut = 0; cut < small.file.size(); ++cut) {
    auto result = verify_bytes(std::span(small.file).first(cut));
    ASSERT_FALSE(result.ok()) << cut;
    // A cut between frames leaves no partial read, so it is reported as a missing trailer and not
    // as a count of missing bytes.
    if (std::find(frame_starts.begin(), frame_starts.end(), cut) != frame_starts.end()) {
      ASSERT_EQ(result.error(), ReadError::format("文件在 trailer 之前就结束了(被截断?)")) << cut;
      continue;
    }
    // A cut right after a kind byte falls into the length read.
    std::size_t end = *std::upper_bound(read_ends.begin(), read_ends.end(), cut);
    ASSERT_EQ(result.error(), ReadError::format(fmt::format("文件提前结束(还差 {} 字节)", end - cut)))
        << cut;
  }
}

TEST(BackupTamper, ReshuffledFramesAndForeignPartsNeverVerify) {
  const SmallBackup small;
  auto piece = [&](std::size_t i) {
    const FrameAt& f = small.frames[i];
    return Bytes(small.file.begin() + static_cast<std::ptrdiff_t>(f.offset),
                 small.file.begin() + static_cast<std::ptrdiff_t>(f.offset + 5 + f.size));
  };
  // Puts the original header before the chosen frames, so only the order or number of frames
  // differs from the valid file.
  auto assemble = [&](std::initializer_list<std::size_t> order) {
    Bytes out(small.file.begin(), small.file.begin() + 64);
    for (std::size_t i : order) {
      Bytes p = piece(i);
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  Bytes relabelled = small.file;
  relabelled[small.frames[2].offset] = backup::TRAILER_FRAME;  // the short data frame
  Bytes relabelled_full = small.file;
  // This frame's N, 4112, is within the trailer bound of 8208, so the reader gets as far as the
  // tag, which covers the kind.
  relabelled_full[small.frames[0].offset] = backup::TRAILER_FRAME;
  Bytes appended = small.file;
  appended.push_back(0);
  // Another file's header (same key, another salt) in front of these frames.
  Bytes foreign = make_backup(pattern(10), 4096, test_backup_key(), test_salt(0x10));
  // Only the foreign header is kept. Its key check matches the key, so it is accepted, but its
  // salt derives another file key and the first frame fails.
  foreign.resize(64);
  foreign.insert(foreign.end(), small.file.begin() + 64, small.file.end());

  struct Case {
    const char* what;
    Bytes file;
    ReadError error;
  };
  // Frame numbers are not stored; the reader counts them. A moved frame is thus opened under the
  // wrong number: in {0, 3} the trailer was sealed as 3 and is opened as 1. A second trailer is
  // different, because the first one already opened correctly and what follows counts as extra
  // bytes.
  const Case cases[] = {
      {"data frames swapped", assemble({1, 0, 2, 3}), ReadError::auth()},
      {"a data frame dropped", assemble({0, 2, 3}), ReadError::auth()},
      {"a data frame repeated", assemble({0, 0, 1, 2, 3}), ReadError::auth()},
      {"the trailer moved forward", assemble({0, 3}), ReadError::auth()},
      {"the trailer repeated", assemble({0, 1, 2, 3, 3}),
       ReadError::format("trailer 之后还有字节(追加了东西?)")},
      {"a short data frame relabelled as trailer", relabelled, ReadError::auth()},
      {"a full data frame relabelled as trailer", relabelled_full, ReadError::auth()},
      {"a byte appended", appended, ReadError::format("trailer 之后还有字节(追加了东西?)")},
      {"another file's header", foreign, ReadError::auth()},
  };
  for (const Case& c : cases) {
    auto result = verify_bytes(c.file);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what << ": " << result.error().display_text();
  }
  // A data frame longer than any trailer relabelled: the trailer's bound.
  Bytes big = make_backup(pattern(20000), 16384);
  // A chunk of 16384 still fits a three-byte integer, so the first kind byte is at 64 here too. N
  // is 16384 + 16 = 16400, which is refused by length before any decryption.
  big[64] = backup::TRAILER_FRAME;
  EXPECT_EQ(verify_bytes(big).error(), ReadError::format("帧长 16400 超上界 8208"));
}

TEST(BackupTamper, AValidHeaderChangeFailsTheFirstFrameAndAnotherSaltTheKeyCheck) {
  const SmallBackup small;
  Bytes other_chunk = small.file;
  ASSERT_EQ(other_chunk[62], 0x10);  // chunk 0x1000 = 4096
  other_chunk[62] = 0x20;             // 8192, still in range
  // The key check does not cover the chunk size. The change shows only because the header bytes
  // are part of each frame's associated data.
  EXPECT_EQ(verify_bytes(other_chunk).error(), ReadError::auth());
  Bytes other_salt = small.file;
  // Byte 45 lies inside the salt, which fills bytes 39 to 54.
  other_salt[45] ^= 0x01;
  EXPECT_EQ(verify_bytes(other_salt).error(), ReadError::wrong_key());
}

TEST(BackupTamper, AnotherKeyIsWrongKeyBeforeAnyFrameIsRead) {
  const SmallBackup small;
  MemorySource source{small.file};
  auto header = backup::read_header(source.reader(), test_backup_key(9));
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error(), ReadError::wrong_key());
  // The reader shares its counter with source, so this shows that exactly the header was taken and
  // no frame byte.
  EXPECT_EQ(*source.consumed, 64u);
}

TEST(BackupTamper, RandomFlipsAndCutsOfLargerFilesNeverVerify) {
  // The fixed seed repeats the same flips and cuts on each run.
  std::mt19937_64 random(55);
  // With chunks of 65536 these sizes give zero, two and five data frames.
  for (std::size_t size : {std::size_t{0}, std::size_t{70'000}, std::size_t{300'000}}) {
    const Bytes file = make_backup(pattern(size), 65536);
    ASSERT_TRUE(verify_bytes(file).ok());
    for (int round = 0; round < 60; ++round) {
      Bytes changed = file;
      std::size_t at = random() % file.size();
      // The mask runs from 1 to 255 and is never 0, so the byte really changes.
      changed[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
      ASSERT_FALSE(verify_bytes(changed).ok()) << size << " flip at " << at;
      // The remainder is below the file size, so at least one byte is missing.
      std::size_t cut = random() % file.size();
      ASSERT_FALSE(verify_bytes(std::span(file).first(cut)).ok()) << size << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
