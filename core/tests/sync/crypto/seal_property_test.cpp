// Random messages of every variant, sealed under their domain and a random
// context, open to the same message, and the receiver's trial delivers them
// under that domain. The seed is printed on failure; set
// QUORVEL_PROPERTY_SEED to replay one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/remote_ops.h"
#include "sync/engine/msg_domain.h"
#include "sync/transport/deck/receive.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/boot/boot_seal.h"
#include "text/unicode.h"

namespace quorvel::sync::crypto {
namespace {

using engine::Msg;
using nlohmann::json;

// A replayed seed is read as decimal. strtoull turns text that is no number into 0, so a mistyped
// variable runs with seed 0 instead of failing.
uint64_t property_seed() {
  if (const char* text = std::getenv("QUORVEL_PROPERTY_SEED")) {
    return std::strtoull(text, nullptr, 10);
  }
  return std::random_device{}();
}

// Draws every value from one generator, so a seed fixes the messages only while the draws keep
// their order. Adding or moving a draw changes what an older seed produces.
class RandomMsgs {
 public:
  explicit RandomMsgs(uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1, both included: below(5) gives 0 to 4. n must be at least 1, since n -
  // 1 would wrap at 0 and open the full 64-bit range.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  // max_length counts characters, not bytes. About one in five lies outside ASCII and takes two to
  // four bytes in UTF-8. The result may be empty.
  std::string text(size_t max_length = 30) {
    std::string out;
    const size_t length = below(max_length + 1);
    for (size_t i = 0; i < length; ++i) {
      if (below(5) == 0) {
        char32_t c = static_cast<char32_t>(0x80 + below(0x10FFFF - 0x80));
        // The range 0x80 to 0x10FFFE includes the surrogates, which have no valid UTF-8 form, so
        // they are swapped for an ordinary character.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0x4E2D;
        text::append_utf8(out, c);
      } else {
        // Printable ASCII, 0x20 to 0x7E.
        out += static_cast<char>(0x20 + below(0x5F));
      }
    }
    return out;
  }

  // Has the length and alphabet of a ULID, without I, L, O and U. The first symbol is not held to
  // 0 to 7, so the text need not fit in 128 bits.
  std::string id() {
    static constexpr std::string_view kSymbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string out(26, '0');
    for (char& c : out) c = kSymbols[below(32)];
    return out;
  }

  std::vector<uint8_t> bytes(size_t max_length) {
    std::vector<uint8_t> out(below(max_length + 1));
    for (auto& b : out) b = static_cast<uint8_t>(rng_());
    return out;
  }

  // Mixes small values, values from -999 to 0, the minimum of the type and full-range values,
  // because a plain 64-bit draw would hardly ever give a small number or the minimum.
  int64_t any_int() {
    switch (below(4)) {
      case 0: return static_cast<int64_t>(below(24));
      case 1: return -static_cast<int64_t>(below(1000));
      case 2: return std::numeric_limits<int64_t>::min();
      default: return static_cast<int64_t>(rng_());
    }
  }

  // Nested objects and arrays are drawn only while depth is below 2, so recursion ends at the
  // third level. A key drawn twice overwrites its member, so the object may hold fewer members
  // than drawn.
  json payload(int depth = 0) {
    json object = json::object();
    const size_t members = below(4);
    for (size_t i = 0; i < members; ++i) {
      switch (below(depth < 2 ? 5 : 3)) {
        case 0: object[text(8)] = text(); break;
        case 1: object[text(8)] = any_int(); break;
        case 2: object[text(8)] = coin(); break;
        case 3: object[text(8)] = payload(depth + 1); break;
        default: object[text(8)] = json::array({text(), any_int(), nullptr}); break;
      }
    }
    return object;
  }

  // Origin sequence numbers run from 1 in list order, and each timestamp carries the origin that
  // the caller also puts in the message.
  std::vector<replay::RemoteOp> ops(const std::string& origin) {
    std::vector<replay::RemoteOp> out;
    const size_t count = below(4);
    for (size_t i = 0; i < count; ++i) {
      out.push_back(testing::remote_op(text(10), id(), text(10), payload(),
                                       testing::hlc_text(below(1ull << 40), 0, origin),
                                       static_cast<int64_t>(i + 1), id()));
    }
    return out;
  }

  lan::LanAd lan_ad() {
    lan::LanAd ad{bytes(40), rng_(), std::nullopt};
    if (coin()) {
      lan::LanListen listen{static_cast<uint16_t>(below(65536)), {}};
      for (size_t i = below(3); i > 0; --i) listen.addrs.push_back(text(15));
      ad.listen = listen;
    }
    return ad;
  }

  // Any index from 7 up gives a BlobChunk, so an alternative added to Msg::Body needs its own case
  // here or the rounds won't cover it.
  Msg msg(size_t variant) {
    switch (variant) {
      case 0: {
        const std::string origin = id();
        return Msg{Msg::Ops{origin, ops(origin)}};
      }
      case 1: {
        Msg::Hello hello;
        for (size_t i = below(5); i > 0; --i) hello.watermarks[id()] = any_int();
        if (coin()) hello.lan = lan_ad();
        // The list may be present and still empty when below(3) gives 0. That must not come back
        // as an absent list.
        if (coin()) {
          hello.caps.emplace();
          for (size_t i = below(3); i > 0; --i) hello.caps->push_back(text(20));
        }
        return Msg{hello};
      }
      case 2: return Msg{Msg::Want{id(), any_int()}};
      case 3: return Msg{Msg::BlobWant{id()}};
      case 4: return Msg{Msg::BlobHave{text()}};
      case 5: return Msg{Msg::BlobPull{id(), id()}};
      case 6: return Msg{Msg::BlobDeny{id(), text()}};
      default:
        // Half the chunks have up to 300 bytes and half up to 70000, so lengths on both sides of
        // 255 and 65535 turn up.
        return Msg{Msg::BlobChunk{id(), id(), static_cast<uint32_t>(rng_()), coin(),
                                  bytes(coin() ? 300 : 70000)}};
    }
  }

  boot::BootMsg boot_msg(size_t variant) {
    switch (variant) {
      case 0: return boot::BootMsg{boot::BootMsg::Req{}};
      case 1: return boot::BootMsg{boot::BootMsg::Offer{id(), any_int(), bytes(32)}};
      default:
        return boot::BootMsg{
            boot::BootMsg::Chunk{id(), static_cast<uint32_t>(rng_()), coin(), bytes(5000)}};
    }
  }

  std::array<uint8_t, 32> key() {
    std::array<uint8_t, 32> out;
    for (auto& b : out) b = static_cast<uint8_t>(rng_());
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

struct RandomCtx {
  std::string account, from, to;
};

// Half the contexts address all devices with "*", the others a single one.
RandomCtx random_ctx(RandomMsgs& random) {
  return RandomCtx{random.id(), random.id(), random.coin() ? "*" : random.id()};
}

TEST(SealProperty, RandomMessagesOfEveryVariantRoundTrip) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  RandomMsgs random(seed);
  for (int round = 0; round < 40; ++round) {
    for (size_t variant = 0; variant < std::variant_size_v<Msg::Body>; ++variant) {
      SCOPED_TRACE("round " + std::to_string(round) + ", variant " + std::to_string(variant));
      const auto key = random.key();
      const RandomCtx c = random_ctx(random);
      const Msg msg = random.msg(variant);
      // The domain must come from the message itself: a frame sealed under another one would open,
      // but the receiver would report a mismatch.
      const Domain domain = domain_of(msg);
      const FrameCtx ctx{c.account, c.from, c.to, domain};
      const std::vector<uint8_t> frame = seal_msg(key, ctx, msg);

      const auto opened = open_msg<Msg>(key, ctx, frame);
      ASSERT_TRUE(opened);
      ASSERT_EQ(*opened, msg);

      // The arrival names no domain, so the receiver has to find it by trying. The open_msg call
      // above was told it.
      const Received received = receive_frame(key, Arrival{c.account, c.from, c.to}, frame);
      const auto* delivered = std::get_if<ReceivedMsg>(&received);
      ASSERT_NE(delivered, nullptr) << received.index();
      EXPECT_EQ(delivered->domain, domain);
      EXPECT_EQ(delivered->msg, msg);
    }
  }
}

TEST(SealProperty, RandomBootMessagesRoundTripUnderSnapshot) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  RandomMsgs random(seed);
  for (int round = 0; round < 40; ++round) {
    for (size_t variant = 0; variant < std::variant_size_v<boot::BootMsg::Body>; ++variant) {
      SCOPED_TRACE("round " + std::to_string(round) + ", variant " + std::to_string(variant));
      const auto key = random.key();
      const RandomCtx c = random_ctx(random);
      const boot::BootMsg msg = random.boot_msg(variant);
      // Boot messages have one fixed domain here, and the receiver hands them over as ReceivedBoot
      // instead of ReceivedMsg.
      const FrameCtx ctx{c.account, c.from, c.to, Domain::Snapshot};
      const std::vector<uint8_t> frame = seal_msg(key, ctx, msg);

      const auto opened = open_msg<boot::BootMsg>(key, ctx, frame);
      ASSERT_TRUE(opened);
      ASSERT_EQ(*opened, msg);

      const Received received = receive_frame(key, Arrival{c.account, c.from, c.to}, frame);
      const auto* delivered = std::get_if<ReceivedBoot>(&received);
      ASSERT_NE(delivered, nullptr) << received.index();
      EXPECT_EQ(delivered->msg, msg);
    }
  }
}

}  // namespace
}  // namespace quorvel::sync::crypto
