// Mailboxes under strain: a recipient cut off with its mail unread gets it
// all on its next session, and one full mailbox does not stop the
// account's mail to "*".
#include <ostream>
#include <string>
#include <vector>

#include "scenario_fixture.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::Lane;
using sync_proto::ServerMsg;

// A 1 KiB blob that says its number.
std::vector<uint8_t> numbered(uint64_t n) {
  std::vector<uint8_t> blob(1024, 0x3C);
  blob[0] = static_cast<uint8_t>(n >> 8);
  blob[1] = static_cast<uint8_t>(n);
  return blob;
}

uint64_t number_of(const std::vector<uint8_t>& blob) {
  return blob.size() < 2 ? 0 : (uint64_t{blob[0]} << 8) | blob[1];
}

struct CutCase {
  const char* name;
  bool tls;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class MailCutOff : public RelayScenario, public ::testing::WithParamInterface<CutCase> {};

// The relay writes b's mail into its socket as it is stored; b reads none
// of it and is cut off with a reset, so whatever b's kernel had taken is
// gone. Every acknowledged message must come again, in order, once each.
TEST_P(MailCutOff, UnreadMailGoesOutAgainOnTheNextSession) {
  TempDir certs;
  std::optional<std::string> ca;
  if (GetParam().tls) {
    TestCertificate cert = make_test_certificate(certs.path());
    ca = cert.cert_pem;
    start(nlohmann::json::object(), cert);
  } else {
    start();
  }
  Online a1 = create_account(url(), ca);
  TestDevice b1 = add_device(url(), a1, ca);
  Online b_on = sign_in(url(), b1, ca);
  expect_peer(*a1, b1.device, true);

  constexpr uint64_t kMails = 3'000;
  for (uint64_t n = 1; n <= kMails; ++n) a1->send(ClientMsg{ClientMsg::Send{n, b1.device, Lane::Mail, numbered(n)}});
  for (uint64_t n = 1; n <= kMails; ++n) {
    auto ack = a1->expect<ServerMsg::Ack>();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->n, n);
  }
  b_on->cut();
  expect_peer(*a1, b1.device, false);

  Online b_again = sign_in(url(), b1, ca);
  for (uint64_t n = 1; n <= kMails; ++n) {
    auto got = b_again->expect<ServerMsg::Deliver>();
    ASSERT_TRUE(got) << "after " << n - 1 << " of " << kMails;
    ASSERT_EQ(number_of(got->blob), n);
  }
  b_again->expect_silence();
}

std::string cut_case_name(const ::testing::TestParamInfo<CutCase>& cut) { return cut.param.name; }

INSTANTIATE_TEST_SUITE_P(Transports, MailCutOff,
                         ::testing::Values(CutCase{"Plain", false}, CutCase{"Tls", true}), cut_case_name);

class StarMail : public RelayScenario {};

TEST_F(StarMail, AFullMailboxMissesItWhileTheOthersGetIt) {
  start({{"mailbox_quota_bytes", 2500}});
  two_online();
  TestDevice c = add_device(url(), a);
  expect_pushed_roster(*b);
  // c is offline and its mailbox fills up.
  a->send(send_msg(1, c.device, Lane::Mail, 1250, 1));
  expect_ack(*a, 1);
  a->send(send_msg(2, c.device, Lane::Mail, 1250, 2));
  expect_ack(*a, 2);
  a->send(send_msg(3, c.device, Lane::Mail, 1, 3));
  expect_nack(*a, 3, "busy");  // mail for c alone still waits for room

  a->send(send_msg(4, "*", Lane::Mail, 100, 4));
  expect_ack(*a, 4);
  expect_deliver(*b, a.device.device, "*", std::vector<uint8_t>(100, 4));
  b->send(send_msg(1, "*", Lane::Mail, 200, 5));
  expect_ack(*b, 1);
  expect_deliver(*a, b_device.device, "*", std::vector<uint8_t>(200, 5));

  // c gets what fitted, and catches up on the rest by Hello.
  Online c_on = sign_in(url(), c);
  expect_deliver(*c_on, a.device.device, c.device, std::vector<uint8_t>(1250, 1));
  expect_deliver(*c_on, a.device.device, c.device, std::vector<uint8_t>(1250, 2));
  c_on->expect_silence();
}

}  // namespace
}  // namespace quorvel::relay::testing
