#include "move_item/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "move_item/readers.h"
#include "board/audits.h"
#include "notes/topics.h"
#include "oplog/writers.h"
#include "repo/content_limit.h"
#include "repo/images.h"
#include "repo/moved_item.h"
#include "repo/topics.h"

namespace quorvel::move_item {
namespace {

// A new sentence around a failure, keeping its database code.
Error wrapped(std::string message, const Error& cause) {
  return Error{std::move(message), cause.sqlite_code};
}

// The package's target column must be what its source column gives.
Status check_target_stage(const MovePackage& package) {
  QV_ASSIGN(std::string computed, target_stage_for(package.stage, package.kind));
  if (computed != package.target_stage) {
    return fail(fmt::format("{}:移动包的目标列是「{}」,而源身份({}/{})算出的是「{}」",
                            COLUMN_IDENTITY_CONTRADICTS, package.target_stage, package.kind,
                            package.stage, computed));
  }
  return {};
}

Status insert_item(db::Connection& conn, clock::Clock& clock, const MovePackage& package,
                   const std::string& item_id) {
  Result<int64_t> inserted =
      repo::insert_moved_item(conn, item_id, package.content, package.target_stage,
                              package.created_at, package.due_on, package.priority);
  if (!inserted) {
    return wrapped(fmt::format("目标空间落行失败:{}", inserted.error().message), inserted.error());
  }
  if (*inserted != 1) return fail(fmt::format("目标空间落行失败(影响 {} 行)", *inserted));
  QV_TRY(oplog::item_create(conn, clock, item_id));

  // The schema refuses a new row that already carries done_at, so it is
  // stamped right after the insert.
  if (package.done_at) {
    Result<int64_t> stamped =
        conn.execute("UPDATE items SET done_at = ?2 WHERE id = ?1", item_id, *package.done_at);
    if (!stamped) {
      return wrapped(fmt::format("目标空间完成时刻落值失败:{}", stamped.error().message),
                     stamped.error());
    }
    if (*stamped != 1) return fail(fmt::format("目标空间完成时刻落值失败(影响 {} 行)", *stamped));
    QV_TRY(oplog::item_set(conn, clock, item_id, {"done_at"}));
  }
  return {};
}

// The smallest id among the target's topics with exactly this title.
Result<std::optional<std::string>> topic_titled(db::Connection& conn, std::string_view title) {
  return conn.query_text("SELECT id FROM topics WHERE title = ?1 ORDER BY id LIMIT 1", title);
}

// Source topic ids mean nothing here: each distinct title, in byte order, is
// matched to the target's topic of that title or created.
Status link_topics(db::Connection& conn, clock::Clock& clock, const MovePackage& package,
                   const std::string& item_id) {
  std::set<std::string> titles;
  for (const TopicRef& topic : package.topics) titles.insert(topic.title);
  for (const std::string& title : titles) {
    QV_ASSIGN(std::optional<std::string> found, topic_titled(conn, title));
    std::string topic_id;
    if (found) {
      topic_id = std::move(*found);
    } else {
      QV_ASSIGN(topic_id, repo::insert_topic(conn, title));
      QV_TRY(oplog::topic_create(conn, clock, topic_id));
      QV_TRY(notes::assign_new_topic_position(conn, clock, topic_id));
    }
    QV_TRY(repo::link_item_topic(conn, item_id, topic_id));
    QV_TRY(oplog::link_add(conn, clock, item_id, topic_id));
  }
  return {};
}

// Every image under its own number, then the counter at the highest number
// (the source's counter may be higher; only what arrives here counts), then
// the ops, each after the rows it reads back.
Status insert_images(db::Connection& conn, clock::Clock& clock, const MovePackage& package,
                     const std::string& item_id) {
  if (package.images.empty()) return {};
  std::vector<const ImagePack*> by_seq;
  for (const ImagePack& image : package.images) by_seq.push_back(&image);
  std::stable_sort(by_seq.begin(), by_seq.end(),
                   [](const ImagePack* a, const ImagePack* b) { return a->seq < b->seq; });

  std::vector<std::string> image_ids;
  for (const ImagePack* image : by_seq) {
    QV_ASSIGN(std::string image_id, fresh_id(conn, "item_image", "image"));
    Result<int64_t> inserted =
        repo::insert_item_image(conn, image_id, item_id, image->seq, image->data, image->mime);
    if (!inserted) {
      return wrapped(
          fmt::format("目标空间图片落行失败(图{}):{}", image->seq, inserted.error().message),
          inserted.error());
    }
    if (*inserted != 1) {
      return fail(fmt::format("目标空间图片落行失败(图{},影响 {} 行)", image->seq, *inserted));
    }
    image_ids.push_back(std::move(image_id));
  }
  Result<int64_t> counter =
      conn.execute("INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, ?2)", item_id,
                   by_seq.back()->seq);
  if (!counter) {
    return wrapped(fmt::format("目标空间「图N」水位落行失败:{}", counter.error().message),
                   counter.error());
  }
  for (const std::string& image_id : image_ids) QV_TRY(oplog::image_add(conn, clock, image_id));
  return {};
}

}  // namespace

Result<std::string> import(db::Connection& conn, clock::Clock& clock, const MovePackage& package) {
  QV_TRY(repo::ensure_content_fits(package.content));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));

  QV_TRY(check_target_stage(package));
  if (Status audited = board::audit_seed_columns(conn); !audited) {
    return fail(fmt::format("目标空间不可用:{}", audited.error().message));
  }

  QV_ASSIGN(std::string item_id, fresh_id(conn, "items", "item"));
  QV_TRY(insert_item(conn, clock, package, item_id));
  QV_TRY(link_topics(conn, clock, package, item_id));
  QV_TRY(insert_images(conn, clock, package, item_id));

  // All comment ids are minted before any comment row is written.
  std::vector<std::string> comment_ids;
  comment_ids.reserve(package.comments.size());
  for (size_t i = 0; i < package.comments.size(); ++i) {
    QV_ASSIGN(std::string comment_id, fresh_id(conn, "item_comment", "comment"));
    comment_ids.push_back(std::move(comment_id));
  }
  std::vector<MovedComment> moved;
  moved.reserve(package.comments.size());
  for (size_t i = 0; i < package.comments.size(); ++i) {
    moved.push_back(
        {comment_ids[i], item_id, package.comments[i].content, package.comments[i].created_at});
  }
  QV_ASSIGN(db::Transaction resumed, insert_moved_comment_rows(conn, std::move(tx), moved));
  for (const std::string& comment_id : comment_ids) {
    QV_TRY(oplog::comment_create(conn, clock, comment_id));
  }

  QV_TRY(resumed.commit());
  return item_id;
}

}  // namespace quorvel::move_item
