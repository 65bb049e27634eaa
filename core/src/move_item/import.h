// The second step of moving an item to another space: writing a package into
// the target space as a new item with its topics, images and comments, and
// appending every op another device of the target needs to rebuild the same
// rows. Nothing keeps the source's ids: the item, each image and each comment
// get ids minted here; topics are matched by exact title; image numbers stay
// as they were, so the content's "图N" references keep their pictures.
//
// One deferred transaction on the target connection: the target gets the
// whole item or nothing. The caller holds the target space's database lock
// and then its clock lock for the whole call, and no lock of the source.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"
#include "move_item/package.h"

namespace quorvel::move_item {

// Returns the moved item's id in the target. Refuses overlong content before
// any transaction; checks that the package's target column follows from its
// source column and that the target's built-in columns are sound; every
// failure after BEGIN rolls back all of it (the stored clock watermark too).
Result<std::string> import(db::Connection& conn, clock::Clock& clock, const MovePackage& package);

// A new ULID that neither `table` holds now nor any op of `entity` ever
// named (also of rows deleted long ago or made on another device); at most
// eight attempts. The pairs are ("items", "item"), ("item_image", "image")
// and ("item_comment", "comment"); any other is a programming error.
Result<std::string> fresh_id(db::Connection& conn, std::string_view table, std::string_view entity);

// One comment row of the moved item; every text is borrowed from the package
// or from the ids minted for the target.
struct MovedComment {
  std::string_view id;
  std::string_view item_id;
  std::string_view content;
  std::string_view created_at;
};

// Inserts the comment rows without an author (born_device NULL) under the
// replay flag, the one writer context that lets a comment be stored that was
// not written on this device; the flag is cleared again before returning.
// Takes over the caller's open transaction and hands it back; on failure it
// rolls the transaction back itself, so the caller's transaction has ended.
Result<db::Transaction> insert_moved_comment_rows(db::Connection& conn, db::Transaction transaction,
                                                  std::span<const MovedComment> comments);

}  // namespace quorvel::move_item
