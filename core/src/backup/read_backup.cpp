/*
 * Reads a backup front to back, each check resting on the one before. read_header keeps the raw
 * bytes it read as the prefix, which goes into the authentication of every frame and so ties the
 * frames to that exact header. Both frame loops take bounded frames from read_frame, count data
 * frames in n from 0 and finish in end_at_trailer. read_frames decrypts and hashes on the way,
 * while confirm_frames checks data tags through a pool and relies on a trailer verified earlier.
 */
#include "backup/read_backup.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "backup/digest_beside.h"
#include "backup/file_io.h"
#include "backup/format_internal.h"
#include "base/bug.h"
#include "base/ordered_pool.h"

namespace quorvel::backup {
namespace {

// One read of one byte: 1, 0 at the end of input, or the error number.
ReadStep read_one(const ByteReader& reader, std::uint8_t& byte) {
  return reader(std::span<std::uint8_t>(&byte, 1));
}

}  // namespace

// A reader may hand back fewer bytes than asked, so it is called again on the part still unfilled.
// An empty buffer succeeds without a read.
ReadResult<void> read_exact(const ByteReader& reader, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ReadStep step = reader(buffer.subspan(filled));
    if (step.errnum != 0) return ReadError::io(fmt::format("读失败:{}", io::error_text(step.errnum)));
    if (step.got == 0) {
      return ReadError::format(fmt::format("文件提前结束(还差 {} 字节)", buffer.size() - filled));
    }
    filled += step.got;
  }
  return {};
}

ReadResult<HeaderRead> read_header(const ByteReader& reader, const BackupKey& key) {
  HeaderRead read;
  read.prefix.resize(PREAMBLE_BYTES);
  std::span<std::uint8_t> preamble(read.prefix);
  if (auto got = read_exact(reader, preamble.first(6)); !got.ok()) return got.error();
  if (std::memcmp(preamble.data(), MAGIC.data(), MAGIC.size()) != 0 || preamble[5] != FORMAT_BYTE) {
    return ReadError::format("魔数不对,这不是青札备份文件(或版本不同)");
  }
  if (auto got = read_exact(reader, preamble.subspan(6, 4)); !got.ok()) return got.error();
  const std::uint32_t length = detail::read_u32_le(preamble.data() + 6);
  if (length == 0) return ReadError::format("头长为 0");
  // The bound comes before the resize: the field can hold up to 4294967295, and a damaged one must
  // not decide how much memory is taken.
  if (length > MAX_HEADER_BYTES) {
    return ReadError::format(fmt::format("头长 {} 超上界 {}", length, MAX_HEADER_BYTES));
  }
  // Growing the vector may move its storage, so `preamble` must not be used from here on and the
  // header's span is taken afresh.
  read.prefix.resize(PREAMBLE_BYTES + length);
  std::span<std::uint8_t> header_bytes = std::span<std::uint8_t>(read.prefix).subspan(PREAMBLE_BYTES);
  if (auto got = read_exact(reader, header_bytes); !got.ok()) return got.error();

  OrError<Header, std::string> header = decode_header(header_bytes);
  if (!header.ok()) {
    return ReadError::format(fmt::format("头解码失败(未知键 / 重复键 / 类型不符):{}", header.error()));
  }
  if (header->v != 1) return ReadError::format(fmt::format("格式版本 {} 不认识", header->v));
  // The copy and the comparison below go by these sizes: a longer salt would be written past
  // read.salt, and a shorter key_check read past its end.
  if (header->salt.size() != read.salt.size() || header->key_check.size() != KeyCheck{}.size()) {
    return ReadError::format("头里的 salt / key_check 长度不对");
  }
  ReadResult<std::uint32_t> chunk = checked_chunk(header->chunk);
  if (!chunk.ok()) return chunk.error();
  std::copy(header->salt.begin(), header->salt.end(), read.salt.begin());
  // The check depends on the salt, which has to be in place first. Doing it before any frame is
  // read tells a wrong key apart from a damaged frame; later, both would show as Auth.
  const KeyCheck expected = key.key_check(read.salt);
  if (!std::equal(expected.begin(), expected.end(), header->key_check.begin())) {
    return ReadError::wrong_key();
  }
  read.chunk = *chunk;
  return read;
}

