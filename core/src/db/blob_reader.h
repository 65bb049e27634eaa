// Incremental, read-only access to one BLOB value, so that a large image is
// read a piece at a time instead of loaded whole. RAII over sqlite3_blob.
// Same thread rules as Connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::db {

class BlobReader {
 public:
  // Opens column `column` of row `rowid` of `table` in database `schema`
  // ("main" or an attached name).
  static Result<BlobReader> open(Connection& conn, const std::string& schema,
                                 const std::string& table, const std::string& column,
                                 int64_t rowid);
  BlobReader(BlobReader&& other) noexcept;
  BlobReader& operator=(BlobReader&& other) noexcept;
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  ~BlobReader();

  int64_t size() const;
  // Fills `out` from byte `offset` on; reading past the end fails.
  Status read(int64_t offset, std::span<uint8_t> out);

 private:
  BlobReader(sqlite3_blob* blob, sqlite3* owner) : blob_(blob), owner_(owner) {}
  sqlite3_blob* blob_ = nullptr;
  sqlite3* owner_ = nullptr;
};

}  // namespace quorvel::db
