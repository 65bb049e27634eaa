// The number of descriptors the relay may hold open: every connection
// takes one, so the soft limit (often 1,024 by default) would refuse
// connections long before the machine runs out. Raised to the hard limit
// at start.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::relay::net {

struct DescriptorLimit {
  uint64_t before = 0;  // the soft limit the process started with
  uint64_t now = 0;     // the soft limit it runs with
  bool unlimited = false;
};

// Raises the soft RLIMIT_NOFILE to the hard one; when that is refused the
// limit stays as it was (and `now` says so).
DescriptorLimit raise_descriptor_limit();

// The line the program prints at start: "open descriptors: up to 65536
// (raised from 1024)".
std::string describe(const DescriptorLimit& limit);

}  // namespace quorvel::relay::net
