// Replays fuzz inputs through a target without libFuzzer: every regular file
// under the folders (or the files) named on the command line is passed to
// LLVMFuzzerTestOneInput once, in name order. A target reports a fault by
// crashing or aborting, which fails the run; under the sanitizer build the
// sanitizers catch what the input does wrong. Built by the normal g++ build
// so that CI replays the checked-in corpora and regressions without clang.
//
// A folder that does not exist is passed over (a target may have no
// regressions yet), but a run that found no input at all fails: a target
// without a seed corpus would otherwise pass unseen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> inputs_under(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  if (std::filesystem::is_regular_file(root, ec)) {
    found.push_back(root);
  } else if (std::filesystem::is_directory(root, ec)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      // Dot files (.gitkeep) hold no input.
      if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
        found.push_back(entry.path());
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& path : inputs_under(argv[i])) {
      std::ifstream file(path, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
      std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
      // A null pointer for the empty input, as libFuzzer may pass too.
      LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  std::fprintf(stderr, "%zu inputs replayed\n", replayed);
  return 0;
}
