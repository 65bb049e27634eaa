// Fills a data directory for the full application's start-up benchmark:
//   make_bench_spaces <dir> <spaces> <items per space>
#include <cstdlib>
#include <iostream>

#include "bench_spaces_dir.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_bench_spaces <dir> <spaces> <items per space>\n";
    return 2;
  }
  quorvel::bench_support::prepared_data_dir(std::atoi(argv[2]), std::atoll(argv[3]), argv[1]);
  return 0;
}
