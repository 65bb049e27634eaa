/*
 * Seals a plaintext stream into a backup file in one pass. write_backup checks the chunk size,
 * writes the prefix (magic, format byte, header length, header), then loops: fill the buffer, hash
 * it, seal it through write_frame. Totals and digest gathered on the way go into the trailer,
 * which passes through write_frame as the last frame. One counter numbers data frames and trailer
 * alike, and it feeds both the nonce and the associated data, so a number must not repeat under
 * one file key.
 */
#include "backup/write_backup.h"

#include <sodium.h>

#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "backup/digest_beside.h"
#include "backup/file_io.h"
#include "backup/format_internal.h"
#include "base/bug.h"

namespace quorvel::backup {
Status write_frame(const ByteWriter& output, const sync::crypto::SubKey& file_key,
                   std::span<const std::uint8_t> prefix, std::uint64_t n, std::uint8_t kind,
                   std::span<const std::uint8_t> plaintext) {
  // Prefix, number and kind are authenticated but not stored with the frame; a reader must rebuild
  // the same values to open it.
  const std::vector<std::uint8_t> aad = frame_aad(prefix, n, kind);
  const std::array<std::uint8_t, 24> nonce = frame_nonce(n);
  std::vector<std::uint8_t> sealed(plaintext.size() + TAG_BYTES);
  unsigned long long sealed_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plaintext.data(),
                                                 plaintext.size(), aad.data(), aad.size(), nullptr,
                                                 nonce.data(), file_key.data()) != 0) {
    raise_bug("XChaCha20-Poly1305 加密无失败路径,必是 bug");
  }
  // Checked before the narrowing cast below, since the length field is four bytes. sealed_size
  // counts the tag too: 100 bytes of plaintext give 116.
  if (sealed_size > std::numeric_limits<std::uint32_t>::max()) return fail("帧过长");
  const std::array<std::uint8_t, 1> kind_byte = {kind};
  if (int err = output(kind_byte); err != 0) {
    return fail(fmt::format("写帧类型失败:{}", io::error_text(err)));
  }
  if (int err = output(detail::u32_le(static_cast<std::uint32_t>(sealed_size))); err != 0) {
    return fail(fmt::format("写帧长失败:{}", io::error_text(err)));
  }
  if (int err = output(std::span<const std::uint8_t>(sealed.data(), sealed_size)); err != 0) {
    return fail(fmt::format("写帧失败:{}", io::error_text(err)));
  }
  return {};
}

Result<Trailer> write_backup(const ByteReader& input, const ByteWriter& output, const BackupKey& key,
                             std::span<const std::uint8_t, 16> salt, std::uint32_t chunk,
                             const TrailerMeta& meta) {
  if (ReadResult<std::uint32_t> checked = checked_chunk(chunk); !checked.ok()) {
    return fail(checked.error().display_text());
  }
  const KeyCheck check = key.key_check(salt);
  const std::vector<std::uint8_t> header = encode_header(
      {1, {check.begin(), check.end()}, {salt.begin(), salt.end()}, chunk});
  // The length must fit the u32 field of the prefix, so this comes before the cast further down.
  if (header.size() > std::numeric_limits<std::uint32_t>::max()) return fail("头过长");
  if (header.empty()) return fail(ReadError::format("头长为 0").display_text());
  if (header.size() > MAX_HEADER_BYTES) {
    return fail(ReadError::format(fmt::format("头长 {} 超上界 {}", header.size(), MAX_HEADER_BYTES))
                    .display_text());
  }

  // These exact bytes are written once and then handed to every write_frame call, so the vector
  // must not change after this block.
  std::vector<std::uint8_t> prefix(MAGIC.begin(), MAGIC.end());
  prefix.push_back(FORMAT_BYTE);
  const auto length = detail::u32_le(static_cast<std::uint32_t>(header.size()));
  prefix.insert(prefix.end(), length.begin(), length.end());
  prefix.insert(prefix.end(), header.begin(), header.end());
  if (int err = output(prefix); err != 0) {
    return fail(fmt::format("写备份头失败:{}", io::error_text(err)));
  }

  const sync::crypto::SubKey cipher = file_key(key, salt);
  // Hashed beside the encryption: the digest is the slower of the two.
  detail::Sha256Beside digest;
  std::uint64_t n = 0;
  std::uint64_t total = 0;
  detail::WipedBytes buffer(chunk);
  for (;;) {
    std::size_t filled = 0;
    while (filled < chunk) {
      // A reader may return less than asked for, so reads repeat until the chunk is full. Zero
      // bytes without an error number is the end of the input.
      ReadStep step = input(std::span<std::uint8_t>(buffer.bytes).subspan(filled));
      if (step.errnum != 0) return fail(fmt::format("读明文失败:{}", io::error_text(step.errnum)));
      if (step.got == 0) break;
      filled += step.got;
    }
    if (filled == 0) break;  // never an empty data frame
    digest.update(std::span<const std::uint8_t>(buffer.bytes.data(), filled));
    // Compared by subtraction because total + filled could itself wrap.
    if (total > std::numeric_limits<std::uint64_t>::max() - filled) return fail("明文长度溢出 u64");
    total += filled;
    QV_TRY(write_frame(output, cipher, prefix, n, DATA_FRAME,
                       std::span<const std::uint8_t>(buffer.bytes.data(), filled)));
    // Tested before the increment: a wrapped counter would give a later frame the nonce of frame
    // 0.
    if (n == std::numeric_limits<std::uint64_t>::max()) return fail("帧序号溢出 u64(拒绝回绕)");
    ++n;
    // A short chunk means the input has ended. For input of 2 * chunk + 5 bytes, frames 0 and 1
    // are full, frame 2 holds 5 bytes and the trailer becomes frame 3.
    if (filled < chunk) break;
  }

  Trailer trailer;
  trailer.plain_bytes = total;
  const std::array<std::uint8_t, 32> sum = digest.finish();
  trailer.plain_sha256.assign(sum.begin(), sum.end());
  trailer.space_id = meta.space_id;
  trailer.space_name = meta.space_name;
  trailer.created_at = meta.created_at;
  trailer.app_version = meta.app_version;
  trailer.user_version = meta.user_version;
  const std::vector<std::uint8_t> encoded = encode_trailer(trailer);
  if (encoded.size() > MAX_TRAILER_BYTES) {
    return fail(fmt::format("trailer {} 字节,超上界 {}", encoded.size(), MAX_TRAILER_BYTES));
  }
  // n is already one past the last data frame; with empty input the trailer is frame 0.
  QV_TRY(write_frame(output, cipher, prefix, n, TRAILER_FRAME, encoded));
  return trailer;
}

}  // namespace quorvel::backup
