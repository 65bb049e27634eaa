// The reading of one message frame, shared by the reader of server messages
// and the reader of client messages: the message is its kind's name as a
// text string (followed, for a kind with fields, by its body as the next
// item), or a map of exactly one entry from the name to the body. Internal
// to the library; stateless and safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "cbor/head.h"
#include "cbor/reader.h"
#include "sync_proto/decode_fields.h"

namespace quorvel::sync_proto::decode_detail {

// A tag counts as a level while its item is read: a skipped value cannot
// hide deep nesting in tags.
inline constexpr cbor::ReaderOptions kMessageLevels{.tags_count_as_level = true, .max_depth = cbor::kMaxDepth};
// A body that follows a bare name stands one level below the message, as it
// does under the name in the map form.
inline constexpr cbor::ReaderOptions kBodyLevels{.tags_count_as_level = true,
                                                 .max_depth = cbor::kMaxDepth - 1};

template <class Msg>
struct KindReader {
  std::string_view name;
  // Null for a kind without fields: its name completes it, and in the map
  // form the value under the name is not read at all.
  cbor::Decoded<Msg> (*read_body)(In&);
  Msg (*bare)();
};

template <class Msg, class Record, const auto& Fields>
cbor::Decoded<Msg> read_kind(In& in) {
  Record record{};
  CBOR_TRY(read_body(in, Fields, record));
  return Msg{std::move(record)};
}

template <class Msg, class Record>
Msg bare_kind() {
  return Msg{Record{}};
}

template <class Msg, size_t N>
const KindReader<Msg>* find_kind(const std::array<KindReader<Msg>, N>& kinds, std::string_view name) {
  for (const KindReader<Msg>& kind : kinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

// The one message at the front of the frame; whatever follows the last item
// it needs is not looked at.
template <class Msg, size_t N>
cbor::Decoded<Msg> read_message(std::span<const uint8_t> frame, const std::array<KindReader<Msg>, N>& kinds) {
  // Tags in front of the message are skipped before the reader starts, so
  // that they take no level from the body.
  size_t start = 0;
  for (;;) {
    size_t pos = start;
    CBOR_ASSIGN(cbor::Head head, cbor::read_head(frame, pos));
    if (head.major != cbor::Major::Tag) break;
    start = pos;
  }
  const auto message = frame.subspan(start);
  Reader reader(message, kMessageLevels);
  CBOR_ASSIGN(ItemType type, reader.peek());

  if (type == ItemType::Text) {
    CBOR_ASSIGN(cbor::Key name, reader.read_key(KeyKinds::TextOnly, Tags::Refuse, cbor::kMaxKeyBytes));
    const KindReader<Msg>* kind = find_kind(kinds, name.bytes);
    if (!kind) return refuse("an unknown kind");
    if (!kind->read_body) return kind->bare();
    const auto rest = message.subspan(reader.position());
    Reader body_reader(rest, kBodyLevels);
    In in{body_reader, rest};
    return kind->read_body(in);
  }

  if (type == ItemType::Map) {
    CBOR_ASSIGN(cbor::Container map, reader.open_map(Tags::Refuse));
    if (map.count != 1) return refuse("a message map that is not of exactly one entry");
    CBOR_ASSIGN(cbor::Key name, reader.read_key(KeyKinds::TextOrBytes, Tags::Skip, cbor::kMaxKeyBytes));
    const KindReader<Msg>* kind = find_kind(kinds, name.bytes);
    if (!kind) return refuse("an unknown kind");
    if (!kind->read_body) return kind->bare();
    In in{reader, message};
    return kind->read_body(in);
  }

  return refuse("a message that is neither a name nor a map of one entry");
}

}  // namespace quorvel::sync_proto::decode_detail
