// SPAKE2 against the vectors that tools/pair_vectors.py computes
// independently (the file it writes, which CTest also has it check), and
// the refusals of a peer message.
#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sync/pair/pair_bytes.h"
#include "sync/pair/pair_constants.h"
#include "sync/pair/session_crypto.h"
#include "sync/pair/spake2.h"

namespace quorvel::sync::pair {
namespace {

using namespace testing;

// The text must decode to at most 32 bytes, since the copy runs to the end of them; a shorter
// value would leave zeros at the end of the key.
Key32 vector_key(const std::string& text) {
  const Bytes bytes = unhex(text);
  Key32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

using VectorCase = std::map<std::string, std::string>;

// Reads lines of key, space and value into one map for each case. A line whose key is case opens a
// new map and is stored in it too, which gives the trace its name. Pairs before the first case are
// dropped, and a repeated key keeps its last value. A file that cannot be opened yields no cases,
// which the count in the test turns into a failure.
std::vector<VectorCase> read_spake2_vectors() {
  std::ifstream file(QUORVEL_PAIR_VECTORS);
  std::vector<VectorCase> cases;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    // Without a space, find gives npos and npos + 1 wraps to 0, so key and value both become the
    // whole line.
    const std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "case") cases.emplace_back();
    if (!cases.empty()) cases.back()[key] = value;
  }
  return cases;
}

// Fixing both scalars makes the exchange repeatable, so its steps can be compared with the file in
// order: password scalar, messages, shared key, session keys, MACs. The first mismatch shows where
// the computation diverged.
TEST(Spake2, ReproducesTheIndependentVectors) {
  const std::vector<VectorCase> cases = read_spake2_vectors();
  ASSERT_EQ(cases.size(), 2u) << QUORVEL_PAIR_VECTORS;
  for (const VectorCase& v : cases) {
    SCOPED_TRACE(v.at("case"));
    const uint64_t slot = std::stoull(v.at("slot"));
    const Bytes password = bytes_of(v.at("secret"));
    const Identities ids = identities(slot);
    EXPECT_EQ(bytes_of(spake2_m()), unhex(v.at("M")));
    EXPECT_EQ(bytes_of(spake2_n()), unhex(v.at("N")));

    Spake2 a = spake2_start_with_scalar_for_test(Spake2Role::A, password, ids.opener, ids.joiner,
                                                 vector_key(v.at("x")));
    Spake2 b = spake2_start_with_scalar_for_test(Spake2Role::B, password, ids.opener, ids.joiner,
                                                 vector_key(v.at("y")));
    EXPECT_EQ(bytes_of(a.w), unhex(v.at("w")));
    // Taken before the states are moved into spake2_finish; each side then finishes with the
    // other's message.
    const auto msg_a = a.message(), msg_b = b.message();
    EXPECT_EQ(bytes_of(msg_a), unhex(v.at("msg_a")));
    EXPECT_EQ(bytes_of(msg_b), unhex(v.at("msg_b")));

    const auto shared_a = spake2_finish(std::move(a), msg_b);
    const auto shared_b = spake2_finish(std::move(b), msg_a);
    ASSERT_TRUE(shared_a && shared_b);
    EXPECT_EQ(bytes_of(shared_a->bytes), unhex(v.at("shared")));
    EXPECT_EQ(bytes_of(shared_b->bytes), unhex(v.at("shared")));

    const SessionKeys keys = session_keys(shared_a->bytes);
    EXPECT_EQ(bytes_of(keys.opener_confirm.bytes), unhex(v.at("opener_confirm")));
    EXPECT_EQ(bytes_of(keys.joiner_confirm.bytes), unhex(v.at("joiner_confirm")));
    EXPECT_EQ(bytes_of(keys.session.bytes), unhex(v.at("session")));
    EXPECT_EQ(bytes_of(confirm_mac(keys.opener_confirm.bytes)), unhex(v.at("opener_mac")));
    EXPECT_EQ(bytes_of(confirm_mac(keys.joiner_confirm.bytes)), unhex(v.at("joiner_mac")));
  }
}

TEST(Spake2, StateIsWipedWhenFinished) {
  const Identities ids = identities(5);
  Spake2 a = spake2_start(Spake2Role::A, bytes_of(std::string_view("ABCDEFGH")), ids.opener, ids.joiner);
  // The move must zero its source so that the secrets are not left in two places, which is why a
  // is read afterwards. The last check shows that the scalar had been set, so the zeros come from
  // the move.
  Spake2 moved = std::move(a);
  EXPECT_EQ(a.scalar, Key32{});
  EXPECT_EQ(a.w, Key32{});
  EXPECT_NE(moved.scalar, Key32{});
}

// A message whose element is `element` with the given role byte.
Bytes spake2_message_with(uint8_t role, const Key32& element) {
  Bytes out{role};
  out.insert(out.end(), element.begin(), element.end());
  return out;
}

TEST(Spake2, RefusesMalformedPeerMessages) {
  const Identities ids = identities(42);
  const Bytes password = bytes_of(std::string_view("ABCDEFGH"));
  Spake2 b = spake2_start(Spake2Role::B, password, ids.opener, ids.joiner);
  const auto good = b.message();

  // This is y = 1 in little-endian bytes, which with x = 0 is the neutral element of the curve.
  Key32 identity{};
  identity[0] = 1;
  Key32 non_canonical{};  // y = p, the encoding of y = 0 plus p
  // In little-endian order p = 2^255 - 19 is ED, thirty bytes of FF, then 7F. The point of order 2
  // below has y = p - 1, so it starts with EC instead.
  non_canonical.fill(0xFF);
  non_canonical[0] = 0xED;
  non_canonical[31] = 0x7F;
  Key32 small_order{};  // the point of order 2, (0, -1)
  small_order.fill(0xFF);
  small_order[0] = 0xEC;
  small_order[31] = 0x7F;
  Key32 off_curve{};
  off_curve[0] = 2;  // y = 2 has no x on edwards25519
  // A point of the prime-order group plus the point of order 2: on the
  // curve, outside the group.
  Key32 mixed{};
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), spake2_m().data(), small_order.data()), 0);
  // The two return codes read in opposite ways: the addition gives 0 on success, the validity
  // check gives 0 for a point it refuses.
  ASSERT_EQ(crypto_core_ed25519_is_valid_point(off_curve.data()), 0);

  Key32 element{};
  std::copy(good.begin() + 1, good.end(), element.begin());
  struct Case {
    const char* name;
    Bytes msg;
  };
  const Case cases[] = {
      {"empty", {}},
      {"32 bytes", Bytes(good.begin(), good.end() - 1)},
      {"34 bytes", spake2_message_with('B', element) + Bytes{0}},
      {"the own role byte", spake2_message_with('A', element)},  // the opener's own role
      {"a lower-case role byte", spake2_message_with('b', element)},
      {"the identity", spake2_message_with('B', identity)},
      {"a non-canonical encoding", spake2_message_with('B', non_canonical)},
      {"a point of small order", spake2_message_with('B', small_order)},
      {"a point off the curve", spake2_message_with('B', off_curve)},
      {"a point outside the prime-order group", spake2_message_with('B', mixed)},
      // S = w*N makes S - w*N the identity, so K would be the identity.
      {"an element that makes K the identity", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spake2 a = spake2_start(Spake2Role::A, password, ids.opener, ids.joiner);
    Bytes msg = c.msg;
    // This message depends on the w of the state just started, so its table entry is empty and it
    // is built here. The noclamp call uses the scalar as it is; clamping would change it and the
    // result would no longer be w*N.
    if (std::string_view(c.name) == "an element that makes K the identity") {
      Key32 wn{};
      ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wn.data(), a.w.data(), spake2_n().data()), 0);
      msg = spake2_message_with('B', wn);
    }
    EXPECT_FALSE(spake2_finish(std::move(a), msg));
    EXPECT_EQ(a.scalar, Key32{});  // wiped even so
  }
  // The same set-up accepts the unaltered message, so the refusals above come from the messages
  // and not from the password or the identities.
  Spake2 a = spake2_start(Spake2Role::A, password, ids.opener, ids.joiner);
  EXPECT_TRUE(spake2_finish(std::move(a), good));
}

}  // namespace
}  // namespace quorvel::sync::pair
