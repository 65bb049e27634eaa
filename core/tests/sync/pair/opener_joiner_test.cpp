// The opener and the joiner: a whole pairing between the two, and every
// step each refuses, against a real peer or a hand-held one.
#include <gtest/gtest.h>

#include <functional>

#include "base/bug.h"
#include "sync/pair/pair_machines.h"

namespace quorvel::sync::pair {
namespace {

using namespace testing;
using namespace quorvel::testing::cbor_bytes;

// Feeds the opening and the joining machine one step at a time and compares each result as a
// string. A step returns outputs or an error; sent takes the bytes out of a Send output, and those
// bytes go to on_msg of the other side. In the refusal tests the other side is a HandSide, which
// holds the same keys but can seal or send anything. OpenerCase and JoinerCase bring a pairing
// past the key exchange, and table rows start from a new one because a refused step closes the
// machine. Only bytes that cannot be decoded leave the state alone.
constexpr uint64_t kSlot = 42;
constexpr std::string_view kSecret = "7K3MQ9XA";

// Must fail in the decoder, before the machine looks at its state. A message that decodes but
// comes at the wrong moment closes the machine instead, so the two kinds of bad input are not
// interchangeable in these tests.
const Bytes kNotAMessage = {0xFF, 0x00};

TEST(Pairing, TheTwoMachinesRunTheWholeExchange) {
  Opener opener(kSlot, kSecret, test_grant());
  // Kept in a variable because test_enroll makes a new device key on each call, and the Register
  // output is compared with this very key below.
  const DeviceEnroll enroll = test_enroll();
  Joiner joiner(kSlot, kSecret, enroll);

  const Steps joined = opener.on_joined();
  EXPECT_EQ(words_of(joined), "Send(Pake)");
  const Steps answer = joiner.on_msg(sent(joined, 0));
  EXPECT_EQ(words_of(answer), "Send(Pake) Send(Confirm)");
  // The opener answers the Pake with nothing: its own Confirm waits until the joiner's has been
  // checked, and then leaves together with the Grant.
  EXPECT_EQ(words_of(opener.on_msg(sent(answer, 0))), "");
  // The joiner's Confirm checks out only under the same joiner key, the
  // opener's under the same opener key, and the grant opens only under the
  // same session key: the two agree on all three.
  const Steps granted = opener.on_msg(sent(answer, 1));
  EXPECT_EQ(words_of(granted), "Send(Confirm) Send(Grant)");
  EXPECT_EQ(words_of(joiner.on_msg(sent(granted, 0))), "");
  const Steps pending = joiner.on_msg(sent(granted, 1));
  // An ASSERT, not an EXPECT, because the next line reads the first output and would go out of
  // bounds if the step had failed or was empty.
  ASSERT_EQ(words_of(pending), "GrantPending");
  EXPECT_EQ(std::get<PairOutput::GrantPending>((*pending)[0].body).account_id, kAccount);
  EXPECT_EQ(joiner.state(), JoinerState::GrantPending);
  const Steps enrolled = joiner.approve();
  EXPECT_EQ(words_of(enrolled), "Send(Enroll)");
  const Steps registered = opener.on_msg(sent(enrolled, 0));
  ASSERT_EQ(words_of(registered), "Register");
  const auto& reg = std::get<PairOutput::Register>((*registered)[0].body);
  EXPECT_EQ(reg.device_id, enroll.device_id);
  EXPECT_EQ(bytes_of(reg.pubkey), enroll.pubkey);
  EXPECT_EQ(opener.state(), OpenerState::AwaitRegistered);
  // Done leaves only after the registration is reported back through on_registered, so the joiner
  // cannot reach Granted on the strength of its Enroll alone.
  const Steps done = opener.on_registered();
  EXPECT_EQ(words_of(done), "Send(Done) Finished");
  EXPECT_EQ(opener.state(), OpenerState::Closed);
  // Done has no payload. The grant returned here is the one the joiner opened before approval and
  // has held since.
  const Steps final = joiner.on_msg(sent(done, 0));
  ASSERT_EQ(words_of(final), "Granted");
  EXPECT_EQ(std::get<PairOutput::Granted>((*final)[0].body).grant, test_grant());
  EXPECT_EQ(joiner.state(), JoinerState::Closed);
}

// Wrong lengths in a side's own material, here a 31-byte account key and a 33-byte public key,
// throw Bug from the constructor. The same faults arriving from the peer are ordinary errors, as
// the ChecksThe...InOrder tests show.
TEST(Pairing, PreconditionsAreBugs) {
  AccountGrant short_key = test_grant();
  short_key.k_acc.pop_back();
  EXPECT_THROW(Opener(kSlot, kSecret, short_key), Bug);
  DeviceEnroll long_key = test_enroll();
  long_key.pubkey.push_back(0);
  EXPECT_THROW(Joiner(kSlot, kSecret, long_key), Bug);
}

TEST(Pairing, TheDiagnosticFormNeverShowsTheAccountKey) {
  AccountGrant grant = test_grant();
  // One repeated byte makes a leak easy to find: it would print as c3 or C3 in hex and 195 in
  // decimal. Neither the account id nor the server URL contains any of these, so a match can only
  // come from the key.
  grant.k_acc = Bytes(32, 0xC3);
  const PairOutput granted{PairOutput::Granted{grant}};
  const PairOutput pending{PairOutput::GrantPending{grant.account_id}};
  for (const PairOutput& output : {granted, pending}) {
    const std::string form = debug_form(output);
    EXPECT_NE(form.find(kAccount), std::string::npos) << form;
    EXPECT_EQ(form.find("c3"), std::string::npos) << form;
    EXPECT_EQ(form.find("C3"), std::string::npos) << form;
    EXPECT_EQ(form.find("195"), std::string::npos) << form;
  }
}

// An opener that has sent its Pake, and the hand-held joiner that finished
// SPAKE2 with it.
struct OpenerCase {
  Opener opener{kSlot, kSecret, test_grant()};
  // The secret given here is replaced by the one in the constructor's initializer list, which lets
  // a test hold a joiner with another code.
  HandSide joiner{Spake2Role::B, kSlot, kSecret};