namespace {

// The next frame's kind, and its body in `frame`, within the bounds of its
// kind; Format at the end of the file.
ReadResult<std::uint8_t> read_frame(const ByteReader& reader, std::uint32_t chunk, detail::WipedBytes& frame) {
  std::uint8_t kind = 0;
  ReadStep step = read_one(reader, kind);
  if (step.errnum != 0) return ReadError::io(fmt::format("读帧类型失败:{}", io::error_text(step.errnum)));
  if (step.got == 0) return ReadError::format("文件在 trailer 之前就结束了(被截断?)");
  std::array<std::uint8_t, 4> length_bytes{};
  if (auto got = read_exact(reader, length_bytes); !got.ok()) return got.error();
  const std::uint32_t length = detail::read_u32_le(length_bytes.data());
  std::uint64_t limit = 0;
  if (kind == DATA_FRAME) {
    // Added in 64 bits so the sum cannot wrap. With a chunk of 65536 and the 16-byte tag, a data
    // frame may be 65552 bytes long.
    limit = std::uint64_t{chunk} + TAG_BYTES;
  } else if (kind == TRAILER_FRAME) {
    limit = MAX_TRAILER_FRAME;
  } else {
    return ReadError::format(fmt::format("帧类型 {} 不认识(只许 0x00 / 0x01)", kind));
  }
  // Callers subtract TAG_BYTES from the frame's size, which would wrap below this floor. A length
  // equal to TAG_BYTES passes: it is a frame with empty plaintext.
  if (length < TAG_BYTES) return ReadError::format(fmt::format("帧长 {} 比认证标签还短", length));
  if (length > limit) return ReadError::format(fmt::format("帧长 {} 超上界 {}", length, limit));
  frame.resize(length);
  if (auto got = read_exact(reader, frame.bytes); !got.ok()) return got.error();
  return kind;
}

// Frame n of the given kind authenticated and decrypted in place: the
// plaintext is written over the ciphertext it came from.
ReadResult<std::span<const std::uint8_t>> open_frame(const sync::crypto::SubKey& cipher,
                                                     std::span<const std::uint8_t> prefix, std::uint64_t n,
                                                     std::uint8_t kind, detail::WipedBytes& frame) {
  // The number and kind go into what is authenticated, so a frame that was moved, or relabelled
  // from data to trailer, fails just as one with changed bytes does. The span returned points into
  // `frame` and lasts only until the next read_frame reuses it.
  const std::vector<std::uint8_t> aad = frame_aad(prefix, n, kind);
  const std::array<std::uint8_t, 24> nonce = frame_nonce(n);
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(frame.bytes.data(), &plain_size, nullptr, frame.bytes.data(),
                                                 frame.bytes.size(), aad.data(), aad.size(), nonce.data(),
                                                 cipher.data()) != 0) {
    return ReadError::auth();
  }
  return std::span<const std::uint8_t>(frame.bytes.data(), plain_size);
}

// Whether data frame n's tag holds, the data left undecrypted (libsodium
// checks the tag alone when no plaintext is wanted).
bool data_tag_holds(const sync::crypto::SubKey& cipher, std::span<const std::uint8_t> prefix, std::uint64_t n,
                    std::span<const std::uint8_t> frame) {
  const std::vector<std::uint8_t> aad = frame_aad(prefix, n, DATA_FRAME);
  const std::array<std::uint8_t, 24> nonce = frame_nonce(n);
  // The tag sits at the end: in a frame of 100 bytes, 84 are ciphertext and the tag starts at
  // offset 84.
  const std::size_t sealed = frame.size() - TAG_BYTES;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, frame.data(), sealed,
                                                             frame.data() + sealed, aad.data(), aad.size(),
                                                             nonce.data(), cipher.data()) == 0;
}

