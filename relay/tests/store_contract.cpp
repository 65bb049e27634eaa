/*
 * Turns outcomes, rosters and device rows into text for failed assertions, and sets the scenes of
 * the contract tests. The fixture's helpers work on the one store it holds, so each call builds on
 * the state the earlier ones left. An account has to be created before devices are added or acted
 * on, because those helpers look up who asks in its current roster. They demand Ok, so a case
 * about a refusal calls the store directly.
 */
#include "store_contract.h"

#include <limits>

namespace quorvel::relay::store {

// GoogleTest finds these printers by the argument's namespace, which is why they sit beside the
// store's types. There is no default case, so a compiler can warn about an enumerator left out; a
// value that matches none is printed as its number.
void PrintTo(Outcome outcome, std::ostream* out) {
  switch (outcome) {
    case Outcome::Ok:
      *out << "Ok";
      return;
    case Outcome::AccountExists:
      *out << "AccountExists";
      return;
    case Outcome::DeviceIdTaken:
      *out << "DeviceIdTaken";
      return;
    case Outcome::SeatLimit:
      *out << "SeatLimit";
      return;
    case Outcome::NotAdmin:
      *out << "NotAdmin";
      return;
    case Outcome::OpenerGone:
      *out << "OpenerGone";
      return;
    case Outcome::NoSuchDevice:
      *out << "NoSuchDevice";
      return;
    case Outcome::LastAdmin:
      *out << "LastAdmin";
      return;
    case Outcome::MailboxFull:
      *out << "MailboxFull";
      return;
  }
  *out << "Outcome(" << static_cast<int>(outcome) << ")";
}

// Revision 2 with admin a1 and plain a2 prints as "revision 2 [a1 (admin), a2]".
void PrintTo(const Roster& roster, std::ostream* out) {
  *out << "revision " << roster.revision << " [";
  for (size_t i = 0; i < roster.devices.size(); ++i) {
    *out << (i ? ", " : "") << roster.devices[i].device
         << (roster.devices[i].admin ? " (admin)" : "");
  }
  *out << "]";
}

void PrintTo(const DeviceRow& row, std::ostream* out) {
  *out << row.device << " of " << row.account << ", " << row.pubkey.size() << " key bytes, "
       << (row.admin ? "admin" : "not admin") << ", registered " << row.registered_ms;
  if (row.revoked_ms) *out << ", revoked " << *row.revoked_ms;
}

}  // namespace quorvel::relay::store

namespace quorvel::relay::store_test {

namespace {
constexpr uint32_t kNoSeatLimit = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kNoQuota = std::numeric_limits<uint64_t>::max();
}  // namespace

// The key is the id's bytes plus one more, so different ids give different keys: "a1" gives three
// bytes. The same arguments give an equal row again, which lets tests rebuild the row they expect
// to read back.
DeviceRow device_row(const std::string& account, const std::string& device, int64_t registered_ms) {
  DeviceRow row;
  row.account = account;
  row.device = device;
  row.pubkey.assign(device.begin(), device.end());
  row.pubkey.push_back(0xA5);
  row.registered_ms = registered_ms;
  return row;
}

std::string first_admin(Store& store, const std::string& account) {
  for (const RosterEntry& entry : must(store.roster(account)).devices) {
    if (entry.admin) return entry.device;
  }
  return "";
}

std::string first_device(Store& store, const std::string& account) {
  const auto devices = must(store.roster(account)).devices;
  return devices.empty() ? "" : devices.front().device;
}

// A failed ASSERT_EQ leaves this helper only; the calling test goes on with the failure recorded.
void StoreContract::create(const std::string& account, const std::string& first) {
  ASSERT_EQ(must(store().create_account(device_row(account, first))), Outcome::Ok)
      << "creating " << account << " with " << first;
}

void StoreContract::add(const std::string& account, const std::string& device) {
  auto change = must(store().register_device(device_row(account, device),
                                             first_device(store(), account), kNoSeatLimit));
  ASSERT_EQ(change.outcome, Outcome::Ok) << "registering " << device << " into " << account;
}

// The asker is looked up anew on each call: with a roster of "a1 a2*" it is a2 who asks.
void StoreContract::act(const std::string& account, const std::string& target, DeviceAction action,
                        int64_t now_ms) {
  auto change =
      must(store().admin_device(account, first_admin(store(), account), target, action, now_ms));
  ASSERT_EQ(change.outcome, Outcome::Ok)
      << sync_proto::device_action_name(action) << " of " << target << " in " << account;
}

std::vector<RosterEntry> StoreContract::devices_of(const std::string& account) {
  return must(store().roster(account)).devices;
}

int64_t StoreContract::mail(const std::string& to_device, const std::string& from,
                            std::vector<uint8_t> blob, int64_t now_ms) {
  std::vector<std::string> recipients{to_device};
  auto put = must(store().put_mail(recipients, from, to_device, blob, now_ms, kNoQuota));
  // The ASSERT macros need a function returning void, so these are EXPECT and the empty list is
  // handled below. The 0 returned then is also what put_mail gives for a recipient that missed a
  // message.
  EXPECT_EQ(put.outcome, Outcome::Ok);
  EXPECT_EQ(put.ids.size(), 1u);
  return put.ids.empty() ? 0 : put.ids.front();
}

std::vector<store::MailRow> StoreContract::mailbox(const std::string& device) {
  return must(store().mail_after(device, 0, std::numeric_limits<size_t>::max(),
                                 std::numeric_limits<size_t>::max()));
}

void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }

}  // namespace quorvel::relay::store_test