  // on_joined has to run first, since it yields the Pake that the joiner finishes with. With a
  // different secret finish still succeeds and only the resulting keys differ, so this expectation
  // holds for a wrong code too.
  explicit OpenerCase(std::string_view joiner_secret = kSecret) : joiner(Spake2Role::B, kSlot, joiner_secret) {
    EXPECT_TRUE(joiner.finish(sent(opener.on_joined(), 0)));
  }
  // Sends the joiner's Pake and Confirm: the opener then awaits the Enroll.
  Steps to_enroll() {
    // The Pake goes first because the opener needs it to derive the key that the Confirm is
    // checked with.
    EXPECT_EQ(words_of(opener.on_msg(joiner.pake())), "");
    return opener.on_msg(joiner.confirm_as_joiner());
  }
  // The plaintext is not checked, so a test can send a record that decrypts correctly and is
  // refused only for what it contains.
  Bytes enroll_of(const Bytes& plain) const { return wire(PairWire::Enroll{joiner.sealed(kSlot, "enroll", plain)}); }
};

TEST(Opener, RefusesOutOfOrderSteps) {
  {
    Opener opener(kSlot, kSecret, test_grant());
    EXPECT_EQ(words_of(opener.on_joined()), "Send(Pake)");
    EXPECT_EQ(words_of(opener.on_joined()), "error: 配对协议乱序:此刻不该有人入槽");
    EXPECT_EQ(opener.state(), OpenerState::Closed);
    HandSide joiner(Spake2Role::B, kSlot, kSecret);
    // A valid first Pake gets the ordinary out-of-order error, since the second on_joined has
    // already closed the opener for good.
    EXPECT_EQ(words_of(opener.on_msg(joiner.pake())), "error: 配对协议乱序:opener 收到与当前步骤不符的消息");
  }
  {
    Opener opener(kSlot, kSecret, test_grant());
    EXPECT_EQ(words_of(opener.on_registered()), "error: 配对协议乱序:此刻不该有注册回执");
    EXPECT_EQ(opener.state(), OpenerState::Closed);
  }
  // Messages the state does not allow, each in a fresh opener at the
  // joiner's Confirm.
  HandSide any(Spake2Role::B, kSlot, kSecret);
  // The sealed bodies are 60 bytes, above the 40-byte minimum, yet they are junk. The expected
  // error is the one for order, not for decryption, which shows that the state is checked before a
  // body is opened.
  const struct {
    const char* name;
    Bytes message;
  } wrong[] = {
      {"a Grant", wire(PairWire::Grant{Bytes(60, 1)})},
      {"a Done", wire(PairWire::Done{})},
      {"an Enroll", wire(PairWire::Enroll{Bytes(60, 1)})},
      {"a second Pake", any.pake()},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.name);
    OpenerCase t;
    EXPECT_EQ(words_of(t.opener.on_msg(t.joiner.pake())), "");
    EXPECT_EQ(words_of(t.opener.on_msg(c.message)), "error: 配对协议乱序:opener 收到与当前步骤不符的消息");
    EXPECT_EQ(t.opener.state(), OpenerState::Closed);
  }
  {
    OpenerCase t;  // on_registered before the enrolment was accepted
    EXPECT_EQ(words_of(t.to_enroll()), "Send(Confirm) Send(Grant)");
    EXPECT_EQ(words_of(t.opener.on_registered()), "error: 配对协议乱序:此刻不该有注册回执");
  }
}

// The secret is the SPAKE2 password, so a wrong one gives each side a different shared key without
// any error. The joiner's MAC is the first evidence of it. The opener returns an error in place of
// outputs, so neither its Confirm nor the Grant goes out.
TEST(Opener, AWrongCodeStopsAtTheJoinersConfirmBeforeAnyGrant) {
  OpenerCase t("7K3MQ9XB");  // one symbol changed
  EXPECT_EQ(words_of(t.opener.on_msg(t.joiner.pake())), "");  // SPAKE2 cannot tell
  EXPECT_EQ(words_of(t.opener.on_msg(t.joiner.confirm_as_joiner())),
            "error: 配对码校验不过(对端输入的配对码不对?)");
  EXPECT_EQ(t.opener.state(), OpenerState::Closed);
}

TEST(Opener, AConfirmOfTheWrongLengthIsBadCode) {
  for (size_t length : {31u, 33u, 0u}) {
    SCOPED_TRACE(length);
    OpenerCase t;
    EXPECT_EQ(words_of(t.opener.on_msg(t.joiner.pake())), "");
    // Starts from the right MAC so that only the length is at fault: 31 bytes is a true prefix, 33
    // is the whole MAC with a zero after it, and 0 is empty. A comparison over the common length
    // alone would accept all three.
    Bytes mac = bytes_of(confirm_mac(t.joiner.keys->joiner_confirm.bytes));
    mac.resize(length, 0);
    const Steps step = t.opener.on_msg(wire(PairWire::Confirm{mac}));
    // error() may be read only on a failed result, so the test has to stop here if the step
    // succeeded.
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), PairError::bad_code());
  }
}

