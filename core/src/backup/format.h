// The backup file format (".qvbak"): one encrypted snapshot of one space.
// Stored on disk and read by later versions: NEVER change a constant, a
// key, an order or a bound here.
//
//   offset 0   "QVBAK"            magic, 5 ASCII bytes
//   offset 5   0x01               format version
//   offset 6   L, u32 LE          header length, 1..4096
//   offset 10  header             CBOR map {"v": 1, "key_check": 8 bytes,
//                                 "salt": 16 bytes, "chunk": 4096..4194304}
//   then       data frames, then exactly one trailer frame, then nothing.
//
// The first 10 + L bytes are the file prefix. A frame is a kind byte (0x00
// data, 0x01 trailer), u32 LE ciphertext length N, and N bytes of
// XChaCha20-Poly1305 output (plaintext + 16-byte tag) under the file key.
// Frame n (data frames 0, 1, … then the trailer) has the nonce 16 zero bytes
// + n as u64 LE and the associated data CBOR [FILE_KEY_LABEL, prefix, n,
// kind], so no frame can be moved, dropped, repeated, relabelled or taken
// into another file. Data frames hold the snapshot in pieces of exactly
// `chunk` bytes, the last one shorter and never empty; the trailer holds a
// CBOR map of the snapshot's length and SHA-256 and the space's metadata.
//
// Pure functions over bytes; safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_key.h"
#include "backup/read_error.h"

namespace quorvel::backup {

inline constexpr std::string_view MAGIC = "QVBAK";
inline constexpr std::uint8_t FORMAT_BYTE = 0x01;
inline constexpr std::size_t PREAMBLE_BYTES = 10;  // magic, format byte, header length
inline constexpr std::uint32_t MAX_HEADER_BYTES = 4096;
inline constexpr std::uint32_t MIN_CHUNK = 4096;
inline constexpr std::uint32_t MAX_CHUNK = 4'194'304;
// The chunk size the engine writes.
inline constexpr std::uint32_t DEFAULT_CHUNK = 262'144;
inline constexpr std::uint32_t TAG_BYTES = 16;
inline constexpr std::uint32_t MAX_TRAILER_BYTES = 8192;
inline constexpr std::uint32_t MAX_TRAILER_FRAME = MAX_TRAILER_BYTES + TAG_BYTES;

inline constexpr std::uint8_t DATA_FRAME = 0x00;
inline constexpr std::uint8_t TRAILER_FRAME = 0x01;

// HKDF info of the file key (17 bytes) and of the key check (27 bytes).
inline constexpr std::string_view FILE_KEY_LABEL = "quorvel/backup/v1";
inline constexpr std::string_view KEY_CHECK_LABEL = "quorvel/backup/v1/key-check";

inline constexpr std::string_view BACKUP_SUFFIX = ".qvbak";

struct Header {
  std::uint64_t v = 1;
  std::vector<std::uint8_t> key_check;
  std::vector<std::uint8_t> salt;
  std::uint32_t chunk = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

// The plaintext of the trailer frame.
struct Trailer {
  std::uint64_t plain_bytes = 0;
  std::vector<std::uint8_t> plain_sha256;  // 32 bytes as written
  std::string space_id;
  std::optional<std::string> space_name;
  std::string created_at;  // RFC 3339 UTC, or empty
  std::string app_version;
  std::int64_t user_version = 0;

  friend bool operator==(const Trailer&, const Trailer&) = default;
};

// What the writer is given for the trailer; it adds the length and digest.
struct TrailerMeta {
  std::string space_id;
  std::optional<std::string> space_name;
  std::string created_at;
  std::string app_version;
  std::int64_t user_version = 0;
};

// What the header reader returns.
struct HeaderRead {
  std::vector<std::uint8_t> prefix;  // the first 10 + L bytes of the file
  Salt salt{};
  std::uint32_t chunk = 0;
};

// A whole file read successfully: its trailer as read and its salt.
struct Verified {
  Trailer trailer;
  Salt salt{};

  friend bool operator==(const Verified&, const Verified&) = default;
};

// The chunk size when 4096 <= chunk <= 4194304, else Format
// "块大小 {} 不在 [4096, 4194304] 内".
ReadResult<std::uint32_t> checked_chunk(std::uint32_t chunk);

// CBOR [FILE_KEY_LABEL, prefix, n, kind]: the associated data of frame n.
std::vector<std::uint8_t> frame_aad(std::span<const std::uint8_t> prefix, std::uint64_t n,
                                    std::uint8_t kind);
// 16 zero bytes and n as u64 little-endian.
std::array<std::uint8_t, 24> frame_nonce(std::uint64_t n);

// The header map in the written order, shortest forms.
std::vector<std::uint8_t> encode_header(const Header& header);
// One header map from the start of the bytes: the four keys in any order,
// each once; an unknown, repeated, missing or mistyped entry is refused
// with a description of the fault.
OrError<Header, std::string> decode_header(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_trailer(const Trailer& trailer);
// The trailer map, which must fill the bytes; refused like decode_header.
OrError<Trailer, std::string> decode_trailer(std::span<const std::uint8_t> bytes);

// "quorvel-{first 8 characters of the id}-{YYYYMMDDTHHMMSSZ}-{ulid}.qvbak".
std::string backup_file_name(std::string_view space_id, std::chrono::system_clock::time_point when,
                             std::string_view ulid);

}  // namespace quorvel::backup
