// Fuzz target: the backup file readers (header, then frames) over an input
// taken as a whole file, under a fixed key. Whatever they accept must hold
// the plaintext the trailer states (its length and digest), and writing
// that plaintext again with the same salt, chunk and metadata must read
// back as the same trailer and plaintext. A difference aborts.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "backup/read_backup.h"
#include "backup/write_backup.h"

using namespace quorvel;

namespace {

backup::BackupKey fuzz_key() {
  backup::BackupKey key;
  for (size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<uint8_t>(1 + i);
  return key;
}

backup::ByteReader memory_reader(std::span<const uint8_t> bytes, size_t& pos) {
  return [bytes, &pos](std::span<uint8_t> into) -> backup::ReadStep {
    size_t take = std::min(into.size(), bytes.size() - pos);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), take, into.begin());
    pos += take;
    return {take, 0};
  };
}

struct Read {
  backup::HeaderRead header;
  backup::Trailer trailer;
  std::vector<uint8_t> plain;
};

bool read_all(std::span<const uint8_t> file, Read& out) {
  size_t pos = 0;
  const backup::ByteReader reader = memory_reader(file, pos);
  auto header = backup::read_header(reader, fuzz_key());
  if (!header.ok()) return false;
  backup::ByteWriter writer = [&out](std::span<const uint8_t> bytes) {
    out.plain.insert(out.plain.end(), bytes.begin(), bytes.end());
    return 0;
  };
  auto trailer = backup::read_frames(reader, &writer, fuzz_key(), header->salt, header->prefix, header->chunk);
  if (!trailer.ok()) return false;
  if (pos != file.size()) std::abort();  // a reader that stopped early
  out.header = std::move(header).value();
  out.trailer = std::move(trailer).value();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Read first;
  if (!read_all(std::span<const uint8_t>(data, size), first)) return 0;
  uint8_t sum[32];
  SHA256(first.plain.data(), first.plain.size(), sum);
  if (first.plain.size() != first.trailer.plain_bytes ||
      !std::equal(sum, sum + 32, first.trailer.plain_sha256.begin(), first.trailer.plain_sha256.end())) {
    std::abort();
  }

  const backup::TrailerMeta meta{first.trailer.space_id, first.trailer.space_name, first.trailer.created_at,
                                 first.trailer.app_version, first.trailer.user_version};
  size_t plain_pos = 0;
  std::vector<uint8_t> rewritten;
  auto written = backup::write_backup(
      memory_reader(first.plain, plain_pos),
      [&rewritten](std::span<const uint8_t> bytes) {
        rewritten.insert(rewritten.end(), bytes.begin(), bytes.end());
        return 0;
      },
      fuzz_key(), first.header.salt, first.header.chunk, meta);
  // The only refusal left is a trailer that grew past its bound, which a
  // trailer read within the bound cannot do.
  if (!written.ok()) std::abort();
  Read second;
  if (!read_all(rewritten, second) || !(second.trailer == first.trailer) || second.plain != first.plain) {
    std::abort();
  }
  return 0;
}