TEST(Opener, AMalformedPakeIsKeyExchange) {
  OpenerCase t;
  // The envelope is a proper Pake and decodes; only the key exchange can refuse its content.
  // Unlike undecodable bytes, this closes the opener.
  const Steps step = t.opener.on_msg(wire(PairWire::Pake{Bytes(33, 0x42)}));
  EXPECT_EQ(words_of(step), "error: 配对密钥交换失败");
  EXPECT_EQ(t.opener.state(), OpenerState::Closed);
}

// Sends the bad bytes in each state from AwaitPake to Closed and then goes on with the right
// message. That the exchange still ends in Finished shows that nothing beyond the visible state
// was disturbed either.
TEST(Opener, AnUndecodableMessageLeavesEveryStateAsItWas) {
  OpenerCase t;
  EXPECT_EQ(words_of(t.opener.on_msg(kNotAMessage)), "error: 配对消息无法解码(两端版本不一致?)");
  EXPECT_EQ(t.opener.state(), OpenerState::AwaitPake);
  EXPECT_EQ(words_of(t.opener.on_msg(t.joiner.pake())), "");
  EXPECT_EQ(words_of(t.opener.on_msg(kNotAMessage)), "error: 配对消息无法解码(两端版本不一致?)");
  EXPECT_EQ(t.opener.state(), OpenerState::AwaitConfirm);
  EXPECT_EQ(words_of(t.opener.on_msg(t.joiner.confirm_as_joiner())), "Send(Confirm) Send(Grant)");
  EXPECT_FALSE(t.opener.on_msg(kNotAMessage));
  EXPECT_EQ(t.opener.state(), OpenerState::AwaitEnroll);
  EXPECT_EQ(words_of(t.opener.on_msg(t.enroll_of(write_device_enroll(test_enroll())))), "Register");
  EXPECT_FALSE(t.opener.on_msg(kNotAMessage));
  EXPECT_EQ(t.opener.state(), OpenerState::AwaitRegistered);
  EXPECT_EQ(words_of(t.opener.on_registered()), "Send(Done) Finished");
  EXPECT_FALSE(t.opener.on_msg(kNotAMessage));
  EXPECT_EQ(t.opener.state(), OpenerState::Closed);
}

