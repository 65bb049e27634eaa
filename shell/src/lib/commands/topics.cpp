#include "commands/topics.h"

#include "commands/records.h"
#include "commands/space_frame.h"
#include "notes/filing.h"
#include "notes/merging.h"
#include "notes/topics.h"
#include "repo/topics.h"

namespace quorvel::app_lib::topic_cmd {
namespace {

using records::inbox_item;
using records::list_of;
using records::optional_text;
using records::topic_item;

std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// A write whose core operation answers nothing.
template <class Op>
CommandResult write_null(App& app, const std::string& space_id, Op&& op) {
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_TRY(op(conn, clock));
    return Json(nullptr);
  });
}

// A write whose core operation answers an id.
template <class Op>
CommandResult write_id(App& app, const std::string& space_id, Op&& op) {
  return in_write_frame(app, space_id, [&](db::Connection& conn, clock::Clock& clock) -> CommandResult {
    QV_ASSIGN(std::string id, op(conn, clock));
    return Json(std::move(id));
  });
}

Json topic_tree_item(repo::TopicTree tree) {
  Json item;
  item["id"] = std::move(tree.id);
  item["title"] = std::move(tree.title);
  item["color"] = optional_text(std::move(tree.color));
  item["position"] = optional_text(std::move(tree.position));
  item["kind"] = optional_text(std::move(tree.kind));
  item["notes"] = list_of(tree.notes, inbox_item);
  return item;
}

CommandResult tree_list(App& app, const std::string& space_id,
                        Result<std::vector<repo::TopicTree>> (*read)(db::Connection&)) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto trees, read(conn));
    return list_of(trees, topic_tree_item);
  });
}

}  // namespace

CommandResult list_topic_tree(App& app, const std::string& space_id) {
  return tree_list(app, space_id, repo::topics_with_notes);
}

CommandResult list_topics(App& app, const std::string& space_id) {
  return in_read_frame(app, space_id, [&](db::Connection& conn) -> CommandResult {
    QV_ASSIGN(auto rows, repo::all_topics(conn));
    return list_of(rows, topic_item);
  });
}

CommandResult list_topics_full(App& app, const std::string& space_id) {
  return tree_list(app, space_id, repo::all_topics_with_notes);
}

CommandResult create_topic(App& app, const std::string& space_id, const std::string& title) {
  return write_id(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::create_topic(conn, clock, title);
  });
}

CommandResult update_topic(App& app, const std::string& space_id, const std::string& id,
                           const std::string& title) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::rename_topic(conn, clock, id, title);
  });
}

CommandResult set_topic_color(App& app, const std::string& space_id, const std::string& id,
                              const std::optional<std::string>& color) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::set_topic_color(conn, clock, id, view_of(color));
  });
}

CommandResult reorder_topic(App& app, const std::string& space_id, const std::string& id,
                            const std::optional<std::string>& prev_id,
                            const std::optional<std::string>& next_id) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::reorder_topic(conn, clock, id, view_of(prev_id), view_of(next_id));
  });
}

CommandResult set_topic_kind(App& app, const std::string& space_id, const std::string& id,
                             const std::optional<std::string>& kind) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::set_topic_kind(conn, clock, id, view_of(kind));
  });
}

CommandResult delete_topic(App& app, const std::string& space_id, const std::string& id) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::delete_topic(conn, clock, id);
  });
}

CommandResult file_note_to_topic(App& app, const std::string& space_id, const std::string& id,
                                 const std::optional<std::string>& topic_id,
                                 const std::optional<std::string>& new_title) {
  return write_id(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::file_to_topic(conn, clock, id, view_of(topic_id), view_of(new_title));
  });
}

CommandResult remove_note_topic(App& app, const std::string& space_id, const std::string& id,
                                const std::string& topic_id) {
  return write_null(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::remove_topic(conn, clock, id, topic_id);
  });
}

CommandResult merge_topics(App& app, const std::string& space_id,
                           const std::vector<std::string>& source_ids, const std::string& target_id,
                           const std::optional<std::string>& new_title) {
  return write_id(app, space_id, [&](db::Connection& conn, clock::Clock& clock) {
    return notes::merge_topics(conn, clock, source_ids, target_id, view_of(new_title));
  });
}

}  // namespace quorvel::app_lib::topic_cmd
