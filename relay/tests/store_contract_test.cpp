// The store contract (store_contract.h): every case runs on a fresh store
// of each backend instantiated for it.
#include "store_contract.h"

#include <algorithm>
#include <limits>

namespace quorvel::relay::store_test {
namespace {

using store::MailRow;
using store::Roster;
using store::RosterChange;

constexpr uint32_t kRoomy = 1000;  // a seat limit that never binds
constexpr uint64_t kContractNoQuota = std::numeric_limits<uint64_t>::max();
// Serves as a row limit and as a byte limit that never stops a read.
constexpr size_t kAll = std::numeric_limits<size_t>::max();

// One roster change of a script, and the roster of `account` after it,
// written as its devices in order with "*" after each admin ("a1* a2").
struct Step {
  std::string says;
  std::function<Result<RosterChange>(Store&)> run;
  Outcome outcome;
  // Whose roster is checked, which need not be the account the step asks to change: a refused
  // attempt by A on b1 is checked on B.
  std::string account;
  // Counted over the whole script, not per step; a refusal or a no-op repeats the number of the
  // step before.
  uint64_t revision;
  std::string devices;
};

// A roster without devices gives "", as the step on an account that does not exist expects.
std::string roster_text(const std::vector<RosterEntry>& devices) {
  std::string text;
  for (const RosterEntry& entry : devices) {
    text += (text.empty() ? "" : " ") + entry.device + (entry.admin ? "*" : "");
  }
  return text;
}

// Nothing runs until the step does. The opener is then the first live device of that moment, so a
// refusal comes from the id or the seat limit and not from who asks. The arguments are captured by
// value because they are gone once this function returns.
std::function<Result<RosterChange>(Store&)> registering(std::string account, std::string device,
                                                        uint32_t seat_limit = kRoomy) {
  return [=](Store& s) {
    return s.register_device(device_row(account, device), first_device(s, account), seat_limit);
  };
}

// The asker is likewise found when the step runs: after a1 loses its right in "a1 a2*", a2 asks.
// An account without an admin gives "" as the asker.
std::function<Result<RosterChange>(Store&)> acting(std::string account, std::string target,
                                                   DeviceAction action) {
  return [=](Store& s) {
    return s.admin_device(account, first_admin(s, account), target, action, 5000);
  };
}

// Steps share one store and build on each other, so adding, dropping or moving one shifts the
// revisions and rosters expected after it. After a failed check the script goes on, and one real
// fault can fail later steps too.
void run_script(Store& store, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.says);
    RosterChange change = must(step.run(store));
    EXPECT_EQ(change.outcome, step.outcome);
    // Read back through a call of its own, so the step is judged by what the store holds and not
    // just by what the change returned.
    Roster now = must(store.roster(step.account));
    EXPECT_EQ(now.revision, step.revision);
    EXPECT_EQ(roster_text(now.devices), step.devices);
    if (change.outcome == Outcome::Ok) {
      EXPECT_EQ(change.roster, now) << "an Ok change returns the roster after it";
    }
  }
}

std::vector<int64_t> ids_of(const std::vector<MailRow>& rows) {
  std::vector<int64_t> ids;
  for (const MailRow& row : rows) ids.push_back(row.id);
  return ids;
}

std::vector<size_t> sizes_of(const std::vector<MailRow>& rows) {
  std::vector<size_t> sizes;
  for (const MailRow& row : rows) sizes.push_back(row.blob.size());
  return sizes;
}

std::vector<uint8_t> bytes(size_t size, uint8_t fill = 0x5A) {
  return std::vector<uint8_t>(size, fill);
}

// --- accounts and device ids ------------------------------------------------

TEST_P(StoreContract, NewAccountStartsAtRevisionOneWithItsFirstDeviceAsAdmin) {
  DeviceRow first = device_row("A", "a1", 1234);
  first.admin = false;  // the first device is the account's admin, whatever the row says
  ASSERT_EQ(must(store().create_account(first)), Outcome::Ok);

  EXPECT_EQ(must(store().roster("A")), (Roster{1, {{"a1", true}}}));
  // The whole row is compared, so the key, the time 1234 and the absent removal time must come
  // back as given; admin alone differs.
  DeviceRow expected = first;
  expected.admin = true;
  EXPECT_EQ(must(store().find_device("a1")), expected);
  EXPECT_EQ(must(store().find_device("never")), std::nullopt);
  EXPECT_EQ(must(store().roster("nobody")), Roster{}) << "unknown: revision 0, no devices";
}