TEST(Opener, ChecksTheEnrolmentInOrder) {
  Key32 off_curve{};
  // An Ed25519 public key holds the y coordinate in little-endian order, so this encodes y = 2,
  // which belongs to no point of the curve. The length is right, leaving the point check as the
  // only one that can refuse it.
  off_curve[0] = 2;
  const Bytes good_key = test_enroll().pubkey;
  const std::string id(kDevice);
  std::string lower = id;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The message is built by a function because it must be sealed under the session key of the
  // pairing it is sent in. Each run of SPAKE2 gives a new key, so bytes prepared in advance would
  // fail to decrypt in every row.
  struct Case {
    const char* name;
    std::function<Bytes(const OpenerCase&)> enroll;
    const char* error;
  };
  // Rows follow the order of the checks: decryption, decoding, device id, key length, curve point.
  // Each one passes the checks before its own, and the row with two faults fixes the id ahead of
  // the key. The lambdas capture the locals above by reference, so those must outlive the table.
  const Case cases[] = {
      {"sealed shorter than 40 bytes", [](const OpenerCase&) { return wire(PairWire::Enroll{Bytes(39, 0)}); },
       "配对材料解密失败"},
      {"sealed in the grant direction",
       [](const OpenerCase& t) {
         return wire(PairWire::Enroll{t.joiner.sealed(kSlot, "grant", write_device_enroll(test_enroll()))});
       },
       "配对材料解密失败"},
      {"sealed for another slot",
       [](const OpenerCase& t) {
         return wire(PairWire::Enroll{t.joiner.sealed(kSlot + 1, "enroll", write_device_enroll(test_enroll()))});
       },
       "配对材料解密失败"},
      {"not a DeviceEnroll", [](const OpenerCase& t) { return t.enroll_of(ctext("hello")); },
       "配对消息无法解码(两端版本不一致?)"},
      {"a lower-case device_id", [&](const OpenerCase& t) { return t.enroll_of(write_device_enroll({lower, good_key})); },
       "配对材料不合法:device_id 不是合法 ULID"},
      {"a 25-character device_id",
       [&](const OpenerCase& t) { return t.enroll_of(write_device_enroll({id.substr(1), good_key})); },
       "配对材料不合法:device_id 不是合法 ULID"},
      {"a bad id and a bad key: the id first",
       [&](const OpenerCase& t) { return t.enroll_of(write_device_enroll({id.substr(1), Bytes(3, 1)})); },
       "配对材料不合法:device_id 不是合法 ULID"},
      {"a 31-byte key",
       [&](const OpenerCase& t) { return t.enroll_of(write_device_enroll({id, Bytes(good_key.begin(), good_key.end() - 1)})); },
       "配对材料不合法:公钥长度不是 32B"},
      {"a key off the curve",
       [&](const OpenerCase& t) { return t.enroll_of(write_device_enroll({id, bytes_of(off_curve)})); },
       "配对材料不合法:公钥不是合法 Ed25519 曲线点"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenerCase t;
    // The grant has already left when the enrolment is examined, so a refusal here means no
    // Register, not that the grant was withheld.
    EXPECT_EQ(words_of(t.to_enroll()), "Send(Confirm) Send(Grant)");
    EXPECT_EQ(words_of(t.opener.on_msg(c.enroll(t))), std::string("error: ") + c.error);
    EXPECT_EQ(t.opener.state(), OpenerState::Closed);
  }
}

// A joiner that has answered the opener's Pake, and the hand-held opener
// it answered.
struct JoinerCase {
  HandSide opener{Spake2Role::A, kSlot, kSecret};
  Joiner joiner{kSlot, kSecret, test_enroll()};

  // The joiner has no counterpart to on_joined: the opener's Pake is its first event. With both
  // shares in hand it can answer with its Pake and its Confirm at once, and output 0 is the one
  // the hand-held opener needs to finish.
  JoinerCase() {
    const Steps answer = joiner.on_msg(opener.pake());
    EXPECT_EQ(words_of(answer), "Send(Pake) Send(Confirm)");
    EXPECT_TRUE(opener.finish(sent(answer, 0)));
  }
  Bytes grant_of(const Bytes& plain) const { return wire(PairWire::Grant{opener.sealed(kSlot, "grant", plain)}); }
  // Confirms, then sends the grant.
  Steps to_pending(const AccountGrant& grant = test_grant()) {
    // The Confirm must come first, as a Grant that arrives ahead of it is out of order and closes
    // the joiner.
    EXPECT_EQ(words_of(joiner.on_msg(opener.confirm_as_opener())), "");
    return joiner.on_msg(grant_of(write_account_grant(grant)));
  }
};

TEST(Joiner, RefusesOutOfOrderSteps) {
  {
    HandSide opener(Spake2Role::A, kSlot, kSecret);
    Joiner joiner(kSlot, kSecret, test_enroll());
    (void)opener;
    EXPECT_EQ(words_of(joiner.on_msg(wire(PairWire::Confirm{Bytes(32, 1)}))),
              "error: 配对协议乱序:joiner 收到与当前步骤不符的消息");
    EXPECT_EQ(joiner.state(), JoinerState::Closed);
  }
  {
    Joiner joiner(kSlot, kSecret, test_enroll());
    EXPECT_EQ(words_of(joiner.approve()), "error: 配对协议乱序:approve 只在 GrantPending 停点合法");
    EXPECT_EQ(joiner.state(), JoinerState::Closed);
  }
  // Every row meets a joiner in AwaitConfirm, where only a Confirm is accepted. The early Grant
  // matters most: the joiner must not open one before the opener has proved that it knows the
  // code.
  const struct {
    const char* name;
    Bytes message;
  } wrong[] = {
      {"an Enroll", wire(PairWire::Enroll{Bytes(60, 1)})},
      {"a Done before the enrolment", wire(PairWire::Done{})},
      {"a second Pake", HandSide(Spake2Role::A, kSlot, kSecret).pake()},
      {"a Grant before the Confirm", wire(PairWire::Grant{Bytes(60, 1)})},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.name);
    JoinerCase t;
    EXPECT_EQ(words_of(t.joiner.on_msg(c.message)), "error: 配对协议乱序:joiner 收到与当前步骤不符的消息");
    EXPECT_EQ(t.joiner.state(), JoinerState::Closed);
  }
}