// After the trailer frame: nothing may follow, and its plaintext must
// decode.
ReadResult<Trailer> end_at_trailer(const ByteReader& reader, std::span<const std::uint8_t> plain) {
  std::uint8_t extra = 0;
  ReadStep after = read_one(reader, extra);
  if (after.errnum != 0) {
    return ReadError::io(fmt::format("读 trailer 尾失败:{}", io::error_text(after.errnum)));
  }
  if (after.got != 0) return ReadError::format("trailer 之后还有字节(追加了东西?)");
  OrError<Trailer, std::string> trailer = decode_trailer(plain);
  if (!trailer.ok()) return ReadError::format(fmt::format("trailer 解码失败:{}", trailer.error()));
  return std::move(trailer).value();
}

// The frames after the header as read_frames reads them, with the data
// frames' tags checked on a few threads and the data neither decrypted nor
// hashed; the trailer must be `expected`. An error is the one read_frames
// would give: a failed tag comes before any fault found after its frame.
ReadResult<Trailer> confirm_frames(const ByteReader& reader, const BackupKey& key, std::span<const std::uint8_t, 16> salt,
                                   std::span<const std::uint8_t> prefix, std::uint32_t chunk, const Trailer& expected) {
  const sync::crypto::SubKey cipher = file_key(key, salt);
  OrderedPool<bool> tags(pool_threads(), [&](std::span<const unsigned char> frame, std::uint64_t n) {
    return data_tag_holds(cipher, prefix, n, frame);
  });
  auto earlier_tags_hold = [&] {
    // take() stands first so that it runs even after a failure; the other way round, a false `all`
    // would skip it, held() would stay above 0 and the loop would not end.
    bool all = true;
    while (tags.held() > 0) all = tags.take() && all;
    return all;
  };
  // If frame 3 has a bad tag and the file breaks off in frame 5, read_frames would have stopped at
  // 3 with Auth. Collecting the pending tags before reporting the later fault gives the same
  // answer here.
  auto failed = [&](ReadError error) { return earlier_tags_hold() ? error : ReadError::auth(); };
  std::uint64_t n = 0;
  std::uint64_t total = 0;
  detail::WipedBytes frame;
  for (;;) {
    ReadResult<std::uint8_t> kind = read_frame(reader, chunk, frame);
    if (!kind.ok()) return failed(kind.error());
    if (*kind == DATA_FRAME) {
      // A full pool gives up one result before it takes another frame, which bounds how many are
      // held and ends the reading soon after a bad tag.
      if (tags.full() && !tags.take()) return ReadError::auth();
      tags.submit(frame.bytes, n);
      const std::size_t size = frame.bytes.size() - TAG_BYTES;
      if (total > std::numeric_limits<std::uint64_t>::max() - size) return failed(ReadError::format("明文长度溢出 u64"));
      total += size;
      if (n == std::numeric_limits<std::uint64_t>::max()) return failed(ReadError::format("帧序号溢出 u64"));
      ++n;
      continue;
    }
    // The last results are collected before the trailer is opened; with none pending, the errors
    // below need no `failed`.
    if (!earlier_tags_hold()) return ReadError::auth();
    // n now equals the number of data frames. After frames 0, 1 and 2 the trailer opens as number
    // 3; were frame 2 missing, it would be tried as 2 and fail authentication.
    ReadResult<std::span<const std::uint8_t>> plain = open_frame(cipher, prefix, n, *kind, frame);
    if (!plain.ok()) return plain.error();
    ReadResult<Trailer> trailer = end_at_trailer(reader, *plain);
    if (!trailer.ok()) return trailer.error();
    if (*trailer != expected || trailer->plain_bytes != total) return ReadError::mismatch();
    return trailer;
  }
}

// Runs `read` on the file at `path`, opened as open_backup_file opens it.
template <class Read>
auto with_backup_file(const std::filesystem::path& path, const Read& read) -> decltype(read(ByteReader{})) {
  ReadResult<int> opened = open_backup_file(path);
  if (!opened.ok()) return opened.error();
  // Closes the descriptor on every way out, an exception from `read` included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*opened};
  return read(fd_reader(*opened));
}

}  // namespace

