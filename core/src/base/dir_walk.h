// A walk over the names of one directory that goes on past entries it
// fails to read, for the sweeps that must look at every entry they can: a
// failed read is reported and the next entry is read. Stateless; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvel {

// Consecutive failed reads after which the walk ends: the directory stream
// makes no progress (a bad block read again and again), and reading on
// would never end.
inline constexpr size_t kMaxFailedReadsInARow = 8;

// Receives one name ("." and ".." never), as stored bytes, before the next
// entry is read; it may remove the name it was given.
using DirWalkName = std::function<void(std::string_view name)>;
// Receives the error number of one entry that could not be read.
using DirWalkUnreadable = std::function<void(int errnum)>;

// Walks `dir`, one level. Returns 0, or the error number of opening it (then
// nothing was walked). Each failed read is handed to `unreadable` and the
// walk goes on, until kMaxFailedReadsInARow fail in a row.
int walk_dir(const std::filesystem::path& dir, const DirWalkName& name, const DirWalkUnreadable& unreadable);

// The same walk where the reads for which `fails(read)` holds (numbered
// from 0, every read of the stream counted, "." and ".." and failed ones
// included) fail with `errnum` instead of reading.
int walk_dir_failing_reads_for_testing(const std::filesystem::path& dir, const std::function<bool(size_t)>& fails,
                                       int errnum, const DirWalkName& name, const DirWalkUnreadable& unreadable);

}  // namespace quorvel
