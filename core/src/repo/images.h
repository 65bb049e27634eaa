// The repository's SQL over the image rows of items: handing out image
// numbers from the per-item counter, inserting an image, reading its bytes,
// finding its item and listing an item's images by number. Each function runs
// one statement inside the caller's transaction, binds every value as a
// parameter and returns the database error unchanged; one-row reads return an
// absent value when nothing matches. No op is written here.
//
// No state of its own; the caller holds the space's database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::repo {

// One image of an item as listed: its id, its number within the item and its type.
struct ImageRef {
  std::string id;
  int64_t seq = 0;
  std::string mime;

  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

// The stored bytes of one image and their type.
struct ImageData {
  std::vector<unsigned char> data;
  std::string mime;
};

// Raises the item's counter by one (creating it at 1) and returns the new
// number. Numbers of removed images are never handed out again. Checks no
// upper limit: the caller does.
Result<int64_t> next_image_seq(db::Connection& conn, std::string_view item_id);

// Inserts one image row stamped with now_iso and returns the rows inserted.
// The caller chooses the id and the number. The bytes are bound without an
// extra copy, so they must stay alive for the call, which they do.
Result<int64_t> insert_item_image(db::Connection& conn, std::string_view image_id,
                                  std::string_view item_id, int64_t seq,
                                  std::span<const unsigned char> data, std::string_view mime);

Result<std::optional<ImageData>> item_image_data(db::Connection& conn, std::string_view image_id);
Result<std::optional<std::string>> item_image_owner(db::Connection& conn,
                                                    std::string_view image_id);

// The item's images, by number ascending.
Result<std::vector<ImageRef>> list_item_images(db::Connection& conn, std::string_view item_id);

}  // namespace quorvel::repo
