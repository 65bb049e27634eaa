// Plain records of listed ideas and their topics, shared by the idea, topic
// and task lists of the repository. Values only; safe to copy across threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::repo {

// One topic linked to a listed item.
struct TagRef {
  std::string id;
  std::string title;
  std::optional<std::string> color;

  friend bool operator==(const TagRef&, const TagRef&) = default;
};

// An idea as shown in the inbox and under a topic.
struct ItemRow {
  std::string id;
  std::string content;
  std::string created_at;

  friend bool operator==(const ItemRow&, const ItemRow&) = default;
};

// An idea with its stage, the device that created it and its topics (in
// topic order).
struct OrganizedRow {
  std::string id;
  std::string content;
  std::string created_at;
  std::string stage;
  std::optional<std::string> born_device;
  std::vector<TagRef> topics;

  friend bool operator==(const OrganizedRow&, const OrganizedRow&) = default;
};

}  // namespace quorvel::repo
