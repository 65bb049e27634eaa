// Backup files in memory for the format tests: streams over byte vectors,
// a writer of whole files, a reader of whole files, a builder of files
// frame by frame for the cases the writer never makes, and the damaged
// copies of a file (a changed byte per region, a cut at each frame
// boundary) that no reader may take for a backup.
#pragma once

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format.h"
#include "backup/read_backup.h"
#include "backup/write_backup.h"
#include "gtest/gtest.h"

namespace quorvel::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A pattern that differs from frame to frame, so a swapped frame shows.
inline Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return out;
}

inline backup::BackupKey test_backup_key(std::uint8_t first = 1) {
  backup::BackupKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

inline backup::Salt test_salt(std::uint8_t first = 0xA0) {
  backup::Salt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(first + i);
  return salt;
}

// The frames of a well-formed file: offset of the kind byte, kind, N.
struct FrameAt {
  std::size_t offset;
  std::uint8_t kind;
  std::uint32_t size;
};
inline std::vector<FrameAt> frames_of(const Bytes& file) {
  std::size_t at = backup::PREAMBLE_BYTES + (file[6] | file[7] << 8);
  std::vector<FrameAt> frames;
  while (at < file.size()) {
    std::uint32_t size = file[at + 1] | file[at + 2] << 8 | file[at + 3] << 16 | static_cast<std::uint32_t>(file[at + 4]) << 24;
    frames.push_back({at, file[at], size});
    at += 5 + size;
  }
  return frames;
}

// Where the fields of a well-formed header lie: the map "v", "key_check"
// (8 bytes), "salt" (16 bytes), "chunk" (an integer, last), as the writer
// orders them.
struct HeaderParts {
  std::size_t key_check;    // first of its 8 bytes
  std::size_t salt;         // first of its 16 bytes
  std::size_t chunk_value;  // first byte after the integer's head
  std::size_t end;          // the first frame's kind byte
};
inline std::size_t offset_after(const Bytes& file, std::string_view key) {
  auto found = std::search(file.begin(), file.end(), key.begin(), key.end());
  EXPECT_NE(found, file.end()) << key;
  return static_cast<std::size_t>(found - file.begin()) + key.size();
}
inline HeaderParts header_parts(const Bytes& file) {
  return {offset_after(file, "key_check") + 1, offset_after(file, "salt") + 1, offset_after(file, "chunk") + 1,
          backup::PREAMBLE_BYTES + (file[6] | file[7] << 8)};
}

// What a change of the byte at `at` of a well-formed file must be read as.
inline std::vector<backup::ReadError::Kind> kinds_for_offset(const Bytes& file, std::size_t at) {
  using Kind = backup::ReadError::Kind;
  if (at < 6) return {Kind::Format};               // magic and format byte
  if (at < 10) return {Kind::Format, Kind::Auth};  // header length
  const HeaderParts header = header_parts(file);
  if (at >= header.key_check && at < header.key_check + 8) return {Kind::WrongKey};
  if (at >= header.salt && at < header.salt + 16) return {Kind::WrongKey};
  if (at >= header.chunk_value && at < header.end) return {Kind::Format, Kind::Auth};  // other sizes
  if (at < header.end) return {Kind::Format};  // map head, keys, heads of values
  for (const FrameAt& frame : frames_of(file)) {
    if (at >= frame.offset + 5 && at < frame.offset + 5 + frame.size) return {Kind::Auth};
    if (at >= frame.offset && at < frame.offset + 5) return {Kind::Format, Kind::Auth};
  }
  return {};
}

// A damaged copy of a backup file and what reading it may fail with.
struct TamperedFile {
  std::string what;
  Bytes bytes;
  std::vector<backup::ReadError::Kind> kinds;
};

// One changed byte in each region of the file (magic, format byte, header
// length, header map, key check, salt, chunk size, and of every frame its
// kind, its length, its first and its last byte), and the file cut at each
// frame boundary: at the start of every frame and between every frame's
// head and body.
inline std::vector<TamperedFile> tamper_matrix(const Bytes& file) {
  using Kind = backup::ReadError::Kind;
  std::vector<TamperedFile> out;
  auto flip = [&](std::string what, std::size_t at) {
    Bytes changed = file;
    changed[at] ^= 0x01;
    out.push_back({std::move(what) + " (byte " + std::to_string(at) + " changed)", std::move(changed),
                   kinds_for_offset(file, at)});
  };
  auto cut = [&](std::string what, std::size_t at) {
    out.push_back({std::move(what) + " (cut at " + std::to_string(at) + ")",
                   Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at)), {Kind::Format}});
  };
  const HeaderParts header = header_parts(file);
  flip("magic", 0);
  flip("format byte", 5);
  flip("header length", 6);
  flip("header map", 10);
  flip("key check", header.key_check);
  flip("salt", header.salt);
  flip("chunk size", header.chunk_value);
  const std::vector<FrameAt> frames = frames_of(file);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameAt& frame = frames[i];
    const std::string name = (frame.kind == backup::TRAILER_FRAME ? "trailer frame " : "data frame ") + std::to_string(i);
    flip(name + " kind", frame.offset);
    flip(name + " length", frame.offset + 1);
    flip(name + " first byte", frame.offset + 5);
    flip(name + " last byte", frame.offset + 5 + frame.size - 1);
    cut(name + " start", frame.offset);
    cut(name + " body", frame.offset + 5);
  }
  return out;
}

