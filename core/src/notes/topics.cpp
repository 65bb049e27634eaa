#include "notes/topics.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "frindex/frindex.h"
#include "notes/topic_title.h"
#include "oplog/writers.h"
#include "replay/value_checks.h"
#include "repo/topics.h"
#include "sync/transport/common/config.h"
#include "text/unicode.h"
#include "text/utf8_field.h"

namespace quorvel::notes {
namespace {

constexpr std::string_view kEmptyTitle = "主题标题不能为空";

Status refuse_taken_title(const std::optional<std::string>& holder, const std::string& title) {
  if (holder) return fail(fmt::format("标签「{}」已存在", title));
  return {};
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Exactly "#" and six hexadecimal digits.
bool is_rrggbb(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i) {
    if (!is_hex_digit(color[i])) return false;
  }
  return true;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The position of a neighbour the user placed the topic next to; refused
// when it is gone or has no key, since the list the user saw has changed.
Result<std::optional<std::string>> neighbour_position(db::Connection& conn,
                                                      std::optional<std::string_view> id,
                                                      std::string_view which) {
  if (!id) return std::optional<std::string>{};
  QV_ASSIGN(auto position, repo::topic_position(conn, *id));
  if (!position) {
    return fail(fmt::format("{}标签已变化(不存在或未定序),已忽略本次排序,请重试", which));
  }
  return position;
}

}  // namespace

Result<std::string> create_topic(db::Connection& conn, clock::Clock& clock,
                                 std::string_view title) {
  QV_ASSIGN(std::string trimmed, checked_topic_title(title, kEmptyTitle));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(auto holder, repo::topic_id_by_title(conn, trimmed));
  QV_TRY(refuse_taken_title(holder, trimmed));
  QV_ASSIGN(std::string id, repo::insert_topic(conn, trimmed));
  QV_TRY(oplog::topic_create(conn, clock, id));
  QV_TRY(assign_new_topic_position(conn, clock, id));
  QV_TRY(tx.commit());
  return id;
}

Status rename_topic(db::Connection& conn, clock::Clock& clock, std::string_view id,
                    std::string_view title) {
  QV_ASSIGN(std::string trimmed, checked_topic_title(title, kEmptyTitle));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Only another topic bearing the title is a conflict, so renaming a topic
  // to its own title renews it.
  QV_ASSIGN(auto holder, repo::other_topic_id_by_title(conn, trimmed, id));
  QV_TRY(refuse_taken_title(holder, trimmed));
  QV_ASSIGN(int64_t changed, repo::rename_topic(conn, id, trimmed));
  if (changed != 1) return fail(fmt::format("更新主题失败:主题不存在,影响行数 {}", changed));
  QV_TRY(oplog::topic_set(conn, clock, id, {"title", "updated_at"}));
  return tx.commit();
}

Status set_topic_color(db::Connection& conn, clock::Clock& clock, std::string_view id,
                       std::optional<std::string_view> color) {
  QV_TRY(text::ensure_optional_utf8("color", color));
  if (color && !is_rrggbb(*color)) {
    return fail(fmt::format("颜色格式非法(应为 #RRGGBB):{}", *color));
  }
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(int64_t changed, repo::set_topic_color(conn, id, owned(color)));
  if (changed != 1) {
    return fail(fmt::format("设置标签颜色失败:主题不存在,影响行数 {}", changed));
  }
  QV_TRY(oplog::topic_set(conn, clock, id, {"color"}));
  return tx.commit();
}

Status set_topic_kind(db::Connection& conn, clock::Clock& clock, std::string_view id,
                      std::optional<std::string_view> kind) {
  QV_TRY(text::ensure_optional_utf8("kind", kind));
  std::optional<std::string> normalised;
  if (kind && !text::trim(*kind).empty()) normalised = std::string(text::trim(*kind));
  QV_TRY(replay::validate_topic_kind_value(normalised ? nlohmann::json(*normalised)
                                                      : nlohmann::json(nullptr)));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(int64_t changed, repo::set_topic_kind(conn, id, normalised));
  if (changed != 1) {
    return fail(fmt::format("设置标签类型失败:主题不存在,影响行数 {}", changed));
  }
  QV_TRY(oplog::topic_set(conn, clock, id, {"kind"}));
  return tx.commit();
}

Status reorder_topic(db::Connection& conn, clock::Clock& clock, std::string_view id,
                     std::optional<std::string_view> prev_id,
                     std::optional<std::string_view> next_id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(bool exists, repo::topic_exists(conn, id));
  if (!exists) return fail(fmt::format("标签不存在:{}", id));
  QV_ASSIGN(auto prev, neighbour_position(conn, prev_id, "前一个"));
  QV_ASSIGN(auto next, neighbour_position(conn, next_id, "后一个"));
  QV_ASSIGN(std::string key, frindex::key_between(prev, next));
  QV_ASSIGN(int64_t changed, repo::set_topic_position(conn, id, key));
  if (changed != 1) {
    return fail(fmt::format("标签排序写入失败:主题不存在,影响行数 {}", changed));
  }
  QV_TRY(oplog::topic_set(conn, clock, id, {"position"}));
  return tx.commit();
}

Status delete_topic(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(int64_t deleted, repo::delete_topic(conn, id));
  if (deleted != 1) {
    return fail(fmt::format("删除主题失败:主题不存在,影响行数 {}", deleted));
  }
  // The tombstone stands for the links the cascade removed.
  QV_TRY(oplog::topic_tombstone(conn, clock, id));
  return tx.commit();
}

Status assign_new_topic_position(db::Connection& conn, clock::Clock& clock,
                                 std::string_view topic_id) {
  QV_ASSIGN(auto last, repo::last_topic_position(conn));
  QV_ASSIGN(std::string key, frindex::key_between(last, std::nullopt));
  QV_ASSIGN(int64_t changed, repo::set_topic_position(conn, topic_id, key));
  if (changed != 1) return fail(fmt::format("设置标签排序键失败:影响行数 {}", changed));
  return oplog::topic_set(conn, clock, topic_id, {"position"});
}

Status heal_legacy_topic_positions(db::Connection& conn, clock::Clock& clock) {
  // The repair is for topics from before positions existed. In a space that
  // syncs, a topic another device created may lack its position only because
  // that device's position op has not arrived yet; a key given here would
  // carry a newer stamp and move the topic everywhere. Its creator keys it
  // (healing its own legacy topics the same way), and until then the lists
  // show it after the positioned ones. A space without a sync configuration
  // receives nothing, so every topic in it is this device's to key.
  QV_ASSIGN(bool syncs, sync::transport::has_config_rows(conn));
  QV_ASSIGN(auto ids, syncs ? repo::unpositioned_topic_ids_not_created_elsewhere(conn, clock.device_id)
                            : repo::unpositioned_topic_ids(conn));
  if (ids.empty()) return {};
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Each call reads the greatest key again, so the healed topics follow one
  // another in the order read.
  for (const std::string& id : ids) QV_TRY(assign_new_topic_position(conn, clock, id));
  return tx.commit();
}

}  // namespace quorvel::notes
