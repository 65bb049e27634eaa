// What the snapshot tests share: a space with a snapshot directory beside
// it, as the set-up makes one, and small byte helpers.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "spaces/data_dir.h"
#include "support/temp_dir.h"
#include "support/test_space.h"

namespace quorvel::sync::boot {

using Bytes = std::vector<uint8_t>;

struct Served {
  testing::TestSpace space;
  testing::TempDir dir;
  std::filesystem::path boot = dir.path() / ".boot";
  bool written_meanwhile = false;
  // The one a step hook of the running test works on.
  static inline Served* current = nullptr;

  Served() { testing::must_ok(spaces::ensure_data_dir(boot)); }
};

}  // namespace quorvel::sync::boot
