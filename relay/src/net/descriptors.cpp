/*
 * Reads the process's descriptor limits, asks for the highest soft one, and words the before and
 * after pair as one line.
 */
#include "net/descriptors.h"

#include <sys/resource.h>

#include <fmt/format.h>

namespace quorvel::relay::net {

DescriptorLimit raise_descriptor_limit() {
  DescriptorLimit out;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return out;
  // Both start equal, so after a refused setrlimit describe() finds no difference and leaves out
  // "raised from".
  out.before = out.now = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.now = raised.rlim_cur;
  }
  out.unlimited = out.now == RLIM_INFINITY;
  return out;
}

std::string describe(const DescriptorLimit& limit) {
  const std::string now = limit.unlimited ? "no limit" : fmt::format("up to {}", limit.now);
  if (limit.now == limit.before) return fmt::format("open descriptors: {}", now);
  return fmt::format("open descriptors: {} (raised from {})", now, limit.before);
}

}  // namespace quorvel::relay::net