// Reads the bytes from the front; `consumed` counts what was handed out.
struct MemorySource {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<std::size_t> consumed = std::make_shared<std::size_t>(0);

  backup::ByteReader reader() const {
    return [bytes = bytes, consumed = consumed](std::span<std::uint8_t> into) -> backup::ReadStep {
      std::size_t take = std::min(into.size(), bytes.size() - *consumed);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(*consumed), take, into.begin());
      *consumed += take;
      return {take, 0};
    };
  }
};

inline backup::ByteWriter append_to(Bytes& out) {
  return [&out](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return 0;
  };
}

inline backup::TrailerMeta test_meta() {
  return {"01JF3K2M4N5P6Q7R8S9T0VWXYZ", std::string("工作"), "2026-12-14T15:42:20.000Z", "0.2.37", 37};
}

// A whole file for the plaintext; the test fails when the writer does.
inline Bytes make_backup(const Bytes& plain, std::uint32_t chunk = 4096,
                         const backup::BackupKey& key = test_backup_key(),
                         const backup::Salt& salt = test_salt()) {
  Bytes file;
  MemorySource source{plain};
  auto written = backup::write_backup(source.reader(), append_to(file), key, salt, chunk, test_meta());
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().message);
  return file;
}

// Header and frames read as verify_file reads them, from memory.
inline backup::ReadResult<backup::Verified> verify_bytes(std::span<const std::uint8_t> file,
                                                         const backup::BackupKey& key = test_backup_key()) {
  MemorySource source{file};
  auto reader = source.reader();
  auto header = backup::read_header(reader, key);
  if (!header.ok()) return header.error();
  auto trailer = backup::read_frames(reader, nullptr, key, header->salt, header->prefix, header->chunk);
  if (!trailer.ok()) return trailer.error();
  return backup::Verified{std::move(trailer).value(), header->salt};
}

// A file put together frame by frame, with any numbers and kinds.
struct FileBuilder {
  backup::BackupKey key = test_backup_key();
  backup::Salt salt = test_salt();
  Bytes prefix;
  Bytes file;

  explicit FileBuilder(std::uint32_t chunk = 4096) {
    backup::KeyCheck check = key.key_check(salt);
    set_header(backup::encode_header({1, {check.begin(), check.end()}, {salt.begin(), salt.end()}, chunk}));
  }

  void set_header(const Bytes& header) {
    prefix = bytes_of(backup::MAGIC);
    prefix.push_back(backup::FORMAT_BYTE);
    const auto size = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) prefix.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    prefix.insert(prefix.end(), header.begin(), header.end());
    file = prefix;
  }

  FileBuilder& frame(std::uint64_t n, std::uint8_t kind, std::span<const std::uint8_t> plain) {
    auto cipher = backup::file_key(key, salt);
    EXPECT_TRUE(backup::write_frame(append_to(file), cipher, prefix, n, kind, plain).ok());
    return *this;
  }

  FileBuilder& trailer(std::uint64_t n, const backup::Trailer& trailer) {
    return frame(n, backup::TRAILER_FRAME, backup::encode_trailer(trailer));
  }
};

inline Bytes sha256_of(std::span<const std::uint8_t> bytes) {
  Bytes sum(32);
  SHA256(bytes.data(), bytes.size(), sum.data());
  return sum;
}

// The trailer that matches the plaintext.
inline backup::Trailer trailer_for(std::span<const std::uint8_t> plain) {
  backup::Trailer trailer;
  trailer.plain_bytes = plain.size();
  trailer.plain_sha256 = sha256_of(plain);
  trailer.space_id = "main";
  trailer.app_version = "0.2.37";
  trailer.user_version = 37;
  return trailer;
}

}  // namespace quorvel::testing
