/*
 * Encodes and decodes the CBOR parts of a backup file and derives each frame's nonce and
 * associated data and the file's name. The encoders write the keys in one fixed order. Both
 * decoders go through read_record, which accepts any order but insists on the exact set of keys,
 * and hand back either a complete struct or the reason for refusal. Value rules beyond type and
 * integer width, such as the chunk bounds or the digest length, are not applied while decoding.
 */
#include "backup/format.h"

#include <bitset>

#include <fmt/format.h>

#include "cbor/reader.h"
#include "cbor/writer.h"

namespace quorvel::backup {
namespace {

using cbor::Decoded;
using cbor::IntegerOptions;
using cbor::Tags;

constexpr IntegerOptions STRICT_INT{Tags::Refuse, false};

// Reads a definite-length map whose keys are exactly `names`, each once, in
// any order; `read_value(index)` reads the value of names[index].
template <std::size_t Count, class ReadValue>
cbor::Checked read_record(cbor::Reader& reader, const std::array<std::string_view, Count>& names,
                          ReadValue&& read_value) {
  CBOR_ASSIGN(cbor::Container map, reader.open_map(Tags::Refuse));
  // Must come before the loop, which needs the count that only a definite-length map carries.
  if (map.indefinite()) return cbor::refuse("an indefinite-length map");
  std::bitset<Count> seen;
  for (std::uint64_t pair = 0; pair < *map.count; ++pair) {
    CBOR_ASSIGN(cbor::Key key, reader.read_key(cbor::KeyKinds::TextOnly, Tags::Refuse));
    std::size_t index = 0;
    while (index < Count && names[index] != key.bytes) ++index;
    if (index == Count) return cbor::refuse(fmt::format("unknown key \"{}\"", key.bytes));
    // Checked before the value is read, so a second entry can't overwrite the field set by the
    // first.
    if (seen[index]) return cbor::refuse(fmt::format("repeated key \"{}\"", key.bytes));
    seen[index] = true;
    if (cbor::Checked value = read_value(index); !value) {
      return cbor::refuse(fmt::format("key \"{}\": {}", key.bytes, value.reason()));
    }
  }
  // Unknown and repeated keys were refused above, so what can still be wrong is a map with too few
  // entries.
  for (std::size_t index = 0; index < Count; ++index) {
    if (!seen[index]) return cbor::refuse(fmt::format("missing key \"{}\"", names[index]));
  }
  return reader.close();
}

// Stores a decoded value, or passes the failure on and leaves the field as it was.
template <class T>
cbor::Checked assign(T& field, Decoded<T> value) {
  if (!value) return value.failure();
  field = std::move(value).value();
  return {};
}

// The positions are the case numbers in decode_header: 0 is "v" and 3 is "chunk". Reordering one
// without the other would put values into the wrong fields.
constexpr std::array<std::string_view, 4> HEADER_KEYS = {"v", "key_check", "salt", "chunk"};
// Tied in the same way to the cases in decode_trailer, where 3 is "space_name".
constexpr std::array<std::string_view, 7> TRAILER_KEYS = {
    "plain_bytes", "plain_sha256", "space_id", "space_name", "created_at", "app_version", "user_version"};

}  // namespace

ReadResult<std::uint32_t> checked_chunk(std::uint32_t chunk) {
  // Both bounds are allowed: 4096 passes and 4095 is refused.
  if (chunk < MIN_CHUNK || chunk > MAX_CHUNK) {
    return ReadError::format(fmt::format("块大小 {} 不在 [{}, {}] 内", chunk, MIN_CHUNK, MAX_CHUNK));
  }
  return chunk;
}

std::vector<std::uint8_t> frame_aad(std::span<const std::uint8_t> prefix, std::uint64_t n,
                                    std::uint8_t kind) {
  std::vector<std::uint8_t> out;
  // Enough for everything around the prefix: 1 byte for the array head, 18 for the label, 3 for
  // the head of a prefix of up to 65535 bytes, at most 9 for n and 1 for either frame kind, 32 in
  // all.
  out.reserve(prefix.size() + 40);
  cbor::write_array_head(out, 4);
  cbor::write_text(out, FILE_KEY_LABEL);
  cbor::write_bytes(out, prefix);
  cbor::write_unsigned(out, n);
  cbor::write_unsigned(out, kind);
  return out;
}

std::array<std::uint8_t, 24> frame_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 24> nonce{};
  // The lowest byte goes first: n = 258 (0x0102) gives nonce[16] = 2 and nonce[17] = 1. Distinct
  // frame numbers therefore give distinct nonces under one file key.
  for (std::size_t i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

std::vector<std::uint8_t> encode_header(const Header& header) {
  std::vector<std::uint8_t> out;
  // The head announces the number of pairs, so it must change together with the pairs written
  // below.
  cbor::write_map_head(out, 4);
  cbor::write_text(out, "v");
  cbor::write_unsigned(out, header.v);
  cbor::write_text(out, "key_check");
  cbor::write_bytes(out, header.key_check);
  cbor::write_text(out, "salt");
  cbor::write_bytes(out, header.salt);
  cbor::write_text(out, "chunk");
  cbor::write_unsigned(out, header.chunk);
  return out;
}

OrError<Header, std::string> decode_header(std::span<const std::uint8_t> bytes) {
  cbor::Reader reader(bytes);
  Header header;
  cbor::Checked read = read_record(reader, HEADER_KEYS, [&](std::size_t index) -> cbor::Checked {
    switch (index) {
      case 0: return assign(header.v, reader.read_uint64(STRICT_INT));
      case 1: return assign(header.key_check, reader.read_bytes(Tags::Refuse));
      case 2: return assign(header.salt, reader.read_bytes(Tags::Refuse));
      default: {
        Decoded<std::uint64_t> chunk = reader.read_uint64(STRICT_INT);
        if (!chunk) return chunk.failure();
        // Tested before the cast, which would otherwise wrap: 4294971392 (2^32 + 4096) would
        // become an acceptable-looking 4096.
        if (*chunk > UINT32_MAX) return cbor::refuse("chunk does not fit 32 bits");
        header.chunk = static_cast<std::uint32_t>(*chunk);
        return {};
      }
    }
  });
  // Bytes after the map are not looked at here, whereas decode_trailer refuses them.
  if (!read) return read.reason();
  return header;
}

std::vector<std::uint8_t> encode_trailer(const Trailer& trailer) {
  std::vector<std::uint8_t> out;
  cbor::write_map_head(out, 7);
  cbor::write_text(out, "plain_bytes");
  cbor::write_unsigned(out, trailer.plain_bytes);
  cbor::write_text(out, "plain_sha256");
  cbor::write_bytes(out, trailer.plain_sha256);
  cbor::write_text(out, "space_id");
  cbor::write_text(out, trailer.space_id);
  cbor::write_text(out, "space_name");
  // A space without a name is written as null, not left out, because the decoder demands all seven
  // keys. An empty name stays distinct from no name.
  if (trailer.space_name) {
    cbor::write_text(out, *trailer.space_name);
  } else {
    cbor::write_null(out);
  }
  cbor::write_text(out, "created_at");
  cbor::write_text(out, trailer.created_at);
  cbor::write_text(out, "app_version");
  cbor::write_text(out, trailer.app_version);
  cbor::write_text(out, "user_version");
  cbor::write_int(out, trailer.user_version);
  return out;
}

OrError<Trailer, std::string> decode_trailer(std::span<const std::uint8_t> bytes) {
  cbor::Reader reader(bytes);
  Trailer trailer;
  cbor::Checked read = read_record(reader, TRAILER_KEYS, [&](std::size_t index) -> cbor::Checked {
    switch (index) {
      case 0: return assign(trailer.plain_bytes, reader.read_uint64(STRICT_INT));
      case 1: return assign(trailer.plain_sha256, reader.read_bytes(Tags::Refuse));
      case 2: return assign(trailer.space_id, reader.read_text(Tags::Refuse));
      case 3: {
        // The type is looked at without consuming the item, since this value may be null or text.
        Decoded<cbor::ItemType> next = reader.peek();
        if (!next) return next.failure();
        if (*next == cbor::ItemType::Null) {
          // Consumes the null, so that the reader stands at the next key.
          CBOR_TRY(reader.read_simple(Tags::Refuse));
          trailer.space_name.reset();
          return {};
        }
        Decoded<std::string> name = reader.read_text(Tags::Refuse);
        if (!name) return name.failure();
        trailer.space_name = std::move(name).value();
        return {};
      }
      case 4: return assign(trailer.created_at, reader.read_text(Tags::Refuse));
      case 5: return assign(trailer.app_version, reader.read_text(Tags::Refuse));
      default: return assign(trailer.user_version, reader.read_int64(STRICT_INT));
    }
  });
  if (!read) return read.reason();
  if (!reader.at_end()) return std::string("bytes after the trailer map");
  return trailer;
}

std::string backup_file_name(std::string_view space_id, std::chrono::system_clock::time_point when,
                             std::string_view ulid) {
  // Floor rounds towards the past, also before 1970, so the time of day below is never negative.
  // For 90061.7 s after the epoch, seconds is 90061, day is 1970-01-02 and 3661 s remain, giving
  // 19700102T010101Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  // substr takes the whole id when it is shorter than 8 characters.
  return fmt::format("quorvel-{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}{}", space_id.substr(0, 8),
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                     time.seconds().count(), ulid, BACKUP_SUFFIX);
}

}  // namespace quorvel::backup
