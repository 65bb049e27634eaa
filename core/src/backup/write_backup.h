// Writing one backup file (format.h): the header, the snapshot in sealed
// data frames of `chunk` bytes, and the sealed trailer. Streams through one
// plaintext buffer of the chunk size and one ciphertext; keeps no state
// between calls; safe from any thread for distinct streams.
#pragma once

#include <cstdint>
#include <span>

#include "backup/backup_key.h"
#include "backup/byte_stream.h"
#include "backup/format.h"
#include "base/result.h"
#include "sync/crypto/keys.h"

namespace quorvel::backup {

// Writes the file for `input` (read from its current position to its end)
// to `output` (empty, at its start) under the key and the caller's fresh
// salt, and returns the trailer written. Fails with a complete sentence:
// the chunk-range text of checked_chunk, "写备份头失败:…", "读明文失败:…",
// "写帧…失败:…" and the overflow texts. Never flushes or syncs `output`;
// after a failure it holds part of a file, which the caller removes. The
// file key is wiped on every way out.
Result<Trailer> write_backup(const ByteReader& input, const ByteWriter& output, const BackupKey& key,
                             std::span<const std::uint8_t, 16> salt, std::uint32_t chunk,
                             const TrailerMeta& meta);

// Seals `plaintext` as frame n of the given kind under the file key and
// writes the kind byte, the ciphertext length (u32 LE) and the ciphertext.
Status write_frame(const ByteWriter& output, const sync::crypto::SubKey& file_key,
                   std::span<const std::uint8_t> prefix, std::uint64_t n, std::uint8_t kind,
                   std::span<const std::uint8_t> plaintext);

}  // namespace quorvel::backup
