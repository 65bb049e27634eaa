// The baseline of a space: the ordered ops that state its present rows, as
// if the space had been built from nothing by one device. Compaction writes
// them as the whole new op log, so every row must be backed by them alone.
// Reads only, inside the caller's transaction.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/sqlite.h"
#include "epoch/image_digests.h"

namespace quorvel::epoch {

struct BaselineOp {
  std::string entity;
  std::string entity_id;
  std::string kind;
  nlohmann::json payload;  // an object; its members sort by key
  bool operator==(const BaselineOp&) const = default;
};

// Table by table (space name, device aliases, topics, board columns, items,
// topic links, images, comments), each in its fixed row order, so that
// every op comes after the rows it refers to. A database failure (also a
// value of the wrong type) gives the database's text, and no list. With
// `digests`, an image row read again unchanged takes its known digest.
Result<std::vector<BaselineOp>> synthesize_baseline(db::Connection& conn, ImageDigests* digests = nullptr);

}  // namespace quorvel::epoch