// Only approve leads on from GrantPending. A Done sent early must not stand in for the approval,
// and after it the grant is gone, so a later approve fails as well.
TEST(Joiner, AnyMessageAtGrantPendingDropsTheGrant) {
  JoinerCase t;
  EXPECT_EQ(words_of(t.to_pending()), "GrantPending");
  EXPECT_EQ(words_of(t.joiner.on_msg(wire(PairWire::Done{}))), "error: 配对协议乱序:joiner 收到与当前步骤不符的消息");
  EXPECT_EQ(t.joiner.state(), JoinerState::Closed);
  EXPECT_FALSE(t.joiner.approve());
}

TEST(Joiner, ApprovingTwiceClosesAndNoGrantFollows) {
  JoinerCase t;
  EXPECT_EQ(words_of(t.to_pending()), "GrantPending");
  EXPECT_EQ(words_of(t.joiner.approve()), "Send(Enroll)");
  // The first approve moved the joiner on to AwaitDone, so the second is out of order there and
  // closes it.
  EXPECT_EQ(words_of(t.joiner.approve()), "error: 配对协议乱序:approve 只在 GrantPending 停点合法");
  EXPECT_EQ(t.joiner.state(), JoinerState::Closed);
  // This same Done would have produced Granted after a single approve.
  EXPECT_EQ(words_of(t.joiner.on_msg(wire(PairWire::Done{}))), "error: 配对协议乱序:joiner 收到与当前步骤不符的消息");
}

TEST(Joiner, AWrongOpenerMacIsBadCode) {
  JoinerCase t;
  Bytes mac = bytes_of(confirm_mac(t.opener.keys->opener_confirm.bytes));
  // Flips the lowest bit of the last of the 32 bytes, which a comparison that stopped early would
  // miss.
  mac[31] ^= 1;
  EXPECT_EQ(words_of(t.joiner.on_msg(wire(PairWire::Confirm{mac}))), "error: 配对码校验不过(对端输入的配对码不对?)");
  EXPECT_EQ(t.joiner.state(), JoinerState::Closed);
}