TEST_P(StoreContract, AccountCreationRefusesATakenAccountOrDeviceId) {
  create("A", "a1");
  add("A", "a2");
  // Leaves a2 as an id that is in no roster but still has a row, for the third case.
  act("A", "a2", DeviceAction::Remove);
  // Revision 3 with a1 alone: one for the creation, one for adding a2, one for removing it.
  const Roster a_before = must(store().roster("A"));

  struct Case {
    const char* says;
    const char* account;
    const char* device;
    Outcome expected;
  };
  const Case cases[] = {
      {"the account id is taken", "A", "new", Outcome::AccountExists},
      {"the first device's id is a live device of another account", "B", "a1",
       Outcome::DeviceIdTaken},
      {"the first device's id belongs to a revoked device", "B", "a2", Outcome::DeviceIdTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    EXPECT_EQ(must(store().create_account(device_row(c.account, c.device))), c.expected);
    // Nothing of the refused attempt is kept.
    EXPECT_EQ(must(store().roster("B")), Roster{});
    // Matters for the first case, where the account is refused but the device id is free: a
    // backend that wrote the device first would leave it behind here.
    EXPECT_EQ(must(store().find_device("new")), std::nullopt);
    EXPECT_EQ(must(store().roster("A")), a_before);
    // The AccountExists case is left out because its id "new" has no owner. With value_or, a
    // vanished row shows up as an empty account name instead of a read from an empty optional.
    if (c.expected == Outcome::DeviceIdTaken) {
      EXPECT_EQ(must(store().find_device(c.device)).value_or(DeviceRow{}).account, "A")
          << "the taken id stays with its owner";
    }
  }
  // Two refused attempts named B. Had either left an account behind, this would be AccountExists.
  EXPECT_EQ(must(store().create_account(device_row("B", "b1"))), Outcome::Ok);
}

TEST_P(StoreContract, RegistrationNeverReusesADeviceId) {
  create("A", "a1");
  add("A", "a2");
  add("A", "a3");
  // The row of a3 outlives its removal, so its id stays taken for A and for B alike.
  act("A", "a3", DeviceAction::Remove);
  create("B", "b1");

  struct Case {
    const char* says;
    const char* account;
    const char* device;
  };
  const Case cases[] = {
      {"a live device of the same account", "A", "a2"},
      {"the account's own first device", "A", "a1"},
      {"a revoked device of the same account", "A", "a3"},
      {"a live device of another account", "A", "b1"},
      {"a revoked device of another account", "B", "a3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const Roster before = must(store().roster(c.account));
    const auto owner_before = must(store().find_device(c.device));
    // Shows that the id really has an owner; without it, two absent rows would compare equal
    // below.
    ASSERT_TRUE(owner_before.has_value());

    // The opener is a live device and the seat limit is far off, so the taken id is the one rule
    // left to refuse this.
    RosterChange change = must(store().register_device(device_row(c.account, c.device),
                                                          first_device(store(), c.account), kRoomy));
    EXPECT_EQ(change.outcome, Outcome::DeviceIdTaken);
    EXPECT_EQ(must(store().roster(c.account)), before);
    EXPECT_EQ(must(store().find_device(c.device)), owner_before) << "the owner's row is kept";
  }
  // The same kind of call with an unused id goes through, so the refusals above came from the ids.
  EXPECT_EQ(must(store().register_device(device_row("A", "a4"), "a1", kRoomy)).outcome, Outcome::Ok);
}

TEST_P(StoreContract, RegisteredDeviceIsNeverAnAdmin) {
  create("A", "a1");
  DeviceRow second = device_row("A", "a2", 2222);
  // Asks for admin on purpose. The store has to drop the flag both in the roster and in the
  // device's row; otherwise any registration could make an admin.
  second.admin = true;
  ASSERT_EQ(must(store().register_device(second, "a1", kRoomy)).outcome, Outcome::Ok);
  EXPECT_EQ(devices_of("A"), (std::vector<RosterEntry>{{"a1", true}, {"a2", false}}));
  EXPECT_FALSE(must(store().find_device("a2")).value_or(DeviceRow{}).admin);
}

// --- revisions, seats and admins --------------------------------------------

TEST_P(StoreContract, RevisionRisesByOnePerChangeAndNotOnANoOpOrARefusal) {
  create("A", "a1");
  create("B", "b1");
  using enum DeviceAction;
  // A goes from 1 to 2 with a2, to 3 with its grant, to 4 when a1 is unmade, to 5 when a1 goes and
  // to 6 with a3. A grant or revocation that changes nothing is Ok, not a refusal, and still
  // returns the current roster. The seat refusal has two live devices against a limit of 2. From
  // revision 4 on it is a2 who asks, so its removal is its own request. The last step is a no-op,
  // there to read A's revision after B has changed.
  const std::vector<Step> steps = {
      {"registering a device", registering("A", "a2"), Outcome::Ok, "A", 2, "a1* a2"},
      {"granting admin", acting("A", "a2", GrantAdmin), Outcome::Ok, "A", 3, "a1* a2*"},
      {"granting admin to an admin changes nothing", acting("A", "a2", GrantAdmin), Outcome::Ok,
       "A", 3, "a1* a2*"},
      {"revoking admin", acting("A", "a1", RevokeAdmin), Outcome::Ok, "A", 4, "a1 a2*"},
      {"revoking admin of a device that is none changes nothing", acting("A", "a1", RevokeAdmin),
       Outcome::Ok, "A", 4, "a1 a2*"},
      {"a registration refused for a taken id", registering("A", "b1"), Outcome::DeviceIdTaken, "A",
       4, "a1 a2*"},
      {"a registration refused for the seat limit", registering("A", "a9", 2), Outcome::SeatLimit,
       "A", 4, "a1 a2*"},
      {"an action refused for an unknown device", acting("A", "never", Remove),
       Outcome::NoSuchDevice, "A", 4, "a1 a2*"},
      {"an action refused for the last admin", acting("A", "a2", Remove), Outcome::LastAdmin, "A",
       4, "a1 a2*"},
      {"removing a device", acting("A", "a1", Remove), Outcome::Ok, "A", 5, "a2*"},
      {"registering after a removal", registering("A", "a3"), Outcome::Ok, "A", 6, "a2* a3"},
      {"a change in another account counts there", registering("B", "b2"), Outcome::Ok, "B", 2,
       "b1* b2"},
      {"and leaves this account's revision", acting("A", "a2", GrantAdmin), Outcome::Ok, "A", 6,
       "a2* a3"},
  };
  run_script(store(), steps);
}

TEST_P(StoreContract, SeatLimitCountsLiveDevicesOfTheAccountOnly) {
  create("A", "a1");
  create("B", "b1");
  using enum DeviceAction;
  // The limit comes with each registration and is compared with the live devices: two under a
  // limit of 3 leave a seat, three do not. After a2 goes, two are live though A still has three
  // device rows, so counting rows would wrongly refuse a4. That id was refused twice before, and a
  // refusal must not use it up. B's second device fits a limit of 2 while A has three.
  const std::vector<Step> steps = {
      {"a second seat of three", registering("A", "a2", 3), Outcome::Ok, "A", 2, "a1* a2"},
      {"the third seat of three", registering("A", "a3", 3), Outcome::Ok, "A", 3, "a1* a2 a3"},
      {"a fourth device under a limit of three", registering("A", "a4", 3), Outcome::SeatLimit, "A",
       3, "a1* a2 a3"},
      {"a limit of zero", registering("A", "a4", 0), Outcome::SeatLimit, "A", 3, "a1* a2 a3"},
      {"a revoked device frees its seat", acting("A", "a2", Remove), Outcome::Ok, "A", 4, "a1* a3"},
      {"the freed seat is taken", registering("A", "a4", 3), Outcome::Ok, "A", 5, "a1* a3 a4"},
      {"and the account is full again", registering("A", "a5", 3), Outcome::SeatLimit, "A", 5,
       "a1* a3 a4"},
      {"another account's devices take none of its seats", registering("B", "b2", 2), Outcome::Ok,
       "B", 2, "b1* b2"},
  };
  run_script(store(), steps);
}

TEST_P(StoreContract, TheLastLiveAdminCannotBeRemovedOrUnmade) {
  create("A", "a1");
  add("A", "a2");
  add("A", "a3");
  create("B", "b1");
  using enum DeviceAction;
  // A starts at 3: its creation and two additions. a1 can be unmade at revision 5 because a3 is an
  // admin too, and a3 then gives the right back. When a3 is removed its row remains, so the count
  // of admins has to look at live devices; otherwise a1 could go and leave A with nobody to manage
  // it. For an unknown account both the asker and the target are missing, and NotAdmin is the
  // answer that wins.
  const std::vector<Step> steps = {
      {"removing the only admin", acting("A", "a1", Remove), Outcome::LastAdmin, "A", 3,
       "a1* a2 a3"},
      {"revoking the only admin", acting("A", "a1", RevokeAdmin), Outcome::LastAdmin, "A", 3,
       "a1* a2 a3"},
      {"a device that is no admin goes freely", acting("A", "a2", Remove), Outcome::Ok, "A", 4,
       "a1* a3"},
      {"a second admin", acting("A", "a3", GrantAdmin), Outcome::Ok, "A", 5, "a1* a3*"},
      {"revoking one of two admins", acting("A", "a1", RevokeAdmin), Outcome::Ok, "A", 6, "a1 a3*"},
      {"two admins again", acting("A", "a1", GrantAdmin), Outcome::Ok, "A", 7, "a1* a3*"},
      {"removing one of two admins", acting("A", "a3", Remove), Outcome::Ok, "A", 8, "a1*"},
      {"a removed admin counts for nothing: revoking", acting("A", "a1", RevokeAdmin),
       Outcome::LastAdmin, "A", 8, "a1*"},
      {"a removed admin counts for nothing: removing", acting("A", "a1", Remove),
       Outcome::LastAdmin, "A", 8, "a1*"},
      {"removing a revoked device", acting("A", "a2", Remove), Outcome::NoSuchDevice, "A", 8,
       "a1*"},
      {"granting admin to a revoked device", acting("A", "a2", GrantAdmin), Outcome::NoSuchDevice,
       "A", 8, "a1*"},
      {"revoking admin of a revoked admin", acting("A", "a3", RevokeAdmin), Outcome::NoSuchDevice,
       "A", 8, "a1*"},
      {"an id never registered", acting("A", "never", GrantAdmin), Outcome::NoSuchDevice, "A", 8,
       "a1*"},
      {"another account's device", acting("A", "b1", Remove), Outcome::NoSuchDevice, "B", 1, "b1*"},
      {"an account that does not exist has no admin to ask", acting("nobody", "a1", Remove),
       Outcome::NotAdmin, "nobody", 0, ""},
  };
  run_script(store(), steps);
}

// Who asks is checked where the change is written: a right taken away by a
// change committed before is gone, whatever the asker's node believed. A
// device that is no admin may still remove itself (it leaves the account).
TEST_P(StoreContract, OnlyALiveAdminOfTheAccountActsAndOnlyALiveDeviceRegisters) {
  create("A", "a1");
  add("A", "a2");
  add("A", "a3");
  add("A", "a4");
  act("A", "a2", DeviceAction::GrantAdmin);
  create("B", "b1");
  using enum DeviceAction;
  // Unlike acting, this names the asker outright, so a step can ask as a device that has no right
  // to. The account asked about is A throughout, also when the asker is b1.
  auto by = [](std::string asker, std::string target, DeviceAction action) {
    return [=](Store& s) { return s.admin_device("A", asker, target, action, 5000); };
  };
  // Names the opener in the same way; the device always goes into A, and the roomy limit leaves
  // the opener as the thing under test.
  auto opened_by = [](std::string opener, std::string device) {
    return [=](Store& s) { return s.register_device(device_row("A", device), opener, kRoomy); };
  };
  // A starts at 5: creation, three additions and one grant. The right is judged at the time of
  // each step, so a2 is refused at 6, has it back at 7 and is refused again at 8 once removed.
  // Opening a registration takes a live device and not an admin, hence a3 brings in n1. Removing
  // oneself is open to a device that is no admin, while a1, the one admin left, gets LastAdmin.
  // After a4 has left it is no longer live, so its second try is NotAdmin and not NoSuchDevice.
  const std::vector<Step> steps = {
      {"a device that is no admin", by("a3", "a4", Remove), Outcome::NotAdmin, "A", 5,
       "a1* a2* a3 a4"},
      {"an admin of another account", by("b1", "a4", Remove), Outcome::NotAdmin, "A", 5,
       "a1* a2* a3 a4"},
      {"an id never registered", by("never", "a4", GrantAdmin), Outcome::NotAdmin, "A", 5,
       "a1* a2* a3 a4"},
      {"an admin demotes a second one", by("a1", "a2", RevokeAdmin), Outcome::Ok, "A", 6,
       "a1* a2 a3 a4"},
      {"the demoted one's removal after it", by("a2", "a4", Remove), Outcome::NotAdmin, "A", 6,
       "a1* a2 a3 a4"},
      {"and its grant", by("a2", "a2", GrantAdmin), Outcome::NotAdmin, "A", 6, "a1* a2 a3 a4"},
      {"made admin again", by("a1", "a2", GrantAdmin), Outcome::Ok, "A", 7, "a1* a2* a3 a4"},
      {"removed while an admin", by("a1", "a2", Remove), Outcome::Ok, "A", 8, "a1* a3 a4"},
      {"a removed admin's request after it", by("a2", "a4", Remove), Outcome::NotAdmin, "A", 8,
       "a1* a3 a4"},
      {"a registration by a device that is no admin", opened_by("a3", "n1"), Outcome::Ok, "A", 9,
       "a1* a3 a4 n1"},
      {"a registration by a removed device", opened_by("a2", "n2"), Outcome::OpenerGone, "A", 9,
       "a1* a3 a4 n1"},
      {"a registration by another account's device", opened_by("b1", "n2"), Outcome::OpenerGone,
       "A", 9, "a1* a3 a4 n1"},
      {"a registration by an id never registered", opened_by("never", "n2"), Outcome::OpenerGone,
       "A", 9, "a1* a3 a4 n1"},
      {"an admin removes itself", by("a1", "a1", Remove), Outcome::LastAdmin, "A", 9,
       "a1* a3 a4 n1"},
      {"a device that is no admin leaves", by("a4", "a4", Remove), Outcome::Ok, "A", 10,
       "a1* a3 n1"},
      {"but grants itself nothing", by("a3", "a3", GrantAdmin), Outcome::NotAdmin, "A", 10,
       "a1* a3 n1"},
      {"a device that left leaves no second time", by("a4", "a4", Remove), Outcome::NotAdmin, "A",
       10, "a1* a3 n1"},
  };
  run_script(store(), steps);
  EXPECT_EQ(must(store().find_device("n2")), std::nullopt) << "no refused registration is kept";
}

TEST_P(StoreContract, RosterListsLiveDevicesInRegistrationOrder) {
  // Registered neither in the order of their ids nor of their clocks.
  ASSERT_EQ(must(store().create_account(device_row("A", "m", 5000))), Outcome::Ok);
  create("B", "b0");
  struct Registration {
    const char* account;
    const char* device;
    int64_t registered_ms;
  };
  // The clocks fall as the registrations go on: m 5000, z 4000, c 3000, q 2000. Sorting by clock
  // would give q c z m and sorting by id c m q z, so m z c q can come from the order of
  // registration alone. b1 is put in between to show that another account does not disturb it.
  const Registration registrations[] = {
      {"A", "z", 4000}, {"B", "b1", 9000}, {"A", "c", 3000}, {"A", "q", 2000}};
  for (const Registration& r : registrations) {
    ASSERT_EQ(
        must(store().register_device(device_row(r.account, r.device, r.registered_ms),
                                     first_device(store(), r.account), kRoomy))
            .outcome,
        Outcome::Ok);
  }
  EXPECT_EQ(devices_of("A"),
            (std::vector<RosterEntry>{{"m", true}, {"z", false}, {"c", false}, {"q", false}}));

  // The action's time becomes the row's removal time, checked below as 7777.
  act("A", "z", DeviceAction::Remove, 7777);
  // Being made admin must not move q forward in the list, and the time of the grant leaves no
  // trace in its row.
  act("A", "q", DeviceAction::GrantAdmin);
  EXPECT_EQ(devices_of("A"), (std::vector<RosterEntry>{{"m", true}, {"c", false}, {"q", true}}));
  EXPECT_EQ(devices_of("B"), (std::vector<RosterEntry>{{"b0", true}, {"b1", false}}));

  // A revoked device's row stays, with the time of its removal.
  DeviceRow removed = device_row("A", "z", 4000);
  removed.revoked_ms = 7777;
  EXPECT_EQ(must(store().find_device("z")), removed);
  DeviceRow granted = device_row("A", "q", 2000);
  granted.admin = true;
  EXPECT_EQ(must(store().find_device("q")), granted);
}

// --- mailboxes --------------------------------------------------------------

TEST_P(StoreContract, MailboxKeepsStoreOrderAcrossSendersWithIdsRisingOverAllMailboxes) {
  // Two mailboxes and two senders are interleaved, so a backend that counts ids per mailbox or
  // groups rows by sender fails the checks below.
  const int64_t r1 = mail("r", "s1", {1}, 100);
  const int64_t x1 = mail("x", "s1", {9}, 150);
  const int64_t r2 = mail("r", "s2", {2, 2}, 200);
  const int64_t r3 = mail("r", "s1", {}, 300);  // an empty blob is still a message
  std::vector<std::string> both{"r", "x"};
  const std::vector<uint8_t> shared{7, 7, 7};
  // One call with two recipients stores two rows, whose ids come back in the order of the
  // recipients. Each row keeps "*" as its destination and not the name of the mailbox it lies in.
  auto put = must(store().put_mail(both, "s2", "*", shared, 400, kContractNoQuota));
  ASSERT_EQ(put.outcome, Outcome::Ok);
  ASSERT_EQ(put.ids.size(), 2u);

  std::vector<int64_t> in_store_order{r1, x1, r2, r3, put.ids[0], put.ids[1]};
  // is_sorted alone accepts equal neighbours and adjacent_find looks for exactly those, so
  // together they demand a strict rise. Gaps between ids are allowed.
  EXPECT_TRUE(std::is_sorted(in_store_order.begin(), in_store_order.end()) &&
              std::adjacent_find(in_store_order.begin(), in_store_order.end()) ==
                  in_store_order.end())
      << "ids rise strictly in the order of storing";

  struct Expected {
    int64_t id;
    const char* from;
    const char* to;
    std::vector<uint8_t> blob;
    int64_t stored_ms;
  };
  const std::vector<Expected> want_r{{r1, "s1", "r", {1}, 100},
                                     {r2, "s2", "r", {2, 2}, 200},
                                     {r3, "s1", "r", {}, 300},
                                     {put.ids[0], "s2", "*", shared, 400}};
  const std::vector<MailRow> got_r = mailbox("r");
  // Has to be an ASSERT, because the loop below indexes got_r by the length of want_r.
  ASSERT_EQ(got_r.size(), want_r.size());
  for (size_t i = 0; i < want_r.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(got_r[i].id, want_r[i].id);
    EXPECT_EQ(got_r[i].from, want_r[i].from);
    EXPECT_EQ(got_r[i].to, want_r[i].to);
    EXPECT_EQ(got_r[i].blob, want_r[i].blob);
    EXPECT_EQ(got_r[i].stored_ms, want_r[i].stored_ms);
  }
  EXPECT_EQ(ids_of(mailbox("x")), (std::vector<int64_t>{x1, put.ids[1]}));
  // The given id is excluded: reading after r2 starts with r3. A reader can therefore pass the
  // last id it has seen and get no row twice.
  EXPECT_EQ(ids_of(must(store().mail_after("r", r2, kAll, kAll))),
            (std::vector<int64_t>{r3, put.ids[0]}));
  // A mailbox that never had mail reads as empty and not as an error.
  EXPECT_TRUE(mailbox("nobody").empty());
}

TEST_P(StoreContract, MailIdsNeverGoBackAfterDeletes) {
  mail("r", "s", {1});
  const int64_t newest = mail("r", "s", {2});
  // Deleting the newest row is the case that matters: with ids 1 and 2 and 2 deleted, a backend
  // that takes the highest stored id plus one would give out 2 again. A reader already past 2
  // would then never see the new message.
  must(store().delete_mail(std::vector<int64_t>{newest}));
  const int64_t after_delete = mail("r", "s", {3});
  EXPECT_GT(after_delete, newest);

  std::vector<int64_t> everything = ids_of(mailbox("r"));
  // With no row left, such a backend would start over from the beginning.
  must(store().delete_mail(everything));
  ASSERT_TRUE(mailbox("r").empty());
  EXPECT_GT(mail("r", "s", {4}), after_delete);
}

TEST_P(StoreContract, MailAfterStopsAtTheRowOrByteLimitButGivesAtLeastOneRow) {
  std::vector<int64_t> ids;
  for (size_t size : {10, 20, 30, 40}) {
    ids.push_back(mail("r", "s", bytes(size)));
    mail("x", "s", bytes(1));  // another mailbox, between every two
  }
  struct Case {
    const char* says;
    int64_t after_id;
    size_t max_rows;
    size_t max_bytes;
    std::vector<size_t> sizes;
  };
  // The sizes add up to 10, 30, 60 and 100. A limit of 30 therefore takes two rows, 29 takes one
  // and 60 takes three; after the second row, 70 takes 30 and 40. The first row is given whatever
  // the byte limit, even 0, because a reader could otherwise never get past a message larger than
  // its limit. The id ids[1] + 1 is no row of r: an x row was stored in between, so r's next id is
  // at least two higher.
  const Case cases[] = {
      {"everything fits", 0, kAll, kAll, {10, 20, 30, 40}},
      {"the row limit", 0, 2, kAll, {10, 20}},
      {"exactly at the byte limit", 0, kAll, 30, {10, 20}},
      {"one byte short of the second row", 0, kAll, 29, {10}},
      {"a first row larger than the limit goes alone", 0, kAll, 5, {10}},
      {"a byte limit of zero", 0, kAll, 0, {10}},
      {"bytes bind before rows", 0, 4, 60, {10, 20, 30}},
      {"rows bind before bytes", 0, 1, kAll, {10}},
      {"after a row", ids[1], kAll, 70, {30, 40}},
      {"after an id between rows", ids[1] + 1, kAll, kAll, {30, 40}},
      {"after the last row", ids[3], kAll, kAll, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    EXPECT_EQ(sizes_of(must(store().mail_after("r", c.after_id, c.max_rows, c.max_bytes))),
              c.sizes);
  }
}

TEST_P(StoreContract, DeleteMailForgetsTheGivenRowsAndPassesOverUnknownIds) {
  const int64_t r1 = mail("r", "s", {1});
  const int64_t r2 = mail("r", "s", {2});
  const int64_t x1 = mail("x", "s", {3});
  const int64_t r3 = mail("r", "s", {4});

  // One call reaches into two mailboxes. x1 stands after the unknown id to show that the unknown
  // one does not end the work early.
  must(store().delete_mail(std::vector<int64_t>{r2, x1 + 1000, x1}));
  EXPECT_EQ(ids_of(mailbox("r")), (std::vector<int64_t>{r1, r3}));
  EXPECT_TRUE(mailbox("x").empty());

  // An empty list is a success that deletes nothing, so a caller need not test for it.
  must(store().delete_mail(std::vector<int64_t>{}));
  must(store().delete_mail(std::vector<int64_t>{r2, r1, r1}));  // gone already, and twice
  EXPECT_EQ(ids_of(mailbox("r")), (std::vector<int64_t>{r3}));
}

TEST_P(StoreContract, QuotaAllowsExactlyFullRefusesOneByteOverAndIsAllOrNoneForANamedDevice) {
  constexpr uint64_t kQuota = 100;
  struct Put {
    const char* says;
    std::vector<std::string> recipients;
    size_t size;
    Outcome expected;
  };
  // Each list goes on from the mailboxes the one before left. The destination is the name "r" even
  // where the recipients differ, since any name other than "*" asks for all or none.
  auto run = [&](const std::vector<Put>& puts) {
    for (const Put& p : puts) {
      SCOPED_TRACE(p.says);
      auto put = must(store().put_mail(p.recipients, "s", "r", bytes(p.size), 1000, kQuota));
      EXPECT_EQ(put.outcome, p.expected);
      // A refused put gives back no ids at all, not even zeros.
      EXPECT_EQ(put.ids.size(), p.expected == Outcome::Ok ? p.recipients.size() : 0u);
    }
  };
  // In r, 60 + 41 is 101 and refused, 60 + 40 is 100 and fits, and after that a message of 0 bytes
  // still fits but 1 does not. The put to x and r fails on r, so x must stay empty; that is why
  // 100 bytes fit there next. For z both copies count together: 2 * 51 is 102 and refused, 2 * 50
  // is 100.
  run({
      {"60 bytes into an empty mailbox", {"r"}, 60, Outcome::Ok},
      {"41 more would pass the quota by one byte", {"r"}, 41, Outcome::MailboxFull},
      {"40 more fill it exactly", {"r"}, 40, Outcome::Ok},
      {"an empty message still fits a full mailbox", {"r"}, 0, Outcome::Ok},
      {"one byte into a full mailbox", {"r"}, 1, Outcome::MailboxFull},
      {"one full recipient refuses the others too", {"x", "r"}, 1, Outcome::MailboxFull},
      {"another mailbox has room of its own", {"x"}, 100, Outcome::Ok},
      {"a message larger than the quota", {"y"}, 101, Outcome::MailboxFull},
      // A recipient named twice gets two copies, each counted.
      {"two copies of 51 pass the quota", {"z", "z"}, 51, Outcome::MailboxFull},
      {"two copies of 50 fill it exactly", {"z", "z"}, 50, Outcome::Ok},
  });
  EXPECT_EQ(sizes_of(mailbox("r")), (std::vector<size_t>{60, 40, 0}));
  EXPECT_EQ(sizes_of(mailbox("x")), (std::vector<size_t>{100}));
  EXPECT_TRUE(mailbox("y").empty());
  EXPECT_EQ(sizes_of(mailbox("z")), (std::vector<size_t>{50, 50}));

  // The front is the oldest row, the one of 60 bytes, which leaves 40 in r. Then 61 makes 101 and
  // 60 makes 100 again.
  must(store().delete_mail(std::vector<int64_t>{mailbox("r").front().id}));
  run({
      {"61 bytes after deleting 60 is one too many", {"r"}, 61, Outcome::MailboxFull},
      {"deleting frees the room", {"r"}, 60, Outcome::Ok},
  });
  EXPECT_EQ(sizes_of(mailbox("r")), (std::vector<size_t>{40, 0, 60}));
}

TEST_P(StoreContract, MailToEveryDevicePassesOverFullMailboxesAndIsFullOnlyWhenNobodyTookIt) {
  constexpr uint64_t kQuota = 100;
  std::vector<std::string> r{"r"};
  // r is full from here on; x and y start empty.
  ASSERT_EQ(must(store().put_mail(r, "s", "r", bytes(100), 1000, kQuota)).outcome, Outcome::Ok);
  struct Put {
    const char* says;
    std::vector<std::string> recipients;
    size_t size;
    Outcome expected;
    std::vector<bool> taken;  // per recipient
  };
  // x and y take 10 each, then x has 20. 91 bytes would bring x to 111, so nobody takes them and
  // the outcome turns to MailboxFull. Next, 80 bring x to exactly 100 and y to 90, so the last
  // byte goes to y alone. A single recipient that has room is enough for Ok.
  const Put puts[] = {
      {"the full one misses it, the others get it", {"x", "r", "y"}, 10, Outcome::Ok, {true, false, true}},
      {"a full mailbox first", {"r", "x"}, 10, Outcome::Ok, {false, true}},
      {"a message that fits nobody", {"x", "r"}, 91, Outcome::MailboxFull, {}},
      {"only full mailboxes", {"r"}, 1, Outcome::MailboxFull, {}},
      {"an empty message fits a full mailbox", {"r", "x"}, 0, Outcome::Ok, {true, true}},
      {"x is filled exactly, y is not", {"x", "y"}, 80, Outcome::Ok, {true, true}},
      {"now x is full too", {"x", "y"}, 1, Outcome::Ok, {false, true}},
  };
  for (const Put& p : puts) {
    SCOPED_TRACE(p.says);
    // The destination "*" is what changes the rule from all or none to each mailbox for itself.
    auto put = must(store().put_mail(p.recipients, "s", "*", bytes(p.size, 0x2A), 2000, kQuota));
    EXPECT_EQ(put.outcome, p.expected);
    std::vector<bool> taken;
    // The list runs parallel to the recipients, with 0 in the place of one that missed the
    // message. When nobody took it the list is empty, hence the empty expectations above.
    for (int64_t id : put.ids) taken.push_back(id != 0);
    EXPECT_EQ(taken, p.taken);
  }
  EXPECT_EQ(sizes_of(mailbox("r")), (std::vector<size_t>{100, 0}));
  EXPECT_EQ(sizes_of(mailbox("x")), (std::vector<size_t>{10, 10, 0, 80}));
  EXPECT_EQ(sizes_of(mailbox("y")), (std::vector<size_t>{10, 80, 1}));
  // The ids given back are the rows stored.
  auto put = must(store().put_mail(std::vector<std::string>{"r", "z"}, "s", "*", bytes(5), 3000, kQuota));
  ASSERT_EQ(put.ids.size(), 2u);
  // r holds 100 bytes, so these 5 do not fit; the 0 keeps its place and z's id stays at index 1.
  EXPECT_EQ(put.ids[0], 0);
  EXPECT_EQ(ids_of(mailbox("z")), (std::vector<int64_t>{put.ids[1]}));
}

TEST_P(StoreContract, RemovingADeviceDeletesItsMailAndNothingElse) {
  create("A", "a1");
  add("A", "a2");
  add("A", "a3");
  mail("a2", "a1", bytes(40));
  mail("a3", "a1", bytes(30));
  mail("a2", "a3", bytes(20));
  // Sent by a2 and lying in a1's mailbox: it belongs to the recipient, so removing the sender must
  // not touch it.
  const int64_t to_a1 = mail("a1", "a2", bytes(10));
  // The other two actions go through the same call as a removal, so they are run first to show
  // that neither empties a mailbox.
  act("A", "a3", DeviceAction::GrantAdmin);
  act("A", "a3", DeviceAction::RevokeAdmin);
  EXPECT_EQ(sizes_of(mailbox("a2")), (std::vector<size_t>{40, 20})) << "only a removal deletes mail";

  act("A", "a2", DeviceAction::Remove);
  EXPECT_TRUE(mailbox("a2").empty());
  EXPECT_EQ(sizes_of(mailbox("a3")), (std::vector<size_t>{30}));
  EXPECT_EQ(ids_of(mailbox("a1")), (std::vector<int64_t>{to_a1})) << "its own mail to others stays";
  // Its room is given back with its mail: the byte count went down too.
  std::vector<std::string> a2{"a2"};
  // 50 bytes under a quota of 50 fit only if a2's count is back at 0; with the old 60 still
  // counted they would be refused. That a2 is removed does not matter here, as put_mail also takes
  // mailboxes of ids that were never registered.
  EXPECT_EQ(must(store().put_mail(a2, "a1", "a2", bytes(50), 4000, 50)).outcome, Outcome::Ok);

  // A refused removal deletes nothing.
  EXPECT_EQ(must(store().admin_device("A", "a1", "a1", DeviceAction::Remove, 5000)).outcome, Outcome::LastAdmin);
  EXPECT_EQ(ids_of(mailbox("a1")), (std::vector<int64_t>{to_a1}));
}

TEST_P(StoreContract, PurgeDropsMailStoredBeforeTheCutoffAndFreesItsRoom) {
  mail("r", "s", bytes(1), 100);
  mail("x", "s", bytes(1), 150);
  const int64_t r200 = mail("r", "s", bytes(1), 200);
  const int64_t x250 = mail("x", "s", bytes(1), 250);
  const int64_t r300 = mail("r", "s", bytes(1), 300);

  // The cutoff covers all mailboxes: the rows of 100 and 150 go, while the one stored at exactly
  // 200 stays.
  EXPECT_EQ(must(store().purge_mail_before(200)), 2u) << "strictly before the cutoff";
  EXPECT_EQ(ids_of(mailbox("r")), (std::vector<int64_t>{r200, r300}));
  EXPECT_EQ(ids_of(mailbox("x")), (std::vector<int64_t>{x250}));
  EXPECT_EQ(must(store().purge_mail_before(200)), 0u);
  // Takes the rows of 200, 250 and 300; the cutoff is 301 because 300 itself would spare the last.
  EXPECT_EQ(must(store().purge_mail_before(301)), 3u);
  EXPECT_TRUE(mailbox("r").empty());
  EXPECT_TRUE(mailbox("x").empty());

  std::vector<std::string> r{"r"};
  // Fills r to its quota of 50, which also shows that the three bytes purged from it are no longer
  // counted.
  ASSERT_EQ(must(store().put_mail(r, "s", "r", bytes(50), 400, 50)).outcome, Outcome::Ok);
  ASSERT_EQ(must(store().put_mail(r, "s", "r", bytes(1), 400, 50)).outcome, Outcome::MailboxFull);
  // Only the row stored at 400 is there to go, and the next put needs the whole 50 bytes back.
  EXPECT_EQ(must(store().purge_mail_before(401)), 1u);
  EXPECT_EQ(must(store().put_mail(r, "s", "r", bytes(50), 500, 50)).outcome, Outcome::Ok);
}

// --- durability -------------------------------------------------------------

TEST_P(StoreContract, EverythingIsKeptAcrossClosingAndReopening) {
  if (!opened().reopen) GTEST_SKIP() << GetParam().name << " keeps nothing once closed";
  create("A", "a1");
  add("A", "a2");
  add("A", "a3");
  act("A", "a2", DeviceAction::GrantAdmin);
  act("A", "a3", DeviceAction::Remove, 4242);
  create("B", "b1");
  mail("a1", "a2", {1, 2, 3}, 100);
  mail("a1", "b1", {4}, 200);
  const int64_t newest = mail("a1", "a2", {5}, 300);
  // The highest id given out is now in no row, so a backend has to have kept it elsewhere to go on
  // above it after reopening.
  must(store().delete_mail(std::vector<int64_t>{newest}));
  std::vector<std::string> a2{"a2"};
  // Fills a2 to its quota exactly, so that a single byte after reopening tells whether the count
  // was kept.
  ASSERT_EQ(must(store().put_mail(a2, "a1", "a2", bytes(50), 400, 50)).outcome, Outcome::Ok);

  const Roster roster_a = must(store().roster("A"));
  const Roster roster_b = must(store().roster("B"));
  // The row of a removed device, with 4242 as the time of its removal.
  const auto revoked = must(store().find_device("a3"));
  const std::vector<MailRow> waiting = mailbox("a1");

  // Has to come before the reopening. Written as one assignment, the reopening would run while the
  // old store still held its file, and a file backend that allows one store at a time would refuse
  // it.
  store() = Store{};  // the last copy of its functions: the store closes
  store() = must(opened().reopen());

  EXPECT_EQ(must(store().roster("A")), roster_a);
  EXPECT_EQ(must(store().roster("B")), roster_b);
  EXPECT_EQ(must(store().find_device("a3")), revoked);
  const std::vector<MailRow> reread = mailbox("a1");
  // Equal ids also mean equal lengths, which the loop below relies on when it indexes both lists.
  ASSERT_EQ(ids_of(reread), ids_of(waiting));
  for (size_t i = 0; i < reread.size(); ++i) {
    EXPECT_EQ(reread[i].from, waiting[i].from);
    EXPECT_EQ(reread[i].blob, waiting[i].blob);
    EXPECT_EQ(reread[i].stored_ms, waiting[i].stored_ms);
  }

  // What follows goes on from where it stopped.
  EXPECT_GT(mail("a1", "a2", {6}), newest) << "ids go on above the deleted newest";
  // a2 still holds 50 of 50 bytes; a count that began at 0 again would let this in.
  EXPECT_EQ(must(store().put_mail(a2, "a1", "a2", bytes(1), 500, 50)).outcome,
            Outcome::MailboxFull);
  // The revoked a3 has to stay taken after reopening, even for a new account.
  EXPECT_EQ(must(store().create_account(device_row("C", "a3"))), Outcome::DeviceIdTaken);
  // A was at revision 5 when closed, from its creation, two additions, a grant and a removal, so
  // this registration has to give 6.
  EXPECT_EQ(must(store().register_device(device_row("A", "a4"), "a1", kRoomy)).roster.revision,
            roster_a.revision + 1);
}

}  // namespace
}  // namespace quorvel::relay::store_test
