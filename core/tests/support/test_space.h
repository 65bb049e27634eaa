// A fresh space database for tests: a file in a temporary directory opened
// through db::open (so it has the full schema and seed columns), with the
// space's clock loaded. Also the (rows, ops) snapshot that makes "a refusal
// changed nothing" a one-line assertion.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

class TestSpace {
 public:
  TestSpace();

  db::Connection conn;
  clock::Clock clock;
  std::string path;

 private:
  TempDir dir_;
};

// Every row of every table, as text, sorted per table. Two equal snapshots
// mean the database holds the same rows (op log and sync_meta included).
using Snapshot = std::map<std::string, std::vector<std::string>>;
Snapshot snapshot(db::Connection& conn);

// One op row as stored, payload parsed.
struct OpRow {
  std::string op_id;
  std::string hlc;
  std::string entity;
  std::string entity_id;
  std::string kind;
  std::string payload_text;
  int64_t origin_seq = 0;
  nlohmann::json payload() const { return nlohmann::json::parse(payload_text); }
};

// The ops in HLC order.
std::vector<OpRow> ops(db::Connection& conn);
// Ops as compact "entity entity_id kind payload" lines, for comparing with
// an expected list.
std::vector<std::string> op_lines(db::Connection& conn);

// The value of a step that must succeed. A failure throws, which gtest
// reports with the error's text as a failure of the running test.
template <class T>
T must(Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.error().message);
  return std::move(result).value();
}
inline void must_ok(const Status& status) {
  if (!status.ok()) throw std::runtime_error(status.error().message);
}

// Runs a statement that must succeed; fails the test otherwise.
void must_exec(db::Connection& conn, const std::string& sql);

}  // namespace quorvel::testing
