/*
 * Walks the table of expected seed columns, loads the stored row of each by id and compares the
 * two field by field. Fields fixed at creation are checked for every seed; the rest only for
 * system seeds. A row that cannot be read is a refusal too, with the read error's message quoted
 * inside it.
 */
#include "move_item/seed_audit.h"

#include <fmt/format.h>

#include "board/seed_columns.h"

namespace quorvel::move_item {
namespace {

// One seed row as stored. system stays an integer so that an odd value such as 2 is seen as it is
// instead of collapsing to true.
struct StoredSeed {
  std::string title;
  std::string kind;
  int64_t system = 0;
  std::string position;
  std::string created_at;
  std::optional<std::string> tombstoned_at;
};

// Reads every field through the typed accessors, so a value of the wrong type fails the read
// before any comparison. Only tombstoned_at may be NULL.
Result<StoredSeed> read_seed(db::Connection& conn, std::string_view id) {
  QV_ASSIGN(db::Statement row,
            conn.query_row("SELECT title, kind, system, position, created_at, tombstoned_at "
                           "FROM board_column WHERE id = ?1",
                           id));
  StoredSeed seed;
  QV_ASSIGN(seed.title, row.text_at(0));
  QV_ASSIGN(seed.kind, row.text_at(1));
  QV_ASSIGN(std::optional<int64_t> system, row.optional_int_at(2));
  if (!system) return row.text_at(2).error();  // NULL: reported as the type it has
  seed.system = *system;
  QV_ASSIGN(seed.position, row.text_at(3));
  QV_ASSIGN(seed.created_at, row.text_at(4));
  QV_ASSIGN(seed.tombstoned_at, row.optional_text_at(5));
  return seed;
}

}  // namespace

Status audit_seed_columns(db::Connection& conn) {
  for (const board::SeedColumn& expected : board::SEED_COLUMNS) {
    Result<StoredSeed> read = read_seed(conn, expected.id);
    if (!read) {
      return fail(fmt::format("种子列「{}」读不到({})——库结构残缺,整体拒", expected.id,
                              read.error().message));
    }
    const StoredSeed& stored = *read;
    if (stored.kind != expected.kind) {
      return fail(fmt::format("种子列「{}」的 kind 是「{}」,应为「{}」(出生字段被改写)",
                              expected.id, stored.kind, expected.kind));
    }
    // The flag is compared as exactly 0 or 1: a stored 2 is refused for a system seed although it
    // would count as true.
    const int64_t expected_system = expected.system ? 1 : 0;
    if (stored.system != expected_system) {
      return fail(fmt::format("种子列「{}」的 system 是 {},应为 {}(出生字段被改写)", expected.id,
                              stored.system, expected_system));
    }
    // Compared as text, so the same moment written in another notation is refused as well.
    if (stored.created_at != expected.created_at) {
      return fail(fmt::format(
          "种子列「{}」的 created_at 是「{}」,应为「{}」(它是迁移里写死的 canonical 字面量,漂了 = "
          "两端会分叉)",
          expected.id, stored.created_at, expected.created_at));
    }
    // The checks above hold for every seed, those below only for system ones. A renamed, reordered
    // or tombstoned task seed therefore passes, and a new check belongs on the side that matches
    // who may change the field.
    if (!expected.system) continue;
    if (stored.title != expected.title) {
      return fail(fmt::format("系统列「{}」的 title 是「{}」,应为「{}」(系统列不可改名)",
                              expected.id, stored.title, expected.title));
    }
    if (stored.position != expected.position) {
      return fail(fmt::format("系统列「{}」的 position 是「{}」,应为「{}」(系统列不可排序)",
                              expected.id, stored.position, expected.position));
    }
    // Tests presence, not content: any non-NULL value counts as a tombstone, even an empty string.
    if (stored.tombstoned_at) {
      return fail(fmt::format("系统列「{}」带着墓碑标记——系统列不可删除", expected.id));
    }
  }
  return {};
}

}  // namespace quorvel::move_item
