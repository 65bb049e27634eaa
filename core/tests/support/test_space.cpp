#include "support/test_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "db/open.h"

namespace quorvel::testing {

namespace {

// Migrating a new file through every schema version is the slow part of a
// fresh space, so it is done once per test process and copied. The copy has
// no device id yet (the clock creates one on load), so every space still
// gets an identity of its own.
const std::filesystem::path& migrated_template() {
  static TempDir dir;
  static std::filesystem::path path = [] {
    std::filesystem::path file = dir.file("template.sqlite3");
    auto opened = db::open(file.string());
    if (!opened) throw std::runtime_error("db::open failed: " + opened.error().message);
    // Closing the only connection checkpoints the WAL into the main file.
    return file;
  }();
  return path;
}

}  // namespace

TestSpace::TestSpace() {
  path = dir_.file("space.sqlite3").string();
  std::filesystem::copy_file(migrated_template(), path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto opened = db::open(path);
  if (!opened) throw std::runtime_error("db::open failed: " + opened.error().message);
  conn = std::move(opened).value();
  auto loaded = clock::Clock::load(conn);
  if (!loaded) throw std::runtime_error("Clock::load failed: " + loaded.error().message);
  clock = std::move(loaded).value();
}

Snapshot snapshot(db::Connection& conn) {
  Snapshot out;
  auto tables = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  if (!tables) throw std::runtime_error(tables.error().message);
  std::vector<std::string> names;
  while (*tables->step()) names.push_back(tables->column_text(0));
  for (const auto& name : names) {
    auto rows = conn.prepare("SELECT * FROM \"" + name + "\"");
    if (!rows) throw std::runtime_error(rows.error().message);
    std::vector<std::string>& lines = out[name];
    while (*rows->step()) {
      std::string line;
      for (int c = 0; c < rows->column_count(); ++c) {
        if (c > 0) line += '|';
        line += rows->column_is_null(c) ? "NULL" : rows->column_text(c);
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
  }
  return out;
}

std::vector<OpRow> ops(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog ORDER BY hlc");
  if (!stmt) throw std::runtime_error(stmt.error().message);
  std::vector<OpRow> out;
  while (*stmt->step()) {
    out.push_back(OpRow{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                        stmt->column_text(3), stmt->column_text(4), stmt->column_text(5),
                        stmt->column_int64(6)});
  }
  return out;
}

std::vector<std::string> op_lines(db::Connection& conn) {
  std::vector<std::string> lines;
  for (const OpRow& op : ops(conn)) {
    lines.push_back(op.entity + " " + op.entity_id + " " + op.kind + " " + op.payload_text);
  }
  return lines;
}

void must_exec(db::Connection& conn, const std::string& sql) {
  Status s = conn.exec(sql);
  ASSERT_TRUE(s.ok()) << sql << "\n" << s.error().message;
}

}  // namespace quorvel::testing
