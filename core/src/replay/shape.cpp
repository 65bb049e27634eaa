/*
 * Looks up an op's entity and kind in a constant table and runs that row's check on the entity id
 * and payload. The checks read payload members through the payload_fields helpers and pass the
 * values on to the value and field rules. OP_TRY and OP_ASSIGN leave a check at its first failure,
 * so the order of the steps decides which refusal text an op with several faults gets. A pair
 * outside the table ends as unknown_op, while a known pair with a bad form ends as rejected. The
 * checks share no mutable state, so a new kind of op needs a check function and a table row.
 */
#include "replay/shape.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "clock/ulid.h"
#include "oplog/canonical_json.h"
#include "replay/field_rules.h"
#include "replay/payload_fields.h"
#include "replay/value_rules.h"
#include "repo/content_limit.h"
#include "sync_proto/ids.h"

namespace quorvel::replay {
namespace {

using nlohmann::json;

constexpr int64_t kImageSeqMax = 1'000'000;
// 32 MiB (32 * 1024 * 1024), itself still allowed by image_add.
constexpr int64_t kImageBytesMax = 33'554'432;

// Texts every local writer holds to the content limit; a longer one from a
// peer is refused (and so quarantined) rather than stored.
OpStatus content_fits(std::string_view text) {
  return as_rejected(repo::ensure_content_fits(text));
}

// `["a","b"]`: each name as a JSON string, so odd names stay readable.
std::string name_list(std::initializer_list<std::string_view> names) {
  json list = json::array();
  for (auto name : names) list.push_back(std::string(name));
  return oplog::canonical_json(list);
}

std::string sorted_keys(const json& object) {
  // The JSON object keeps its members ordered by key bytes already.
  json list = json::array();
  for (const auto& [key, unused] : object.items()) list.push_back(key);
  return oplog::canonical_json(list);
}

// Equal sizes plus every name present means the same set of keys, provided `names` holds no
// duplicate. With four names, a payload of those four and one more has size 5 and fails at once.
bool has_exactly(const json& object, std::initializer_list<std::string_view> names) {
  if (object.size() != names.size()) return false;
  for (auto name : names) {
    if (!object.contains(name)) return false;
  }
  return true;
}

// Later steps lean on this check: after it passes, each listed key exists, so payload_entry gives
// no null pointer and operator[] on the const payload is defined. It says nothing about the
// values, and a null member counts as present.
OpStatus exact_keys(const json& payload, std::string_view what,
                    std::initializer_list<std::string_view> names) {
  if (!payload.is_object()) return rejected(fmt::format("{} 的 payload 必须是对象", what));
  if (has_exactly(payload, names)) return {};
  return rejected(fmt::format("{} 的 payload 必须恰含 {},收到:{}", what, name_list(names),
                              sorted_keys(payload)));
}

OpStatus empty_object(const json& payload, std::string_view what) {
  // empty() is also true for a JSON null and for [], so is_object() is what limits this to {}.
  if (payload.is_object() && payload.empty()) return {};
  return rejected(
      fmt::format("{} 的 payload 必须是空对象,收到:{}", what, oplog::canonical_json(payload)));
}

// A value rule's text on the value under `key`, when the key is present.
template <class Rule>
OpStatus when_present(const json& payload, std::string_view key, Rule rule) {
  const json* entry = payload_entry(payload, key);
  // An absent key passes without the rule being asked. A key that is present with null does reach
  // the rule, which decides whether null is allowed.
  if (entry == nullptr) return {};
  return as_rejected(rule(*entry));
}

// Requires content, created_at, stage and born_stage, and checks the other four values just when
// they are there. Keys beyond these are not refused, unlike in comment_create. created_at has to
// be a string, but its format is not examined here.
OpStatus item_create(const RemoteOp& op) {
  const json& p = op.payload;
  OP_ASSIGN(auto content, str_field(p, "content"));
  OP_TRY(content_fits(content));
  OP_TRY(str_field(p, "created_at"));
  const json* stage = payload_entry(p, "stage");
  if (stage == nullptr) return rejected("item create 缺 stage");
  OP_TRY(as_rejected(validate_stage_value(*stage)));
  // The key itself is mandatory even though its value may be null: leaving born_stage out is
  // refused, while an explicit null passes the rule below.
  const json* born_stage = payload_entry(p, "born_stage");
  if (born_stage == nullptr) return rejected("item create 缺 born_stage");
  OP_TRY(as_rejected(validate_born_stage_value(*born_stage)));
  OP_TRY(when_present(p, "due_on", validate_due_on_value));
  OP_TRY(when_present(p, "priority", validate_priority_value));
  OP_TRY(when_present(p, "position", validate_position_shape));
  OP_TRY(when_present(p, "born_device", validate_device_id_value));
  return {};
}

// field: string; value present; the entity's field rule; then the content
// limit when the field is the entity's long text.
template <class FieldRule>
OpStatus set_field(const RemoteOp& op, FieldRule rule, std::string_view long_text_field) {
  OP_ASSIGN(auto field, str_field(op.payload, "field"));
  OP_ASSIGN(auto value, field_value(op.payload));
  OP_TRY(rule(field, value));
  // The field rule has to run first and let just strings through for the long text field, since
  // get_ref throws on any other JSON type. An empty long_text_field switches the limit off;
  // without the empty() test, a field named "" would match it.
  if (!long_text_field.empty() && field == long_text_field) {
    OP_TRY(content_fits(value.template get_ref<const std::string&>()));
  }
  return {};
}

// The entity id of a link is derived from its two ends: item_id "A" and topic_id "B" demand the
// entity_id "A:B". Both link kinds go through here, so an add and a remove of the same pair name
// the same entity.
OpStatus link_ids(const RemoteOp& op) {
  OP_ASSIGN(auto item_id, str_field(op.payload, "item_id"));
  OP_ASSIGN(auto topic_id, str_field(op.payload, "topic_id"));
  if (op.entity_id != item_id + ":" + topic_id) {
    return rejected(fmt::format("link op 的 entity_id 与 payload 不一致:{} vs {}:{}", op.entity_id,
                                item_id, topic_id));
  }
  return {};
}

OpStatus link_remove(const RemoteOp& op) {
  OP_TRY(link_ids(op));
  const json* observed = payload_entry(op.payload, "observed");
  // A missing or non-array `observed` makes ok false here, which keeps the loop from dereferencing
  // a null pointer. An empty array passes, as there is no element to fail.
  bool ok = observed != nullptr && observed->is_array();
  if (ok) {
    for (const auto& element : *observed) ok = ok && element.is_string();
  }
  if (ok) return {};
  return rejected(fmt::format("link_remove 的 observed 必带且为字符串数组(严格纪元),收到:{}",
                              found_text(observed)));
}

OpStatus topic_create(const RemoteOp& op) {
  OP_ASSIGN(auto title, str_field(op.payload, "title"));
  OP_TRY(content_fits(title));
  OP_TRY(str_field(op.payload, "created_at"));
  return {};
}

// Upper-case digits are refused, so one hash has a single accepted spelling. The type test must
// precede get_ref, which throws on a non-string.
bool is_lower_hex_sha256(const json* entry) {
  if (entry == nullptr || !entry->is_string()) return false;
  const auto& s = entry->get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

OpStatus image_add(const RemoteOp& op) {
  const json& p = op.payload;
  OP_TRY(str_field(p, "item_id"));
  OP_ASSIGN(auto seq, int_field(p, "seq"));
  // Both ends are included: 1 and 1000000 pass, 0 and 1000001 are refused.
  if (seq < 1 || seq > kImageSeqMax) {
    return rejected(fmt::format("image_add 的 seq 越界(1..={}):{}", kImageSeqMax, seq));
  }
  OP_ASSIGN(auto mime, str_field(p, "mime"));
  static constexpr std::array<std::string_view, 4> kMimes = {"image/jpeg", "image/webp",
                                                             "image/png", "image/gif"};
  bool known = false;
  // The comparison is exact, so "image/PNG" or a type with parameters after it is refused.
  for (auto m : kMimes) known = known || mime == m;
  if (!known) return rejected(fmt::format("image_add 的 mime 不在白名单:{}", mime));
  OP_ASSIGN(auto bytes, int_field(p, "bytes"));
  if (bytes < 1 || bytes > kImageBytesMax) {
    return rejected(fmt::format("image_add 的 bytes 越界:{}", bytes));
  }
  const json* sha = payload_entry(p, "sha256");
  if (!is_lower_hex_sha256(sha)) {
    return rejected(fmt::format("image_add 的 sha256 必带且为 64 位小写 hex(严格纪元),收到:{}",
                                found_text(sha)));
  }
  return {};
}

// The profile is a single register, so the entity id is a fixed word and not an id of its own. The
// empty last argument means that set_field applies no content limit.
OpStatus space_set_field(const RemoteOp& op) {
  if (op.entity_id != "profile") {
    return rejected(
        fmt::format("space op 的 entity_id 必须是 'profile'(单例寄存器),收到:{}", op.entity_id));
  }
  return set_field(op, validate_space_field_shape, {});
}

OpStatus device_set_field(const RemoteOp& op) {
  if (!clock::is_canonical_ulid(op.entity_id)) {
    return rejected(fmt::format("device op 的 entity_id 必须是 26 位规范 ULID(设备身份),收到:{}",
                                op.entity_id));
  }
  return set_field(op, validate_device_field_shape, {});
}

OpStatus comment_entity_id(const RemoteOp& op) {
  if (clock::is_canonical_ulid(op.entity_id)) return {};
  return rejected(
      fmt::format("comment op 的 entity_id 必须是 26 位规范 ULID,收到:{}", op.entity_id));
}

// The key set is closed: an extra or missing key refuses the op before any value is read.
// created_at must be in the canonical form, not merely a string.
OpStatus comment_create(const RemoteOp& op) {
  OP_TRY(comment_entity_id(op));
  const json& p = op.payload;
  OP_TRY(exact_keys(p, "comment create", {"item_id", "content", "created_at", "born_device"}));
  OP_ASSIGN(auto item_id, str_field(p, "item_id"));
  if (!clock::is_canonical_ulid(item_id)) {
    return rejected(
        fmt::format("comment create 的 item_id 必须是 26 位规范 ULID,收到:{}", item_id));
  }
  OP_ASSIGN(auto content, str_field(p, "content"));
  OP_TRY(content_fits(content));
  OP_ASSIGN(auto created_at, str_field(p, "created_at"));
  OP_TRY(as_rejected(validate_iso_millis(created_at, "comment created_at")));
  // Needs no null pointer test, because exact_keys has already proved the key present. A JSON null
  // is a valid value and stands for an unknown author.
  const json* born_device = payload_entry(p, "born_device");
  const bool author_ok = born_device->is_null() ||
                         (born_device->is_string() &&
                          clock::is_canonical_ulid(born_device->get_ref<const std::string&>()));
  if (!author_ok) {
    return rejected(
        fmt::format("comment create 的 born_device 必须是 26 位规范 ULID 或 null(作者未知),收到:{}",
                    found_text(born_device)));
  }
  return {};
}

OpStatus comment_tombstone(const RemoteOp& op) {
  OP_TRY(comment_entity_id(op));
  return empty_object(op.payload, "comment tombstone");
}

// Only columns with a ULID can be created by an op; the seed columns exist without one. The
// constant members kind and system must still be sent, and each has one permitted value.
OpStatus board_column_create(const RemoteOp& op) {
  if (!sync_proto::is_ulid(op.entity_id)) {
    return rejected(fmt::format(
        "board_column create 的 entity_id 必须是 26 位严格 ULID(六个种子不发 create),收到:{}",
        op.entity_id));
  }
  const json& p = op.payload;
  OP_TRY(
      exact_keys(p, "board_column create", {"title", "kind", "system", "position", "created_at"}));
  OP_ASSIGN(auto title, as_rejected(board_column_field_value("title", p["title"])));
  // std::get throws if the variant holds no string, so this relies on board_column_field_value
  // giving a string for each title it accepts.
  OP_TRY(content_fits(std::get<std::string>(title)));
  const json& kind = p["kind"];
  if (!(kind.is_string() && kind.get_ref<const std::string&>() == "task")) {
    return rejected(fmt::format(
        "board_column create 的 kind 只能是 'task'(用户建不出灵感列),收到:{}", found_text(&kind)));
  }
  const json& system = p["system"];
  // Demands the JSON boolean false; 0 and null are refused, and get<bool> is reached just for a
  // boolean.
  if (!(system.is_boolean() && !system.get<bool>())) {
    return rejected(
        fmt::format("board_column create 的 system 只能是 false(系统列由 schema 提供),收到:{}",
                    found_text(&system)));
  }
  OP_TRY(as_rejected(board_column_field_value("position", p["position"])));
  OP_ASSIGN(auto created_at, str_field(p, "created_at"));
  OP_TRY(as_rejected(validate_iso_millis(created_at, "board_column created_at")));
  return {};
}

OpStatus board_column_target(const RemoteOp& op) {
  return as_rejected(validate_board_column_entity_id(op.entity_id));
}

// Accepts the op whatever its entity id and payload hold; the item and topic tombstones use it.
OpStatus not_examined(const RemoteOp&) { return {}; }

// `check` is a plain function pointer, so the table can hold functions and lambdas without
// captures. The array size is written out by hand and must follow the rows: too small a number
// does not compile, too large a one leaves trailing rows with a null check.
struct Row {
  std::string_view entity;
  std::string_view kind;
  OpStatus (*check)(const RemoteOp&);
};

// This version's vocabulary: one row per (entity, kind) pair.
const std::array<Row, 17> kVocabulary = {{
    {"item", "create", item_create},
    {"item", "set_field",
     [](const RemoteOp& op) { return set_field(op, validate_item_field_shape, "content"); }},
    {"item", "tombstone", not_examined},
    {"link", "link_add", link_ids},
    {"link", "link_remove", link_remove},
    {"topic", "create", topic_create},
    {"topic", "set_field",
     [](const RemoteOp& op) { return set_field(op, validate_topic_field_shape, "title"); }},
    {"topic", "tombstone", not_examined},
    {"image", "image_add", image_add},
    {"image", "image_tombstone",
     [](const RemoteOp& op) -> OpStatus {
       OP_TRY(str_field(op.payload, "item_id"));
       return {};
     }},
    {"space", "set_field", space_set_field},
    {"device", "set_field", device_set_field},
    {"comment", "create", comment_create},
    {"comment", "tombstone", comment_tombstone},
    {"board_column", "create", board_column_create},
    {"board_column", "set_field",
     [](const RemoteOp& op) -> OpStatus {
       // The target is tested before the payload, so an op on a system column is refused for that
       // reason whatever field it carries.
       OP_TRY(board_column_target(op));
       return set_field(op, validate_board_column_field_shape, "title");
     }},
    {"board_column", "tombstone",
     [](const RemoteOp& op) -> OpStatus {
       OP_TRY(board_column_target(op));
       return empty_object(op.payload, "board_column tombstone");
     }},
}};

}  // namespace

OpStatus validate_op_shape(const RemoteOp& op) {
  for (const Row& row : kVocabulary) {
    // Both names must match exactly, and the first matching row decides, so a second row for the
    // same pair would never run.
    if (row.entity == op.entity && row.kind == op.kind) return row.check(op);
  }
  return unknown_op(fmt::format("未知 op entity/kind:{}/{}", op.entity, op.kind));
}

}  // namespace quorvel::replay
