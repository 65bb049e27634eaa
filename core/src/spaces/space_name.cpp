/*
 * Reads and changes a space's name, keeping the profile row and its sync op together. Both writers
 * check the value and then share one transactional helper; the legacy move passes it an extra step
 * that deletes the old row, so the name is never committed in only one of the two forms.
 */
#include "spaces/space_name.h"

#include <fmt/format.h>

#include "oplog/writers.h"
#include "replay/value_checks.h"
#include "sync/transport/common/config.h"
#include "text/unicode.h"
#include "text/utf8_field.h"

namespace quorvel::spaces {
namespace {

// Writes the profile row and its op in one transaction; `then` runs inside it
// before the commit.
template <class Then>
Status store_name(db::Connection& conn, clock::Clock& clock, std::string_view name, Then then) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // The fixed key keeps the table at one row: a second name updates it.
  QV_TRY(conn.execute(
      "INSERT INTO space_profile (key, name) VALUES ('profile', ?1) "
      "ON CONFLICT(key) DO UPDATE SET name = excluded.name",
      name));
  // The op writer is given the connection but not the name, so the row is written first.
  QV_TRY(oplog::space_set_name(conn, clock));
  QV_TRY(then());
  return tx.commit();
}

}  // namespace

Result<std::optional<std::string>> space_name(db::Connection& conn) {
  return conn.query_text("SELECT name FROM space_profile WHERE key = 'profile'");
}

Status set_space_name(db::Connection& conn, clock::Clock& clock, std::string_view name) {
  QV_TRY(text::ensure_utf8("name", name));
  std::string trimmed(text::trim(name));
  if (trimmed.empty()) return fail("空间名不能为空");
  QV_TRY(replay::validate_space_name_value(nlohmann::json(trimmed)));
  QV_ASSIGN(std::optional<std::string> current, space_name(conn));
  // Compared after trimming: " Home " over a stored "Home" writes no op. A space without a name
  // never compares equal.
  if (current == trimmed) return {};
  return store_name(conn, clock, trimmed, [] { return Status{}; });
}

Status heal_legacy_space_name(db::Connection& conn, clock::Clock& clock) {
  QV_ASSIGN(std::optional<std::string> legacy, sync::transport::meta_get(conn, "space_name"));
  if (!legacy) return {};
  constexpr std::string_view kDeleteLegacy = "DELETE FROM sync_meta WHERE key = 'space_name'";
  if (text::trim(*legacy).empty()) {
    QV_TRY(conn.execute(kDeleteLegacy));
    return {};
  }
  // The legacy value is checked and stored as it stands, without the trimming that set_space_name
  // does.
  Status valid = text::ensure_utf8("name", *legacy);
  if (valid) valid = replay::validate_space_name_value(nlohmann::json(*legacy));
  if (!valid) {
    return fail(fmt::format("遗留空间名不符线上规范,拒绝开库(手工处理后重试):{}",
                            valid.error().message));
  }
  // The legacy value wins over a profile name, and the op is written even
  // when the name does not change.
  return store_name(conn, clock, *legacy, [&]() -> Status {
    QV_TRY(conn.execute(kDeleteLegacy));
    return {};
  });
}

}  // namespace quorvel::spaces