TEST(Joiner, AnUndecodableMessageLeavesTheStateAsItWas) {
  JoinerCase t;
  EXPECT_FALSE(t.joiner.on_msg(kNotAMessage));
  EXPECT_EQ(t.joiner.state(), JoinerState::AwaitConfirm);
  EXPECT_EQ(words_of(t.to_pending()), "GrantPending");
  // In this state a decodable message would close the joiner and drop the grant; undecodable bytes
  // must leave it ready for approve.
  EXPECT_FALSE(t.joiner.on_msg(kNotAMessage));
  EXPECT_EQ(t.joiner.state(), JoinerState::GrantPending);
  EXPECT_EQ(words_of(t.joiner.approve()), "Send(Enroll)");
  EXPECT_FALSE(t.joiner.on_msg(kNotAMessage));
  EXPECT_EQ(t.joiner.state(), JoinerState::AwaitDone);
  EXPECT_EQ(words_of(t.joiner.on_msg(wire(PairWire::Done{}))), "Granted");
}

TEST(Joiner, ChecksTheGrantInOrder) {
  AccountGrant short_key = test_grant();
  short_key.k_acc.pop_back();
  AccountGrant no_url = test_grant();
  no_url.server_url.clear();
  // Carries two faults, the empty URL copied from no_url and a bad account id, so the error
  // returned tells which check runs first.
  AccountGrant both = no_url;
  both.account_id = "not-a-ulid";
  // As for the opener, the bytes are made inside the running pairing, because they have to be
  // sealed under its session key.
  struct Case {
    const char* name;
    std::function<Bytes(const JoinerCase&)> grant;
    const char* error;
  };
  const Case cases[] = {
      {"sealed shorter than 40 bytes", [](const JoinerCase&) { return wire(PairWire::Grant{Bytes(39, 0)}); },
       "配对材料解密失败"},
      {"sealed in the enrolment direction",
       [](const JoinerCase& t) { return wire(PairWire::Grant{t.opener.sealed(kSlot, "enroll", write_account_grant(test_grant()))}); },
       "配对材料解密失败"},
      {"not an AccountGrant", [](const JoinerCase& t) { return t.grant_of(array(0)); },
       "配对消息无法解码(两端版本不一致?)"},
      {"a 31-byte k_acc", [&](const JoinerCase& t) { return t.grant_of(write_account_grant(short_key)); },
       "配对材料不合法:K_acc 长度不是 32B"},
      {"an empty server_url", [&](const JoinerCase& t) { return t.grant_of(write_account_grant(no_url)); },
       "配对材料不合法:server_url 为空"},
      {"an invalid account_id and an empty server_url: the account first",
       [&](const JoinerCase& t) { return t.grant_of(write_account_grant(both)); },
       "配对材料不合法:account_id 不是合法 ULID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinerCase t;
    EXPECT_EQ(words_of(t.joiner.on_msg(t.opener.confirm_as_opener())), "");
    EXPECT_EQ(words_of(t.joiner.on_msg(c.grant(t))), std::string("error: ") + c.error);
    EXPECT_EQ(t.joiner.state(), JoinerState::Closed);
  }
}

TEST(Joiner, TheAccountKeyComesOnlyWithGranted) {
  JoinerCase t;
  // Goes all the way to Granted and looks at both outputs, so that the key is seen to be absent
  // from the first and present in the second.
  const Steps pending = t.to_pending();
  ASSERT_EQ(words_of(pending), "GrantPending");
  // GrantPending carries the account id alone.
  EXPECT_EQ((*pending)[0], (PairOutput{PairOutput::GrantPending{std::string(kAccount)}}));
  EXPECT_EQ(words_of(t.joiner.approve()), "Send(Enroll)");
  const Steps final = t.joiner.on_msg(wire(PairWire::Done{}));
  ASSERT_EQ(words_of(final), "Granted");
  EXPECT_EQ(std::get<PairOutput::Granted>((*final)[0].body).grant.k_acc, test_grant().k_acc);
}

}  // namespace
}  // namespace quorvel::sync::pair
