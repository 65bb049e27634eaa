/*
 * Converts repository rows to JSON by moving their texts member by member, so a row is spent once
 * its record is built. Nested rows go through list_of, which applies one of these same functions
 * to each element; a topic inside a card thus has the same shape as one inside an idea.
 */
#include "commands/records.h"

namespace quorvel::app_lib::records {

// Only absence becomes null: a present but empty text stays "".
Json optional_text(std::optional<std::string> value) {
  return value ? Json(std::move(*value)) : Json(nullptr);
}

Json inbox_item(repo::ItemRow row) {
  Json item;
  item["id"] = std::move(row.id);
  item["content"] = std::move(row.content);
  item["created_at"] = std::move(row.created_at);
  return item;
}

Json topic_ref(repo::TagRef ref) {
  Json item;
  item["id"] = std::move(ref.id);
  item["title"] = std::move(ref.title);
  item["color"] = optional_text(std::move(ref.color));
  // Written out although it is fixed, so that the record has the same keys as topic_item.
  item["kind"] = nullptr;
  return item;
}

Json topic_item(repo::TopicRow row) {
  Json item;
  item["id"] = std::move(row.id);
  item["title"] = std::move(row.title);
  item["color"] = optional_text(std::move(row.color));
  item["kind"] = optional_text(std::move(row.kind));
  return item;
}

Json topic_tree_item(repo::TopicTree tree) {
  Json item;
  item["id"] = std::move(tree.id);
  item["title"] = std::move(tree.title);
  item["color"] = optional_text(std::move(tree.color));
  item["position"] = optional_text(std::move(tree.position));
  item["kind"] = optional_text(std::move(tree.kind));
  // list_of moves the elements out of the vector, so tree.notes must not be read after this.
  item["notes"] = list_of(tree.notes, inbox_item);
  return item;
}

Json processed_item(repo::OrganizedRow row) {
  Json item;
  item["id"] = std::move(row.id);
  item["content"] = std::move(row.content);
  item["created_at"] = std::move(row.created_at);
  item["stage"] = std::move(row.stage);
  item["born_device"] = optional_text(std::move(row.born_device));
  item["topics"] = list_of(row.topics, topic_ref);
  return item;
}

Json task_item(repo::TaskRow row) {
  Json item;
  item["id"] = std::move(row.id);
  // The keys differ from the row here: content goes out as "title" and stage as "status".
  item["title"] = std::move(row.content);
  item["status"] = std::move(row.stage);
  item["created_at"] = std::move(row.created_at);
  item["due_on"] = optional_text(std::move(row.due_on));
  // Tests presence, not value, and wraps the value in its own type instead of going through
  // optional_text.
  item["priority"] = row.priority ? Json(*row.priority) : Json(nullptr);
  item["sealed_at"] = optional_text(std::move(row.sealed_at));
  item["done_at"] = optional_text(std::move(row.done_at));
  item["born_device"] = optional_text(std::move(row.born_device));
  item["topics"] = list_of(row.topics, topic_ref);
  return item;
}

}  // namespace quorvel::app_lib::records
