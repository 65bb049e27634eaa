// No op of the log may wait for something that never comes: replayed live,
// such an op would stay parked for good. Orphans name a target or parent
// with no row, no create op and no earlier tombstone; inversions name a
// parent whose create op is not older than the op itself.
#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "sync/boot/audit_count.h"
#include "sync/boot/op_backed_audits.h"

namespace quorvel::sync::boot {
namespace {

// A count query with the sentence for a nonzero result; zero means the check passes. The link and
// image inversions are kept as bare queries because they share one sentence.
struct Check {
  std::string_view sql;
  // One {} for the count.
  std::string_view failure;
};

// Three things excuse a set_field: the item's row, a create of any HLC, or a strictly older
// tombstone. Without row or create, a set_field at HLC 5 is excused by a tombstone at 3 but not by
// one at 7. A create at 9 also excuses it here, and the inversion check then counts it.
constexpr Check kItemSetFieldOrphans = {
    "SELECT COUNT(*) FROM oplog o WHERE o.entity = 'item' AND o.kind = 'set_field' AND NOT "
    "EXISTS (SELECT 1 FROM items r WHERE r.id = o.entity_id) AND NOT EXISTS (SELECT 1 FROM oplog "
    "x WHERE x.entity = 'item' AND x.entity_id = o.entity_id AND (x.kind = 'create' OR (x.kind = "
    "'tombstone' AND x.hlc < o.hlc)))",
    "导入后语义审计:{} 条 item set_field 指向无行且无 tombstone 的实体(孤儿,live 挂起),整体回滚"};

// A set_field is inverted when some create of its entity is not older, that
// is when the newest create is not: one pass over the creates and one over
// each entity's ops, where asking every set_field for its entity's creates
// would read each entity's ops once per set_field.
constexpr Check kItemSetFieldInversions = {
    "SELECT COUNT(*) FROM (SELECT entity_id, MAX(hlc) AS born FROM oplog WHERE entity = 'item' "
    "AND kind = 'create' GROUP BY entity_id) AS c JOIN oplog AS o ON o.entity = 'item' AND "
    "o.entity_id = c.entity_id WHERE o.kind = 'set_field' AND o.hlc <= c.born",
    "导入后语义审计:{} 条 item set_field 的 create 晚于它(set-before-create,live 挂起),整体回滚"};

// The same three excuses as for items, against the topics table. The entity filter in the inner
// query matters: without it, an item's create under the same id would excuse a topic op.
constexpr Check kTopicSetFieldOrphans = {
    "SELECT COUNT(*) FROM oplog o WHERE o.entity = 'topic' AND o.kind = 'set_field' AND NOT "
    "EXISTS (SELECT 1 FROM topics r WHERE r.id = o.entity_id) AND NOT EXISTS (SELECT 1 FROM "
    "oplog x WHERE x.entity = 'topic' AND x.entity_id = o.entity_id AND (x.kind = 'create' OR "
    "(x.kind = 'tombstone' AND x.hlc < o.hlc)))",
    "导入后语义审计:{} 条 topic set_field 指向无行且无 tombstone 的实体(孤儿,live 挂起),整体回滚"};

// An equal HLC counts as inverted: with the newest create at 4, a set_field at 4 is counted and
// one at 5 is not. Topics without a create drop out of the join and are left to the orphan check.
constexpr Check kTopicSetFieldInversions = {
    "SELECT COUNT(*) FROM (SELECT entity_id, MAX(hlc) AS born FROM oplog WHERE entity = 'topic' "
    "AND kind = 'create' GROUP BY entity_id) AS c JOIN oplog AS o ON o.entity = 'topic' AND "
    "o.entity_id = c.entity_id WHERE o.kind = 'set_field' AND o.hlc <= c.born",
    "导入后语义审计:{} 条 topic set_field 的 create 晚于它(set-before-create,live 挂起),整体回滚"};

// A link op has two parents, read from its payload rather than from entity_id, and each needs its
// own excuse. One missing parent is enough to count the op, and an op missing both still counts
// once. link_remove is held to the same rule as link_add.
constexpr Check kLinkOrphans = {
    "SELECT COUNT(*) FROM oplog o WHERE o.entity = 'link' AND o.kind IN "
    "('link_add','link_remove') AND ( (NOT EXISTS (SELECT 1 FROM items i WHERE i.id = "
    "json_extract(o.payload,'$.item_id')) AND NOT EXISTS (SELECT 1 FROM oplog xi WHERE "
    "xi.entity='item' AND xi.entity_id = json_extract(o.payload,'$.item_id') AND "
    "(xi.kind='create' OR (xi.kind='tombstone' AND xi.hlc < o.hlc)))) OR (NOT EXISTS (SELECT 1 "
    "FROM topics t WHERE t.id = json_extract(o.payload,'$.topic_id')) AND NOT EXISTS (SELECT 1 "
    "FROM oplog xt WHERE xt.entity='topic' AND xt.entity_id = json_extract(o.payload,'$.topic_id') "
    "AND (xt.kind='create' OR (xt.kind='tombstone' AND xt.hlc < o.hlc)))))",
    "导入后语义审计:{} 条 link op 的 item_id/topic_id 无行且无 tombstone(孤儿,live 挂起),整体回滚"};

// Either parent's create at or after the op makes it inverted, and an op with both parents late
// counts once. A parent without any create matches nothing here, since that case belongs to
// kLinkOrphans.
constexpr std::string_view kLinkInversions =
    "SELECT COUNT(*) FROM oplog o WHERE o.entity = 'link' AND o.kind IN "
    "('link_add','link_remove') AND ( EXISTS (SELECT 1 FROM oplog ci WHERE ci.entity='item' AND "
    "ci.entity_id=json_extract(o.payload,'$.item_id') AND ci.kind='create' AND ci.hlc >= o.hlc) "
    "OR EXISTS (SELECT 1 FROM oplog ct WHERE ct.entity='topic' AND "
    "ct.entity_id=json_extract(o.payload,'$.topic_id') AND ct.kind='create' AND ct.hlc >= "
    "o.hlc))";

constexpr std::string_view kImageInversions =
    "SELECT COUNT(*) FROM oplog o WHERE o.entity='image' AND o.kind='image_add' AND EXISTS "
    "(SELECT 1 FROM oplog ci WHERE ci.entity='item' AND "
    "ci.entity_id=json_extract(o.payload,'$.item_id') AND ci.kind='create' AND ci.hlc >= o.hlc)";

// Judged by the item that the payload names, not by the image's own row.
constexpr Check kImageOrphans = {
    "SELECT COUNT(*) FROM oplog o WHERE o.entity='image' AND o.kind='image_add' AND NOT EXISTS "
    "(SELECT 1 FROM items i WHERE i.id = json_extract(o.payload,'$.item_id')) AND NOT EXISTS "
    "(SELECT 1 FROM oplog x WHERE x.entity='item' AND x.entity_id = "
    "json_extract(o.payload,'$.item_id') AND (x.kind='create' OR (x.kind='tombstone' AND x.hlc < "
    "o.hlc)))",
    "导入后语义审计:{} 条 image_add 的宿主无行且无更早 tombstone(孤儿,live 挂起),整体回滚"};

// Tombstones are checked along with set_fields, so the strict HLC comparison also keeps a
// tombstone from excusing itself. With no row and no create, a lone tombstone at 5 is counted,
// while a second one at 8 is excused by the first. Seed columns have no create op and pass through
// their row.
constexpr Check kColumnOrphans = {
    "SELECT COUNT(*) FROM oplog o WHERE o.entity = 'board_column' AND o.kind IN ('set_field', "
    "'tombstone') AND NOT EXISTS (SELECT 1 FROM board_column c WHERE c.id = o.entity_id) AND NOT "
    "EXISTS (SELECT 1 FROM oplog x WHERE x.entity = 'board_column' AND x.entity_id = o.entity_id "
    "AND (x.kind = 'create' OR (x.kind = 'tombstone' AND x.hlc < o.hlc)))",
    "导入后语义审计:{} 条 board_column op 指向无行且无 create 背书的列(孤儿,live 挂起),整体回滚"};

// A seed column has no create op, so its ops can never be counted as inverted.
constexpr Check kColumnInversions = {
    "SELECT COUNT(*) FROM oplog o WHERE o.entity = 'board_column' AND o.kind IN ('set_field', "
    "'tombstone') AND EXISTS (SELECT 1 FROM oplog c WHERE c.entity = 'board_column' AND "
    "c.entity_id = o.entity_id AND c.kind = 'create' AND c.hlc >= o.hlc)",
    "导入后语义审计:{} 条 board_column op 的 create 晚于它(set-before-create,live 挂起),整体回滚"};

// The stage sits in a different payload member for each kind: "stage" in a create, "value" in a
// set_field whose field is "stage". Every such op counts, not just the winning one, so a stage
// since overwritten still needs its column's row. A create without a stage yields NULL, which
// equals no column id, and is counted too.
constexpr Check kStagesWithoutColumn = {
    "SELECT COUNT(*) FROM ( SELECT CASE WHEN o.kind = 'create' THEN json_extract(o.payload, "
    "'$.stage') ELSE json_extract(o.payload, '$.value') END AS col FROM oplog o WHERE o.entity = "
    "'item' AND (o.kind = 'create' OR (o.kind = 'set_field' AND json_extract(o.payload, "
    "'$.field') = 'stage')) ) s WHERE NOT EXISTS (SELECT 1 FROM board_column c WHERE c.id = "
    "s.col)",
    "导入后语义审计:{} 条 item op 的 stage 指向本库没有行的看板列(live 挂起),整体回滚"};

// Only comment creates are tested, by the item they hang on; other comment ops are not looked at
// here.
constexpr Check kCommentOrphans = {
    "SELECT COUNT(*) FROM oplog o WHERE o.entity='comment' AND o.kind='create' AND NOT EXISTS "
    "(SELECT 1 FROM items i WHERE i.id = json_extract(o.payload,'$.item_id')) AND NOT EXISTS "
    "(SELECT 1 FROM oplog x WHERE x.entity='item' AND x.entity_id = "
    "json_extract(o.payload,'$.item_id') AND (x.kind='create' OR (x.kind='tombstone' AND x.hlc < "
    "o.hlc)))",
    "导入后语义审计:{} 条 comment create 的宿主无行且无更早 tombstone(孤儿,live 挂起),整体回滚"};

constexpr Check kCommentInversions = {
    "SELECT COUNT(*) FROM oplog o WHERE o.entity='comment' AND o.kind='create' AND EXISTS "
    "(SELECT 1 FROM oplog ci WHERE ci.entity='item' AND "
    "ci.entity_id=json_extract(o.payload,'$.item_id') AND ci.kind='create' AND ci.hlc >= o.hlc)",
    "导入后语义审计:{} 条 comment create 的宿主 create 晚于它(live 挂起),整体回滚"};

// The sentence comes from a struct member, so fmt::runtime is needed and the placeholder is not
// checked at compile time. A failed query returns its own error before any count is judged.
Status run_check(db::Connection& conn, const Check& check) {
  QV_ASSIGN(int64_t found, count_of(conn, check.sql));
  if (found > 0) return fail(fmt::format(fmt::runtime(check.failure), found));
  return {};
}

}  // namespace

// The order of the lists is the order in which failures are reported, and the first one ends the
// audit.
Status audit_op_preconditions(db::Connection& conn) {
  for (const Check* check : {&kItemSetFieldOrphans, &kItemSetFieldInversions,
                             &kTopicSetFieldOrphans, &kTopicSetFieldInversions, &kLinkOrphans}) {
    QV_TRY(run_check(conn, *check));
  }
  // Links and images whose parent create comes later are counted here but
  // judged together after every other check: an orphan is the graver fault
  // and is named first.
  QV_ASSIGN(int64_t link_inversions, count_of(conn, kLinkInversions));
  QV_ASSIGN(int64_t image_inversions, count_of(conn, kImageInversions));
  for (const Check* check : {&kImageOrphans, &kColumnOrphans, &kColumnInversions,
                             &kStagesWithoutColumn, &kCommentOrphans, &kCommentInversions}) {
    QV_TRY(run_check(conn, *check));
  }
  // With two link inversions and one image inversion the sentence reports 3. Had any check in the
  // loop above failed, that failure would have been returned and these counts dropped.
  const int64_t inversions = link_inversions + image_inversions;
  if (inversions > 0) {
    return fail(fmt::format(
        "导入后语义审计:{} 条 link/image_add 的父 create 晚于它(依赖倒序,live 挂起),整体回滚",
        inversions));
  }
  return {};
}

}  // namespace quorvel::sync::boot