ReadResult<Trailer> read_frames(const ByteReader& reader, const ByteWriter* writer,
                                const BackupKey& key, std::span<const std::uint8_t, 16> salt,
                                std::span<const std::uint8_t> prefix, std::uint32_t chunk) {
  const sync::crypto::SubKey cipher = file_key(key, salt);
  // Hashed beside the decryption: the digest is the slower of the two.
  detail::Sha256Beside digest;
  std::uint64_t n = 0;
  std::uint64_t total = 0;
  detail::WipedBytes frame;
  for (;;) {
    ReadResult<std::uint8_t> kind = read_frame(reader, chunk, frame);
    if (!kind.ok()) return kind.error();
    ReadResult<std::span<const std::uint8_t>> plain = open_frame(cipher, prefix, n, *kind, frame);
    if (!plain.ok()) return plain.error();

    if (*kind == DATA_FRAME) {
      digest.update(*plain);
      // Tested by subtraction because the sum itself could wrap: with total at 2^64 - 10 and 16
      // bytes more, the limit is 2^64 - 17, and the frame is refused.
      if (total > std::numeric_limits<std::uint64_t>::max() - plain->size()) {
        return ReadError::format("明文长度溢出 u64");
      }
      total += plain->size();
      if (writer != nullptr) {
        if (int err = (*writer)(*plain); err != 0) {
          return ReadError::io(fmt::format("写出明文失败:{}", io::error_text(err)));
        }
      }
      // A wrapped counter would give a later frame the number and nonce of frame 0.
      if (n == std::numeric_limits<std::uint64_t>::max()) return ReadError::format("帧序号溢出 u64");
      ++n;
      continue;
    }

    ReadResult<Trailer> trailer = end_at_trailer(reader, *plain);
    if (!trailer.ok()) return trailer.error();
    const std::array<std::uint8_t, 32> sum = digest.finish();
    // The digest's size is compared before std::equal, which reads 32 bytes from it. A backup with
    // no data frames is held to length 0 and the digest of no bytes.
    if (trailer->plain_bytes != total || trailer->plain_sha256.size() != sum.size() ||
        !std::equal(sum.begin(), sum.end(), trailer->plain_sha256.begin())) {
      return ReadError::mismatch();
    }
    return trailer;
  }
}

ReadResult<int> open_backup_file(const std::filesystem::path& path) {
  io::OpenedFile opened = io::open_regular(path);
  if (opened.ok()) return opened.fd;
  // A refused path has a kind to name, so it is sorted out before errnum is consulted. ENOENT is
  // then split off, which tells a file that is gone from one that may be readable later.
  if (opened.refused) return ReadError::not_a_file(std::string(io::kind_name(*opened.refused)));
  if (opened.errnum == ENOENT) return ReadError::missing();
  return ReadError::io(fmt::format("打开备份文件失败:{}", io::error_text(opened.errnum)));
}

ReadResult<Verified> verify_stream(const ByteReader& reader, const BackupKey& key) {
  ReadResult<HeaderRead> header = read_header(reader, key);
  if (!header.ok()) return header.error();
  ReadResult<Trailer> trailer = read_frames(reader, nullptr, key, header->salt, header->prefix, header->chunk);
  if (!trailer.ok()) return trailer.error();
  // The salt travels with the trailer because confirm_file compares both on the second reading.
  return Verified{std::move(trailer).value(), header->salt};
}

ReadResult<Verified> verify_file(const std::filesystem::path& path, const BackupKey& key) {
  return with_backup_file(path, [&](const ByteReader& reader) { return verify_stream(reader, key); });
}

ReadResult<void> confirm_file(const std::filesystem::path& path, const BackupKey& key, const Verified& verified) {
  return with_backup_file(path, [&](const ByteReader& reader) -> ReadResult<void> {
    ReadResult<HeaderRead> header = read_header(reader, key);
    if (!header.ok()) return header.error();
    // A different salt means another backup has taken the file's place, even one made with the
    // same key. This is settled before any frame is read.
    if (header->salt != verified.salt) return ReadError::mismatch();
    ReadResult<Trailer> trailer =
        confirm_frames(reader, key, header->salt, header->prefix, header->chunk, verified.trailer);
    if (!trailer.ok()) return trailer.error();
    return {};
  });
}

}  // namespace quorvel::backup
