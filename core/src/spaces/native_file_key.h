// The identity of a file on its file system: its device and inode numbers.
// Two paths with equal keys reach the same file (a hard or symbolic link);
// a key taken again later tells whether the name still reaches the file it
// reached before, or was replaced in between. Pure values; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.h"

namespace quorvel::spaces {

struct NativeFileKey {
  uint64_t dev = 0;
  uint64_t ino = 0;

  friend bool operator==(const NativeFileKey&, const NativeFileKey&) = default;
};

// The key of the file the path reaches, symbolic links followed. Fails with
// "读文件身份失败 <path>:<system error>".
Result<NativeFileKey> native_file_key(const std::filesystem::path& path);

}  // namespace quorvel::spaces

template <>
struct std::hash<quorvel::spaces::NativeFileKey> {
  size_t operator()(const quorvel::spaces::NativeFileKey& key) const noexcept {
    size_t h = std::hash<uint64_t>{}(key.dev);
    return h ^ (std::hash<uint64_t>{}(key.ino) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
