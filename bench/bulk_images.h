// Fills a space with incompressible 1 MiB images, 64 to an idea, so that
// its file is about `mib` MiB: the large space of the backup benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_space.h"
#include "images/images.h"
#include "notes/ideas.h"

namespace quorvel::bench_support {

inline void attach_random_images(db::Connection& conn, clock::Clock& clock, std::size_t mib) {
  std::mt19937_64 random(37);
  std::vector<unsigned char> image(1 << 20);
  std::string idea;
  for (std::size_t i = 0; i < mib; ++i) {
    if (i % 64 == 0) idea = must(notes::capture(conn, clock, "图 " + std::to_string(i)));
    for (std::size_t j = 0; j < image.size(); j += 8) {
      const uint64_t word = random();
      std::memcpy(image.data() + j, &word, 8);
    }
    image[0] = 0x89, image[1] = 'P', image[2] = 'N', image[3] = 'G';
    must(images::attach(conn, clock, idea, image, "image/png"));
  }
  must(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

}  // namespace quorvel::bench_support
