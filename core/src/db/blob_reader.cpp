/*
 * Wraps a SQLite incremental blob handle for ranged reads. A reader gets its handle from open(),
 * moves hand it on and leave null behind, and the last holder closes it. The connection pointer is
 * only borrowed for error reports, so it must outlive the reader.
 */
#include "db/blob_reader.h"

#include <climits>
#include <utility>

namespace quorvel::db {

Result<BlobReader> BlobReader::open(Connection& conn, const std::string& schema,
                                    const std::string& table, const std::string& column,
                                    int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  const int rc = sqlite3_blob_open(conn.raw(), schema.c_str(), table.c_str(), column.c_str(),
                                   rowid, /*flags=*/0, &blob);
  if (rc != SQLITE_OK) {
    // Built before the close below, because a further SQLite call on the connection may replace
    // its error details.
    Error error = error_from(conn.raw(), rc);
    // A failed open may still hand back a handle that must be closed.
    if (blob != nullptr) sqlite3_blob_close(blob);
    return error;
  }
  return BlobReader(blob, conn.raw());
}

BlobReader::BlobReader(BlobReader&& other) noexcept
    : blob_(std::exchange(other.blob_, nullptr)), owner_(other.owner_) {}

BlobReader& BlobReader::operator=(BlobReader&& other) noexcept {
  if (this != &other) {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
    blob_ = std::exchange(other.blob_, nullptr);
    owner_ = other.owner_;
  }
  return *this;
}

BlobReader::~BlobReader() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
}

int64_t BlobReader::size() const { return sqlite3_blob_bytes(blob_); }

Status BlobReader::read(int64_t offset, std::span<uint8_t> out) {
  // Both values are narrowed to int below, so an offset of 2147483648 is refused here instead of
  // wrapping negative.
  if (offset < 0 || offset > INT_MAX || out.size() > static_cast<size_t>(INT_MAX)) {
    return Error{"blob read out of range", SQLITE_RANGE};
  }
  const int rc = sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()),
                                   static_cast<int>(offset));
  if (rc != SQLITE_OK) return error_from(owner_, rc);
  return {};
}

}  // namespace quorvel::db
