/*
 * Writes and reads the CBOR maps of LanAd and LanListen, the listener being nested as the last
 * value the advertisement's writer emits. Both directions take their key names from the same two
 * tables, which the field enums index. Each reader fills a default value from a callback that
 * wire::read_record calls with a field number, so the keys may come in another order than the
 * written one.
 */
#include "sync/lan/lan_ad.h"

#include <array>
#include <string_view>

#include "cbor/writer.h"
#include "sync/wire/record_reader.h"

namespace quorvel::sync::lan {
namespace {

using cbor::Decoded;

// The values index kAdFields and are also what the reader's callback switches on, so enum and
// table must keep the same order.
enum AdField : size_t { kPubkey, kAdSeq, kListen };
constexpr std::array<std::string_view, 3> kAdFields = {"pubkey", "ad_seq", "listen"};

enum ListenField : size_t { kPort, kAddrs };
constexpr std::array<std::string_view, 2> kListenFields = {"port", "addrs"};

}  // namespace

void write_lan_listen(const LanListen& listen, std::vector<uint8_t>& out) {
  cbor::write_map_head(out, kListenFields.size());
  cbor::write_text(out, kListenFields[kPort]);
  cbor::write_unsigned(out, listen.port);
  cbor::write_text(out, kListenFields[kAddrs]);
  cbor::write_array_head(out, listen.addrs.size());
  for (const auto& addr : listen.addrs) cbor::write_text(out, addr);
}

void write_lan_ad(const LanAd& ad, std::vector<uint8_t>& out) {
  cbor::write_map_head(out, kAdFields.size());
  cbor::write_text(out, kAdFields[kPubkey]);
  cbor::write_bytes(out, ad.pubkey);
  cbor::write_text(out, kAdFields[kAdSeq]);
  cbor::write_unsigned(out, ad.ad_seq);
  // The key stays even without a listener, so that the map always has three
  // entries.
  cbor::write_text(out, kAdFields[kListen]);
  if (ad.listen) {
    write_lan_listen(*ad.listen, out);
  } else {
    cbor::write_null(out);
  }
}

Decoded<LanListen> read_lan_listen(cbor::Reader& reader) {
  LanListen listen;
  // No field is named optional, so both keys must be there, and the else branch below can only
  // mean kAddrs.
  const wire::RecordShape shape{.fields = kListenFields};
  CBOR_TRY(wire::read_record(reader, shape, [&](size_t field) -> cbor::Checked {
    if (field == kPort) {
      CBOR_ASSIGN(listen.port, wire::read_uint16_field(reader));
    } else {
      CBOR_ASSIGN(listen.addrs, wire::read_text_list(reader));
    }
    return {};
  }));
  return listen;
}

Decoded<LanAd> read_lan_ad(cbor::Reader& reader) {
  LanAd ad;
  // kListen is 2, so the mask is 1u << 2 = 4: only "listen" may be missing, and ad.listen then
  // stays empty.
  const wire::RecordShape shape{.fields = kAdFields, .optional_fields = 1u << kListen};
  CBOR_TRY(wire::read_record(reader, shape, [&](size_t field) -> cbor::Checked {
    switch (field) {
      case kPubkey: {
        CBOR_ASSIGN(ad.pubkey, wire::read_byte_field(reader));
        return {};
      }
      case kAdSeq: {
        CBOR_ASSIGN(ad.ad_seq, wire::read_uint64_field(reader));
        return {};
      }
      default: {
        // Null is consumed here and leaves ad.listen empty, as a missing key does; undefined does
        // not count as absent, unlike in read_lan_peer_ad.
        CBOR_ASSIGN(bool present, wire::read_presence(reader, /*undefined_too=*/false));
        if (present) {
          CBOR_ASSIGN(ad.listen, read_lan_listen(reader));
        }
        return {};
      }
    }
  }));
  return ad;
}

Decoded<LanAd> decode_lan_ad(std::span<const uint8_t> bytes) {
  cbor::Reader reader(bytes);
  return read_lan_ad(reader);
}

}  // namespace quorvel::sync::lan
