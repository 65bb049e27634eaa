// Reading a backup file (format.h): the header with its key check, the
// frames with their authentication, bounds and order, and the trailer with
// the length and digest of the data. Every reader stops at the first fault
// with one ReadError and never changes the file. Memory is one ciphertext
// of at most chunk + 16 bytes, whatever the file's size. No state between
// calls; safe from any thread for distinct streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "backup/backup_key.h"
#include "backup/byte_stream.h"
#include "backup/format.h"
#include "backup/read_error.h"

namespace quorvel::backup {

// Fills the whole buffer. Io "读失败:…" on a failed read (not retried);
// Format "文件提前结束(还差 {} 字节)" when the input ends first.
ReadResult<void> read_exact(const ByteReader& reader, std::span<std::uint8_t> buffer);

// Reads and checks the first 10 + L bytes: magic and format byte, header
// length, the header map, its version, field sizes and chunk, then the key
// check (WrongKey). Reads nothing after the header.
ReadResult<HeaderRead> read_header(const ByteReader& reader, const BackupKey& key);

// Reads every frame after the header up to and including the trailer, then
// checks that nothing follows and that the trailer's length and digest are
// those of the data (Mismatch otherwise). With a writer, the plaintext of
// each authenticated data frame is written to it as it comes: after a
// failure what it received is unusable.
ReadResult<Trailer> read_frames(const ByteReader& reader, const ByteWriter* writer,
                                const BackupKey& key, std::span<const std::uint8_t, 16> salt,
                                std::span<const std::uint8_t> prefix, std::uint32_t chunk);

// Opens a backup file that a user or a folder listing named, for reading,
// without ever waiting (io::open_regular): Missing when there is no such
// file, NotAFile for a directory, a named pipe, a device or a socket, Io
// "打开备份文件失败:…" for any other failure. The caller closes the
// descriptor.
ReadResult<int> open_backup_file(const std::filesystem::path& path);

// The whole file read and checked: the errors of open_backup_file, then
// the readers' errors.
ReadResult<Verified> verify_file(const std::filesystem::path& path, const BackupKey& key);

// verify_file's reading and checks over a stream at the file's start.
ReadResult<Verified> verify_stream(const ByteReader& reader, const BackupKey& key);

// The file read again after a full verification found it good (`verified`),
// to confirm that it is still those bytes: the header and its key check,
// every frame authenticated, the trailer decrypted and nothing after it,
// but the data left undecrypted and unhashed, and the tags checked on a
// few threads (pool_threads()), which makes it several times faster than
// verify_file; it holds twice that many frames at most. A frame that
// authenticates under the file's key
// is the one written (its number is in what is authenticated), so the data
// are those whose length and digest were checked. The errors of
// verify_file; Mismatch also when the salt or the trailer is not
// `verified`'s, or the data's length is not the trailer's.
ReadResult<void> confirm_file(const std::filesystem::path& path, const BackupKey& key, const Verified& verified);

}  // namespace quorvel::backup
