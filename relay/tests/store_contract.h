// The store contract: what every backend of relay::store::Store must do,
// written once as parametrised tests (store_contract_test.cpp) over a
// factory that opens a fresh, empty store. A backend joins with one
// INSTANTIATE_TEST_SUITE_P(Name, StoreContract, ValuesIn(its backends)) in a
// file of its own, as sqlite_store_test.cpp does for SQLite.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/must.h"

namespace quorvel::relay::store {

// Failures print readable values, not bytes.
void PrintTo(Outcome outcome, std::ostream* out);
void PrintTo(const Roster& roster, std::ostream* out);
void PrintTo(const DeviceRow& row, std::ostream* out);

}  // namespace quorvel::relay::store

namespace quorvel::relay::store_test {

using store::DeviceRow;
using store::Outcome;
using store::Store;
using sync_proto::DeviceAction;
using sync_proto::RosterEntry;

// A store a backend opened for one test.
struct OpenedStore {
  Store store;
  // Opens the same data again once `store` and its copies are gone; empty
  // for a backend whose data ends with the store (SQLite's ":memory:").
  std::function<Result<Store>()> reopen;
  // Whatever the data lives in (a temporary directory), kept for the test.
  std::shared_ptr<void> keep_alive;
};

struct Backend {
  std::string name;  // a test name part: letters and digits only
  std::function<OpenedStore()> open_fresh;
};
void PrintTo(const Backend& backend, std::ostream* out);

using testing::must;

// A device row with a key that tells devices apart.
DeviceRow device_row(const std::string& account, const std::string& device,
                     int64_t registered_ms = 1000);

// The first live admin and the first live device of the account's roster
// ("" when there is none): who asks, in the cases about the other rules.
std::string first_admin(Store& store, const std::string& account);
std::string first_device(Store& store, const std::string& account);

class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { opened_ = GetParam().open_fresh(); }

  Store& store() { return opened_.store; }
  OpenedStore& opened() { return opened_; }

  // Creates `account` with `first` as its first device; the test fails
  // unless that is Ok.
  void create(const std::string& account, const std::string& first);
  // Registers `device` into `account` under a seat limit that never binds.
  void add(const std::string& account, const std::string& device);
  // Runs an admin action that must be Ok.
  void act(const std::string& account, const std::string& target, DeviceAction action,
           int64_t now_ms = 5000);
  std::vector<RosterEntry> devices_of(const std::string& account);

  // Stores one message for one recipient under a quota that never binds;
  // returns its id.
  int64_t mail(const std::string& to_device, const std::string& from, std::vector<uint8_t> blob,
               int64_t now_ms = 1000);
  // Every waiting message of `device`, oldest first.
  std::vector<store::MailRow> mailbox(const std::string& device);

 private:
  OpenedStore opened_;
};

// Names the instantiation's tests after the backend.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info);

}  // namespace quorvel::relay::store_test
