/*
 * Feeds single ops to validate_op_shape and checks that each one passes, or is refused with the
 * expected error class and the exact sentence. The tests are tables handed to run(), which builds
 * a RemoteOp from each row under one fixed HLC and origin number. Most payloads start from a valid
 * builder and are changed with with() and without(), so a row departs from a passing op only in
 * what its name says. Rows holding two faults at once pin the order of the checks, because only
 * the first fault is reported. No database is involved.
 */
#include "replay/shape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "replay/op_result.h"
#include "support/remote_ops.h"

namespace quorvel::replay {
namespace {

using nlohmann::json;
using testing::remote_op;

// These ids differ only in their last character, so a sentence that quotes the wrong one still
// fails the exact comparison. They all pass as strict ULIDs.
const std::string kItem = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kTopic = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
const std::string kComment = "01ARZ3NDEKTSV4RRFFQ69G5FAX";
const std::string kColumn = "01ARZ3NDEKTSV4RRFFQ69G5FAY";
const std::string kDevice = "01ARZ3NDEKTSV4RRFFQ69G5FAZ";
// Twenty-six base-32 characters hold 130 bits and a ULID has 128, so a first character above 7
// does not fit. The tables show where this matters: an item stage and a new column's id refuse
// this value, while born_device and a device's entity id accept it.
const std::string kNotStrict = "8ZZZZZZZZZZZZZZZZZZZZZZZZZ";  // canonical, not strict
// Only the form counts here, 64 lower-case hex digits; it is not the digest of any content used in
// the tests.
const std::string kSha = std::string(64, 'a');

// One byte over the limit, with kLongest exactly on it. The pair catches a comparison that is off
// by one in either direction. The limit counts bytes, not characters, which for Chinese text is
// about a third as many characters.
const std::string kTooLong(204'801, 'x');
const std::string kLongest(204'800, 'x');
// The sentence contains the size of kTooLong and the limit, so it has to change together with the
// two strings above.
const std::string kTooLongText =
    "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件";
const std::string kCanonicalTime = "2025-01-01T00:00:00.000Z";

// Takes the object by value and returns the changed copy, so calls can be nested to change several
// keys. An existing key is overwritten and a new one is added, which is how the rows with surplus
// keys are made.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}
// Removing a key is not the same as setting it to null: several checks accept null but refuse a
// missing key, and their sentences differ. Erasing a key that is not there changes nothing, so a
// misspelt key would leave the payload valid.
json without(json base, const std::string& key) {
  base.erase(key);
  return base;
}
// The value key is present even when the value is null, which is how a field is cleared. Rows that
// test a missing value write their object by hand instead.
json set(const std::string& field, json value) { return {{"field", field}, {"value", value}}; }

// Holds just the required keys. due_on, priority, position and born_device are left out, so the
// plain valid row also proves that they may be absent.
json item_create() {
  return {{"content", "一条灵感"},
          {"created_at", kCanonicalTime},
          {"stage", "inbox"},
          {"born_stage", "inbox"}};
}
json link() { return {{"item_id", kItem}, {"topic_id", kTopic}}; }
// An add needs no observed list but a remove does, so this extends link() by that one key.
json link_remove() { return with(link(), "observed", json::array({"01ARZ3NDEKTSV4RRFFQ69G5FB0"})); }
// The seq is the smallest one accepted, so lowering it by one gives the row just below the range.
json image_add() {
  return {{"item_id", kItem}, {"seq", 1}, {"mime", "image/png"}, {"bytes", 10}, {"sha256", kSha}};
}
// A comment must carry exactly these four keys. An unknown author is written as an explicit null,
// since leaving born_device out is refused.
json comment_create() {
  return {{"item_id", kItem},
          {"content", "评论"},
          {"created_at", kCanonicalTime},
          {"born_device", nullptr}};
}
// A column must carry exactly these five keys, and "task" and false are the only values accepted
// for kind and system.
json column_create() {
  return {{"title", "自定义列"},
          {"kind", "task"},
          {"system", false},
          {"position", "a6"},
          {"created_at", kCanonicalTime}};
}
// The item comes first and the topic second, joined by a colon, as in the entity id that link ops
// must carry. The swapped order is refused.
std::string link_id() { return kItem + ":" + kTopic; }

struct ShapeCase {
  const char* name;
  std::string entity;
  std::string entity_id;
  std::string kind;
  // May be any JSON value, not only an object. A bare {} in a row gives JSON null, the library's
  // default value; rows that need an empty object write json::object().
  json payload;
  // Empty: the op passes. Otherwise the class and the exact sentence.
  std::string message = "";
  // Read only when message is set, so a passing row can ignore it and a refusal needs to name it
  // only when the class is Unknown.
  OpErrorClass error_class = OpErrorClass::Rejected;
};

// Marks rows where the entity, the kind or the field name is outside the vocabulary. A known name
// with a bad value, or one that may not be set, is Rejected instead. Keep the two apart when
// adding rows, as run() compares the class as well as the sentence.
constexpr auto U = OpErrorClass::Unknown;

// Comparing names rather than enum values makes a failed check print a readable class.
std::string class_of(OpErrorClass c) { return std::string(class_name(c)); }

void run(const std::vector<ShapeCase>& cases) {
  // A well-formed stamp shared by all rows, so a verdict can depend only on the entity, its id,
  // the kind and the payload.
  const std::string hlc = testing::hlc_text(1'760'000'000'000, 0, testing::device_id('A'));
  for (const auto& c : cases) {
    // Every row fails at the same source lines, so the trace is what tells which row it was.
    SCOPED_TRACE(c.name);
    RemoteOp op = remote_op(c.entity, c.entity_id, c.kind, c.payload, hlc, 1);
    OpStatus verdict = validate_op_shape(op);
    // An empty sentence means the op has to pass. A refusal row whose sentence was forgotten is
    // therefore tested as a valid op and fails here.
    if (c.message.empty()) {
      // The streamed text is evaluated only when the check fails, which is the only time the
      // verdict holds an error to read.
      EXPECT_TRUE(verdict.ok()) << class_of(verdict.error().error_class) << " "
                                << verdict.error().message;
      continue;
    }
    // Without this stop the lines below would read an error from a verdict that has none. It
    // leaves run(), so the remaining rows of the table are not tried after an op passes
    // unexpectedly.
    ASSERT_FALSE(verdict.ok()) << "passed";
    EXPECT_EQ(class_of(verdict.error().error_class), class_of(c.error_class));
    EXPECT_EQ(verdict.error().message, c.message);
  }
}

// The entity and kind are judged as a pair: "create" is a known kind and "image" a known entity,
// yet image/create is unknown. Names must match in case. The null payloads show that the pair is
// settled before the payload is looked at, because the sentence is about the name and not about a
// missing key.
TEST(ShapeTest, Vocabulary) {
  // Tombstones of items and topics pass with any entity id and any payload, even a string or null.
  // Those of comments and board columns are held to an empty object in their own tables below.
  run({
      {"unknown kind of a known entity",
       "item",
       kItem,
       "update",
       {},
       "未知 op entity/kind:item/update",
       U},
      {"known kind of another entity",
       "image",
       kItem,
       "create",
       {},
       "未知 op entity/kind:image/create",
       U},
      {"entity names are case-sensitive", "Item", kItem, "create", item_create(),
       "未知 op entity/kind:Item/create", U},
      {"unknown entity", "note", kItem, "create", {}, "未知 op entity/kind:note/create", U},
      {"a device op outside set_field", "device", kDevice, "tombstone", json::object(),
       "未知 op entity/kind:device/tombstone", U},
      {"item tombstone is not examined", "item", "anything", "tombstone", "junk"},
      {"topic tombstone is not examined", "topic", "", "tombstone", nullptr},
  });
}

// Pins three orders: content length before created_at, stage before born_stage, and due_on before
// priority. A payload that is not an object is reported as one whose content is missing. Keys
// outside the known set are ignored, so done_at with the number 5 does no harm here, whereas
// comments and board columns refuse a surplus key.
TEST(ShapeTest, ItemCreate) {
  // born_stage may be null but not absent, while stage may be neither. The February dates follow
  // the Gregorian rule: 2000 is divisible by 400 and has a 29th, 1900 is divisible by 100 only and
  // has none. Priority 2.0 is parsed from text so that it stays a floating-point number; it equals
  // 2 but is refused because an integer is required.
  run({
      {"valid", "item", kItem, "create", item_create()},
      {"any entity id", "item", "x", "create", item_create()},
      {"extra keys are ignored", "item", kItem, "create", with(item_create(), "done_at", 5)},
      {"created_at is not time-checked", "item", kItem, "create",
       with(item_create(), "created_at", "昨天")},
      {"born_stage null", "item", kItem, "create", with(item_create(), "born_stage", nullptr)},
      {"optional values null", "item", kItem, "create",
       with(with(with(with(item_create(), "due_on", nullptr), "priority", nullptr), "position",
                 nullptr),
            "born_device", nullptr)},
      {"optional values set", "item", kItem, "create",
       with(
           with(with(with(item_create(), "due_on", "2024-02-29"), "priority", 3), "position", "a0"),
           "born_device", kNotStrict)},
      {"content at the limit", "item", kItem, "create", with(item_create(), "content", kLongest)},
      {"payload not an object", "item", kItem, "create", json::array(),
       "payload 的 content 期待字符串,收到:(缺失)"},
      {"content missing", "item", kItem, "create", without(item_create(), "content"),
       "payload 的 content 期待字符串,收到:(缺失)"},
      {"content a number", "item", kItem, "create", with(item_create(), "content", 5),
       "payload 的 content 期待字符串,收到:5"},
      {"content too long", "item", kItem, "create", with(item_create(), "content", kTooLong),
       kTooLongText},
      {"content length is checked before created_at", "item", kItem, "create",
       without(with(item_create(), "content", kTooLong), "created_at"), kTooLongText},
      {"created_at missing", "item", kItem, "create", without(item_create(), "created_at"),
       "payload 的 created_at 期待字符串,收到:(缺失)"},
      {"stage missing", "item", kItem, "create", without(item_create(), "stage"),
       "item create 缺 stage"},
      {"stage null", "item", kItem, "create", with(item_create(), "stage", nullptr),
       "item stage 既不是内置列、也不是 26 位严格 ULID:null"},
      {"stage not strict", "item", kItem, "create", with(item_create(), "stage", kNotStrict),
       "item stage 既不是内置列、也不是 26 位严格 ULID:\"8ZZZZZZZZZZZZZZZZZZZZZZZZZ\""},
      {"born_stage missing", "item", kItem, "create", without(item_create(), "born_stage"),
       "item create 缺 born_stage"},
      {"born_stage a number", "item", kItem, "create", with(item_create(), "born_stage", 1),
       "item born_stage 期待列 id 或 null:1"},
      {"stage is checked before born_stage", "item", kItem, "create",
       without(without(item_create(), "stage"), "born_stage"), "item create 缺 stage"},
      {"due_on 2025-02-29", "item", kItem, "create", with(item_create(), "due_on", "2025-02-29"),
       "item due_on 期待规范日历日 YYYY-MM-DD 或 null:\"2025-02-29\""},
      {"due_on 2000-02-29", "item", kItem, "create", with(item_create(), "due_on", "2000-02-29")},
      {"due_on 1900-02-29", "item", kItem, "create", with(item_create(), "due_on", "1900-02-29"),
       "item due_on 期待规范日历日 YYYY-MM-DD 或 null:\"1900-02-29\""},
      {"priority 2.0", "item", kItem, "create", with(item_create(), "priority", json::parse("2.0")),
       "item priority 期待 1/2/3 或 null:2.0"},
      {"position of the wrong form", "item", kItem, "create", with(item_create(), "position", "1a"),
       "item position 字符串不符 frindex 键形态(首字母 + 全字母数字):1a"},
      {"born_device lower case", "item", kItem, "create",
       with(item_create(), "born_device", "01arz3ndektsv4rrffq69g5fav"),
       "item born_device 期待 26 位规范 ULID 或 null:\"01arz3ndektsv4rrffq69g5fav\""},
      {"due_on is checked before priority", "item", kItem, "create",
       with(with(item_create(), "due_on", 1), "priority", 9),
       "item due_on 期待规范日历日 YYYY-MM-DD 或 null:1"},
  });
}

// The checks run in a fixed order: field must be a string, then the value key must exist, and only
// then is the field name looked up. So an unknown field without a value is reported for the
// missing value, as Rejected, and not as Unknown. created_at, born_stage and born_device are known
// names that are fixed at creation, which makes setting them Rejected too.
TEST(ShapeTest, ItemSetField) {
  // Null clears priority and archived_at, but stage needs a column and done_at can be set and
  // never cleared. done_at must be a real date-time, though in any RFC 3339 form: the passing row
  // has a lower-case t, one fraction digit and an offset. When it fails, the sentence ends with
  // the time parser's own reason, so rewording that parser changes this table as well. sealed_at
  // is only required to be a string or null.
  run({
      {"stage", "item", kItem, "set_field", set("stage", "todo")},
      {"done_at in any RFC 3339 form", "item", kItem, "set_field",
       set("done_at", "2025-01-01t08:00:00.5+08:00")},
      {"archived_at null", "item", kItem, "set_field", set("archived_at", nullptr)},
      {"sealed_at without a time test", "item", kItem, "set_field", set("sealed_at", "x")},
      {"content at the limit", "item", kItem, "set_field", set("content", kLongest)},
      {"priority null", "item", kItem, "set_field", set("priority", nullptr)},
      {"field missing", "item", kItem, "set_field", json{{"value", 1}},
       "payload 的 field 期待字符串,收到:(缺失)"},
      {"field a number", "item", kItem, "set_field", json{{"field", 3}, {"value", 1}},
       "payload 的 field 期待字符串,收到:3"},
      {"value missing", "item", kItem, "set_field", json{{"field", "content"}},
       "payload 缺 value 键"},
      {"unknown field", "item", kItem, "set_field", set("colour", "red"),
       "item set_field 不认识的字段:colour", U},
      {"unknown field, value missing", "item", kItem, "set_field", json{{"field", "colour"}},
       "payload 缺 value 键"},
      {"field names are case-sensitive", "item", kItem, "set_field", set("Content", "x"),
       "item set_field 不认识的字段:Content", U},
      {"created_at", "item", kItem, "set_field", set("created_at", kCanonicalTime),
       "item 字段 created_at 是出生/史实字段,协议禁 set_field"},
      {"born_stage", "item", kItem, "set_field", set("born_stage", "inbox"),
       "item 字段 born_stage 是出生/史实字段,协议禁 set_field"},
      {"born_device", "item", kItem, "set_field", set("born_device", nullptr),
       "item 字段 born_device 是出生/史实字段,协议禁 set_field"},
      {"stage null", "item", kItem, "set_field", set("stage", nullptr),
       "item stage 既不是内置列、也不是 26 位严格 ULID:null"},
      {"due_on past the month", "item", kItem, "set_field", set("due_on", "2026-02-30"),
       "item due_on 期待规范日历日 YYYY-MM-DD 或 null:\"2026-02-30\""},
      {"done_at null", "item", kItem, "set_field", set("done_at", nullptr),
       "done_at 期待 RFC3339 字符串(只增不清,不接受 null):null"},
      {"done_at no date-time", "item", kItem, "set_field", set("done_at", "2025-13-01T00:00:00Z"),
       "done_at 非合法 RFC3339 时间戳(\"2025-13-01T00:00:00Z\"):月份越界"},
      {"content a number", "item", kItem, "set_field", set("content", 1),
       "item 字段 content 期待字符串,收到:1"},
      {"content too long", "item", kItem, "set_field", set("content", kTooLong), kTooLongText},
      {"position a number", "item", kItem, "set_field", set("position", 7),
       "item position 期待合法 frindex 键或 null(严格纪元):7"},
      {"priority 4", "item", kItem, "set_field", set("priority", 4),
       "item priority 期待 1/2/3 或 null:4"},
      {"sealed_at a number", "item", kItem, "set_field", set("sealed_at", 1),
       "item 字段 sealed_at 期待字符串或 null,收到:1"},
      {"archived_at an object", "item", kItem, "set_field", set("archived_at", json::object()),
       "item 字段 archived_at 期待字符串或 null,收到:{}"},
  });
}

// The entity id repeats what the payload says, and the two must agree exactly. With the item and
// topic swapped, both ids are still present but the joined text differs, so the op is refused and
// the sentence shows both versions.
TEST(ShapeTest, Links) {
  // An empty observed list is valid, while a missing key, null or a bare string is not. One
  // element that is not a string refuses the whole list, and the sentence then quotes the list in
  // full.
  run({
      {"link_add", "link", link_id(), "link_add", link()},
      {"link_remove with an empty observed list", "link", link_id(), "link_remove",
       with(link(), "observed", json::array())},
      {"link_remove", "link", link_id(), "link_remove", link_remove()},
      {"item_id missing", "link", link_id(), "link_add", without(link(), "item_id"),
       "payload 的 item_id 期待字符串,收到:(缺失)"},
      {"topic_id a number", "link", link_id(), "link_add", with(link(), "topic_id", 3),
       "payload 的 topic_id 期待字符串,收到:3"},
      {"entity id of other ids", "link", kItem + ":" + kComment, "link_add", link(),
       "link op 的 entity_id 与 payload 不一致:" + kItem + ":" + kComment + " vs " + kItem + ":" +
           kTopic},
      {"entity id reversed", "link", kTopic + ":" + kItem, "link_remove", link_remove(),
       "link op 的 entity_id 与 payload 不一致:" + kTopic + ":" + kItem + " vs " + kItem + ":" +
           kTopic},
      {"observed missing", "link", link_id(), "link_remove", link(),
       "link_remove 的 observed 必带且为字符串数组(严格纪元),收到:(缺失)"},
      {"observed with a number", "link", link_id(), "link_remove",
       with(link(), "observed", json::array({"a", 1})),
       "link_remove 的 observed 必带且为字符串数组(严格纪元),收到:[\"a\",1]"},
      {"observed a string", "link", link_id(), "link_remove", with(link(), "observed", "a"),
       "link_remove 的 observed 必带且为字符串数组(严格纪元),收到:\"a\""},
      {"observed null", "link", link_id(), "link_remove", with(link(), "observed", nullptr),
       "link_remove 的 observed 必带且为字符串数组(严格纪元),收到:null"},
  });
}

TEST(ShapeTest, Topics) {
  // One length on the limit and one just past it. The limit is on bytes, and with ASCII letters
  // the byte count equals the number of characters.
  const std::string kind100(100, 'k');
  const std::string kind101(101, 'k');
  // A space before the 101 letters breaks two rules, and the sentence shows that white space is
  // tested first. The control-character literal is split because \x01b would be read as the single
  // byte 0x1b. In "a10" the integer part is "a1" and the rest is a fraction ending in 0, which is
  // refused as not canonical; in "a0" the zero belongs to the integer part, so it passes.
  run({
      {"create", "topic", kTopic, "create", json{{"title", "话题"}, {"created_at", "x"}}},
      {"create title at the limit", "topic", kTopic, "create",
       json{{"title", kLongest}, {"created_at", "x"}}},
      {"create title missing", "topic", kTopic, "create", json{{"created_at", "x"}},
       "payload 的 title 期待字符串,收到:(缺失)"},
      {"create title too long", "topic", kTopic, "create",
       json{{"title", kTooLong}, {"created_at", "x"}}, kTooLongText},
      {"create created_at null", "topic", kTopic, "create",
       json{{"title", "话题"}, {"created_at", nullptr}},
       "payload 的 created_at 期待字符串,收到:null"},
      {"kind of 100 bytes", "topic", kTopic, "set_field", set("kind", kind100)},
      {"kind null", "topic", kTopic, "set_field", set("kind", nullptr)},
      {"color null", "topic", kTopic, "set_field", set("color", nullptr)},
      {"position", "topic", kTopic, "set_field", set("position", "a0")},
      {"title at the limit", "topic", kTopic, "set_field", set("title", kLongest)},
      {"kind of 101 bytes", "topic", kTopic, "set_field", set("kind", kind101),
       "topic kind 超长(101 字节 > 上限 100)"},
      {"kind white space first", "topic", kTopic, "set_field", set("kind", " a"),
       "topic kind 带首尾空白(非规范):\" a\""},
      {"kind white space before length", "topic", kTopic, "set_field", set("kind", " " + kind101),
       "topic kind 带首尾空白(非规范):\" " + kind101 + "\""},
      {"kind empty", "topic", kTopic, "set_field", set("kind", ""),
       "topic kind 不得为空串(清类型用 null)"},
      {"kind with a control character", "topic", kTopic, "set_field",
       set("kind", std::string("a\x01"
                               "b")),
       "topic kind 不得含控制字符(含 NUL):\"a\\u{1}b\""},
      {"kind a number", "topic", kTopic, "set_field", set("kind", 5),
       "topic kind 期待字符串或 null,收到:5"},
      {"title null", "topic", kTopic, "set_field", set("title", nullptr),
       "topic 字段 title 期待字符串,收到:null"},
      {"title too long", "topic", kTopic, "set_field", set("title", kTooLong), kTooLongText},
      {"updated_at a number", "topic", kTopic, "set_field", set("updated_at", 1),
       "topic 字段 updated_at 期待字符串,收到:1"},
      {"color a number", "topic", kTopic, "set_field", set("color", 1),
       "topic 字段 color 期待字符串或 null,收到:1"},
      {"position null", "topic", kTopic, "set_field", set("position", nullptr),
       "topic 字段 position 不接受 null(排序键永不清)"},
      {"position not canonical", "topic", kTopic, "set_field", set("position", "a10"),
       "排序键小数段不得以 '0' 结尾(非规范形态):\"a10\""},
      {"position a number", "topic", kTopic, "set_field", set("position", 1),
       "topic position 期待 frindex 键字符串,收到:1"},
      {"created_at", "topic", kTopic, "set_field", set("created_at", kCanonicalTime),
       "topic 字段 created_at 是出生字段,协议禁 set_field"},
      {"unknown field", "topic", kTopic, "set_field", set("colour", "red"),
       "topic set_field 不认识的字段:colour", U},
  });
}

// Both ranges include their ends: seq runs from 1 to 1,000,000 and bytes from 1 to 33,554,432,
// which is 32 MiB. The rows sit on the upper ends and one step outside at either side. The entity
// id "img" passes, so an image id need not be a ULID.
TEST(ShapeTest, Images) {
  // MIME types are compared exactly, so upper case is refused even though the type is on the list.
  // A seq of 1.0 fails as a non-integer before its range matters. With a bad seq and no sha256 the
  // seq is reported. A tombstone needs only its item_id.
  run({
      {"image_add", "image", "img", "image_add", image_add()},
      {"largest seq and bytes, every mime", "image", "img", "image_add",
       with(with(with(image_add(), "seq", 1'000'000), "bytes", 33'554'432), "mime", "image/gif")},
      {"jpeg", "image", "img", "image_add", with(image_add(), "mime", "image/jpeg")},
      {"webp", "image", "img", "image_add", with(image_add(), "mime", "image/webp")},
      {"image_tombstone", "image", "img", "image_tombstone", json{{"item_id", kItem}}},
      {"item_id missing", "image", "img", "image_add", without(image_add(), "item_id"),
       "payload 的 item_id 期待字符串,收到:(缺失)"},
      {"seq 0", "image", "img", "image_add", with(image_add(), "seq", 0),
       "image_add 的 seq 越界(1..=1000000):0"},
      {"seq 1000001", "image", "img", "image_add", with(image_add(), "seq", 1'000'001),
       "image_add 的 seq 越界(1..=1000000):1000001"},
      {"seq 1.0", "image", "img", "image_add", with(image_add(), "seq", json::parse("1.0")),
       "payload 的 seq 期待整数,收到:1.0"},
      {"seq a string", "image", "img", "image_add", with(image_add(), "seq", "1"),
       "payload 的 seq 期待整数,收到:\"1\""},
      {"mime outside the list", "image", "img", "image_add", with(image_add(), "mime", "image/bmp"),
       "image_add 的 mime 不在白名单:image/bmp"},
      {"mime in upper case", "image", "img", "image_add", with(image_add(), "mime", "IMAGE/PNG"),
       "image_add 的 mime 不在白名单:IMAGE/PNG"},
      {"bytes 0", "image", "img", "image_add", with(image_add(), "bytes", 0),
       "image_add 的 bytes 越界:0"},
      {"bytes 33554433", "image", "img", "image_add", with(image_add(), "bytes", 33'554'433),
       "image_add 的 bytes 越界:33554433"},
      {"bytes missing", "image", "img", "image_add", without(image_add(), "bytes"),
       "payload 的 bytes 期待整数,收到:(缺失)"},
      {"sha256 upper case", "image", "img", "image_add",
       with(image_add(), "sha256", std::string(64, 'A')),
       "image_add 的 sha256 必带且为 64 位小写 hex(严格纪元),收到:\"" + std::string(64, 'A') +
           "\""},
      {"sha256 of 63 digits", "image", "img", "image_add",
       with(image_add(), "sha256", std::string(63, 'a')),
       "image_add 的 sha256 必带且为 64 位小写 hex(严格纪元),收到:\"" + std::string(63, 'a') +
           "\""},
      {"sha256 missing", "image", "img", "image_add", without(image_add(), "sha256"),
       "image_add 的 sha256 必带且为 64 位小写 hex(严格纪元),收到:(缺失)"},
      {"seq is checked before sha256", "image", "img", "image_add",
       without(with(image_add(), "seq", 0), "sha256"), "image_add 的 seq 越界(1..=1000000):0"},
      {"image_tombstone item_id missing", "image", "img", "image_tombstone", json::object(),
       "payload 的 item_id 期待字符串,收到:(缺失)"},
  });
}

// The space has a single record, so its entity id must be "profile" in that exact case, and this
// is settled before the field is looked at. A device is named by its canonical ULID, where the
// strict form is not required.
TEST(ShapeTest, SpaceAndDevice) {
  // Null clears a name or an alias. An empty name is refused rather than taken as a second way to
  // clear it, and outer white space is refused rather than trimmed.
  run({
      {"space name", "space", "profile", "set_field", set("name", "工作")},
      {"space name cleared", "space", "profile", "set_field", set("name", nullptr)},
      {"space entity id main", "space", "main", "set_field", set("name", "工作"),
       "space op 的 entity_id 必须是 'profile'(单例寄存器),收到:main"},
      {"space entity id is checked before the field", "space", "Profile", "set_field",
       set("colour", 1), "space op 的 entity_id 必须是 'profile'(单例寄存器),收到:Profile"},
      {"space unknown field", "space", "profile", "set_field", set("title", "x"),
       "space set_field 不认识的字段:title", U},
      {"space name empty", "space", "profile", "set_field", set("name", ""),
       "space name 不得为空串(清名用 null)"},
      {"space value missing", "space", "profile", "set_field", json{{"field", "name"}},
       "payload 缺 value 键"},
      {"device alias", "device", kDevice, "set_field", set("alias", "笔记本")},
      {"device id need not be strict", "device", kNotStrict, "set_field", set("alias", nullptr)},
      {"device entity id lower case", "device", "01arz3ndektsv4rrffq69g5faz", "set_field",
       set("alias", "x"),
       "device op 的 entity_id 必须是 26 位规范 ULID(设备身份),收到:01arz3ndektsv4rrffq69g5faz"},
      {"device unknown field", "device", kDevice, "set_field", set("name", "x"),
       "device set_field 不认识的字段:name", U},
      {"device alias padded", "device", kDevice, "set_field", set("alias", " x"),
       "device alias 带首尾空白(非规范):\" x\""},
  });
}

TEST(ShapeTest, Comments) {
  // The sentence lists the required keys in this fixed order, but the received keys
  // alphabetically, because the JSON library keeps object members sorted by name. Expected texts
  // for new rows must follow both orders.
  const std::string expected = "[\"item_id\",\"content\",\"created_at\",\"born_device\"]";
  // The keys are compared by name and not just counted: the row with author in place of
  // born_device still has four. created_at can fail in two ways. A text that is no date-time gets
  // the parser's reason, while a valid time in another form is refused for its form, even where it
  // means the same instant, as 08:00 at +08:00 does for midnight UTC. Unlike an item's tombstone,
  // a comment's needs a valid entity id and an empty object, so null is refused.
  run({
      {"create", "comment", kComment, "create", comment_create()},
      {"create with an author", "comment", kComment, "create",
       with(comment_create(), "born_device", kNotStrict)},
      {"create content at the limit", "comment", kComment, "create",
       with(comment_create(), "content", kLongest)},
      {"tombstone", "comment", kComment, "tombstone", json::object()},
      {"entity id not a ULID", "comment", "c1", "create", comment_create(),
       "comment op 的 entity_id 必须是 26 位规范 ULID,收到:c1"},
      {"payload an array", "comment", kComment, "create", json::array(),
       "comment create 的 payload 必须是对象"},
      {"a fifth key", "comment", kComment, "create", with(comment_create(), "extra", 1),
       "comment create 的 payload 必须恰含 " + expected +
           ",收到:[\"born_device\",\"content\",\"created_at\",\"extra\",\"item_id\"]"},
      {"born_device missing", "comment", kComment, "create",
       without(comment_create(), "born_device"),
       "comment create 的 payload 必须恰含 " + expected +
           ",收到:[\"content\",\"created_at\",\"item_id\"]"},
      {"four keys, one of them wrong", "comment", kComment, "create",
       with(without(comment_create(), "born_device"), "author", nullptr),
       "comment create 的 payload 必须恰含 " + expected +
           ",收到:[\"author\",\"content\",\"created_at\",\"item_id\"]"},
      {"empty payload", "comment", kComment, "create", json::object(),
       "comment create 的 payload 必须恰含 " + expected + ",收到:[]"},
      {"item_id not a ULID", "comment", kComment, "create", with(comment_create(), "item_id", "x"),
       "comment create 的 item_id 必须是 26 位规范 ULID,收到:x"},
      {"item_id a number", "comment", kComment, "create", with(comment_create(), "item_id", 5),
       "payload 的 item_id 期待字符串,收到:5"},
      {"content a number", "comment", kComment, "create", with(comment_create(), "content", 5),
       "payload 的 content 期待字符串,收到:5"},
      {"content too long", "comment", kComment, "create",
       with(comment_create(), "content", kTooLong), kTooLongText},
      {"created_at without a fraction", "comment", kComment, "create",
       with(comment_create(), "created_at", "2025-01-01T00:00:00Z"),
       "comment created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:"
       "\"2025-01-01T00:00:00Z\""},
      {"created_at with an offset", "comment", kComment, "create",
       with(comment_create(), "created_at", "2025-01-01T08:00:00.000+08:00"),
       "comment created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:"
       "\"2025-01-01T08:00:00.000+08:00\""},
      {"created_at no date-time", "comment", kComment, "create",
       with(comment_create(), "created_at", "nope"),
       "comment created_at 非合法 RFC3339 时间戳(\"nope\"):年份须为 4 位数字"},
      {"born_device not a ULID", "comment", kComment, "create",
       with(comment_create(), "born_device", "x"),
       "comment create 的 born_device 必须是 26 位规范 ULID 或 null(作者未知),收到:\"x\""},
      {"born_device a number", "comment", kComment, "create",
       with(comment_create(), "born_device", 7),
       "comment create 的 born_device 必须是 26 位规范 ULID 或 null(作者未知),收到:7"},
      {"tombstone with a member", "comment", kComment, "tombstone", json{{"a", 1}},
       "comment tombstone 的 payload 必须是空对象,收到:{\"a\":1}"},
      {"tombstone payload null", "comment", kComment, "tombstone", nullptr,
       "comment tombstone 的 payload 必须是空对象,收到:null"},
      {"tombstone entity id", "comment", "c1", "tombstone", json::object(),
       "comment op 的 entity_id 必须是 26 位规范 ULID,收到:c1"},
  });
}

TEST(ShapeTest, BoardColumns) {
  const std::string expected = "[\"title\",\"kind\",\"system\",\"position\",\"created_at\"]";
  run({
      {"create", "board_column", kColumn, "create", column_create()},
      {"create title at the limit", "board_column", kColumn, "create",
       with(column_create(), "title", kLongest)},
      {"set_field on todo", "board_column", "todo", "set_field", set("title", "待办事项")},
      {"set_field position", "board_column", kColumn, "set_field", set("position", "a7")},
      {"tombstone", "board_column", kColumn, "tombstone", json::object()},
      {"tombstone on done", "board_column", "done", "tombstone", json::object()},
      {"create on todo", "board_column", "todo", "create", column_create(),
       "board_column create 的 entity_id 必须是 26 位严格 ULID(六个种子不发 create),收到:todo"},
      {"create on a canonical id that is not strict", "board_column", kNotStrict, "create",
       column_create(),
       "board_column create 的 entity_id 必须是 26 位严格 ULID(六个种子不发 create),收到:" +
           kNotStrict},
      {"create payload not an object", "board_column", kColumn, "create", "x",
       "board_column create 的 payload 必须是对象"},
      {"create with a sixth key", "board_column", kColumn, "create",
       with(column_create(), "color", "red"),
       "board_column create 的 payload 必须恰含 " + expected +
           ",收到:[\"color\",\"created_at\",\"kind\",\"position\",\"system\",\"title\"]"},
      {"create without position", "board_column", kColumn, "create",
       without(column_create(), "position"),
       "board_column create 的 payload 必须恰含 " + expected +
           ",收到:[\"created_at\",\"kind\",\"system\",\"title\"]"},
      {"create title a number", "board_column", kColumn, "create",
       with(column_create(), "title", 1), "board_column 字段 title 期待字符串,收到:1"},
      {"create title too long", "board_column", kColumn, "create",
       with(column_create(), "title", kTooLong), kTooLongText},
      {"create title length before kind", "board_column", kColumn, "create",
       with(with(column_create(), "title", kTooLong), "kind", "idea"), kTooLongText},
      {"create kind idea", "board_column", kColumn, "create", with(column_create(), "kind", "idea"),
       "board_column create 的 kind 只能是 'task'(用户建不出灵感列),收到:\"idea\""},
      {"create system true", "board_column", kColumn, "create",
       with(column_create(), "system", true),
       "board_column create 的 system 只能是 false(系统列由 schema 提供),收到:true"},
      {"create system 0", "board_column", kColumn, "create", with(column_create(), "system", 0),
       "board_column create 的 system 只能是 false(系统列由 schema 提供),收到:0"},
      {"create position null", "board_column", kColumn, "create",
       with(column_create(), "position", nullptr),
       "board_column 字段 position 不接受 null(排序键永不清)"},
      {"create position not canonical", "board_column", kColumn, "create",
       with(column_create(), "position", "a10"), "排序键小数段不得以 '0' 结尾(非规范形态):\"a10\""},
      {"create position a number", "board_column", kColumn, "create",
       with(column_create(), "position", 6), "board_column position 期待 frindex 键字符串,收到:6"},
      {"create created_at with +00:00", "board_column", kColumn, "create",
       with(column_create(), "created_at", "2025-01-01T00:00:00.000+00:00"),
       "board_column created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:"
       "\"2025-01-01T00:00:00.000+00:00\""},
      {"create created_at a number", "board_column", kColumn, "create",
       with(column_create(), "created_at", 0), "payload 的 created_at 期待字符串,收到:0"},
      {"set_field on inbox", "board_column", "inbox", "set_field", set("title", "x"),
       "board_column inbox 是系统列(灵感两列),永不接受任何 op(不变量 2)"},
      {"the target is checked before the field", "board_column", "filed", "set_field",
       set("colour", "x"), "board_column filed 是系统列(灵感两列),永不接受任何 op(不变量 2)"},
      {"set_field on a seed id in upper case", "board_column", "TODO", "set_field",
       set("title", "x"),
       "board_column op 的 entity_id 既不是内置任务列、也不是 26 位严格 ULID:TODO"},
      {"set_field kind", "board_column", kColumn, "set_field", set("kind", "idea"),
       "board_column 字段 kind 是出生/墓碑字段,协议禁 set_field"},
      {"set_field tombstoned_at", "board_column", kColumn, "set_field",
       set("tombstoned_at", nullptr),
       "board_column 字段 tombstoned_at 是出生/墓碑字段,协议禁 set_field"},
      {"set_field unknown field", "board_column", kColumn, "set_field", set("colour", "red"),
       "board_column set_field 不认识的字段:colour", U},
      {"set_field title a number", "board_column", kColumn, "set_field", set("title", 1),
       "board_column 字段 title 期待字符串,收到:1"},
      {"set_field title too long", "board_column", "todo", "set_field", set("title", kTooLong),
       kTooLongText},
      {"set_field position null", "board_column", kColumn, "set_field", set("position", nullptr),
       "board_column 字段 position 不接受 null(排序键永不清)"},
      {"tombstone on filed", "board_column", "filed", "tombstone", json::object(),
       "board_column filed 是系统列(灵感两列),永不接受任何 op(不变量 2)"},
      {"tombstone with a member", "board_column", kColumn, "tombstone", json{{"a", 1}},
       "board_column tombstone 的 payload 必须是空对象,收到:{\"a\":1}"},
  });
}

}  // namespace
}  // namespace quorvel::replay
