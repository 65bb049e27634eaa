// Pairings of random codes and slots: the same code always pairs; another
// secret or another slot never yields matching keys and always stops at the
// opener's BadCode before a grant exists; random SPAKE2 messages never
// finish with a matching key. The seed is printed on failure; set
// QUORVEL_PROPERTY_SEED to replay one (the SPAKE2 scalars stay random).
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdlib>
#include <random>

#include "sync/pair/pair_code.h"
#include "sync/pair/pair_machines.h"

namespace quorvel::sync::pair {
namespace {

using namespace testing;

uint64_t pair_property_seed() {
  if (const char* text = std::getenv("QUORVEL_PROPERTY_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

struct RandomCodes {
  std::mt19937_64 rng;
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
  std::string secret() {
    static constexpr std::string_view kSymbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string out(kSecretSymbols, '0');
    for (char& c : out) c = kSymbols[below(32)];
    return out;
  }
  std::string changed_once(std::string secret) {
    const size_t at = below(secret.size());
    secret[at] = secret[at] == 'Z' ? '0' : (secret[at] == '9' ? 'A' : 'Z');
    return secret;
  }
};

// Runs a whole pairing, each machine fed with the other's Sends; returns
// every output word in order, and whether a Grant was ever sent.
struct PairRun {
  std::vector<std::string> words;
  bool grant_sent = false;
  std::optional<PairError> opener_error;
};

void note(PairRun& run, const Steps& steps) {
  if (!steps) return;
  for (const PairOutput& output : *steps) {
    run.words.push_back(word_of(output));
    if (run.words.back() == "Send(Grant)") run.grant_sent = true;
  }
}

PairRun pair_up(uint64_t opener_slot, const std::string& opener_secret, uint64_t joiner_slot,
            const std::string& joiner_secret) {
  PairRun run;
  Opener opener(opener_slot, opener_secret, test_grant());
  Joiner joiner(joiner_slot, joiner_secret, test_enroll());
  const Steps joined = opener.on_joined();
  note(run, joined);
  const Steps answer = joiner.on_msg(sent(joined, 0));
  note(run, answer);
  if (!answer) return run;
  for (size_t i = 0; i < 2; ++i) {
    const Steps step = opener.on_msg(sent(answer, i));
    note(run, step);
    if (!step) {
      run.opener_error = step.error();
      return run;
    }
  }
  return run;
}

TEST(PairProperty, OnlyTheSameCodeAndSlotPair) {
  const uint64_t seed = pair_property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  RandomCodes random{std::mt19937_64(seed)};
  for (int round = 0; round < 25; ++round) {
    const uint64_t slot = random.below(kSlotLimit);
    const std::string secret = random.secret();
    SCOPED_TRACE(pair_code(slot, secret));

    {  // the same code: the whole exchange, to Granted
      Opener opener(slot, secret, test_grant());
      Joiner joiner(slot, secret, test_enroll());
      const Steps answer = joiner.on_msg(sent(opener.on_joined(), 0));
      ASSERT_TRUE(opener.on_msg(sent(answer, 0)));
      const Steps granted = opener.on_msg(sent(answer, 1));
      ASSERT_EQ(words_of(granted), "Send(Confirm) Send(Grant)");
      ASSERT_TRUE(joiner.on_msg(sent(granted, 0)));
      ASSERT_EQ(words_of(joiner.on_msg(sent(granted, 1))), "GrantPending");
      ASSERT_EQ(words_of(opener.on_msg(sent(joiner.approve(), 0))), "Register");
      ASSERT_EQ(words_of(joiner.on_msg(sent(opener.on_registered(), 0))), "Granted");
    }

    const uint64_t other_slot = (slot + 1 + random.below(kSlotLimit - 1)) % kSlotLimit;
    std::string other_secret = random.secret();
    if (other_secret == secret) other_secret = random.changed_once(secret);
    const struct {
      const char* name;
      uint64_t joiner_slot;
      std::string joiner_secret;
    } wrong[] = {
        {"a random secret", slot, other_secret},
        {"one symbol changed", slot, random.changed_once(secret)},
        {"another slot", other_slot, secret},
    };
    for (const auto& w : wrong) {
      SCOPED_TRACE(w.name);
      const PairRun run = pair_up(slot, secret, w.joiner_slot, w.joiner_secret);
      ASSERT_TRUE(run.opener_error);
      EXPECT_EQ(*run.opener_error, PairError::bad_code());
      EXPECT_FALSE(run.grant_sent);
    }
  }
}

TEST(PairProperty, RandomSpake2MessagesNeverFinishWithAMatchingKey) {
  const uint64_t seed = pair_property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  RandomCodes random{std::mt19937_64(seed)};
  int finished = 0;
  for (int round = 0; round < 200; ++round) {
    const uint64_t slot = random.below(kSlotLimit);
    const std::string secret = random.secret();
    Bytes msg(33);
    for (uint8_t& b : msg) b = static_cast<uint8_t>(random.below(256));
    msg[0] = random.below(4) == 0 ? msg[0] : 'B';
    // Half of the elements are points of the group, so some get past the
    // checks and the MAC is what must refuse them.
    if (round % 2 == 0) crypto_core_ed25519_random(msg.data() + 1);
    Opener opener(slot, secret, test_grant());
    Joiner honest(slot, secret, test_enroll());
    const Steps answer = honest.on_msg(sent(opener.on_joined(), 0));
    const Steps step = opener.on_msg(wire(PairWire::Pake{msg}));
    if (!step) {
      EXPECT_EQ(step.error(), PairError::key_exchange());
      continue;
    }
    ++finished;
    // The honest joiner's proof is not for this exchange.
    const Steps confirm = opener.on_msg(sent(answer, 1));
    ASSERT_FALSE(confirm);
    EXPECT_EQ(confirm.error(), PairError::bad_code());
  }
  EXPECT_GT(finished, 0);
}

}  // namespace
}  // namespace quorvel::sync::pair
