#include "gigabit_wire.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvel::bench_support {
// A named namespace: the unity build puts this file beside others.
namespace wire_making {

// The two ends' addresses: a subnet of their own, seen only inside the two
// namespaces, so it cannot clash with anything on the machine.
constexpr const char* kNearAddress = "10.77.0.1";
constexpr const char* kFarAddress = "10.77.0.2";

// Each end's shaping. 1 Gbit/s is the wire's rate; tbf counts a TCP/IP
// and Ethernet header for every 1,448 bytes of a segment that TCP hands
// the device whole, as for the frames of a real gigabit link, so a raw copy
// comes out at about 114 MiB/s (a real link also spends a preamble, a
// frame check and a gap per frame: about 112). The bucket holds 128 KiB,
// two of those 64 KiB segments: a sender that paused can then outrun the
// wire for about a millisecond only, where a larger one would let it
// catch up at memory speed after each pause. The queue holds 8 MiB, above the 4 MiB
// that one TCP socket lets wait in a device's queue on this kernel
// (net.ipv4.tcp_limit_output_bytes): with queues of 128 KiB and 512 KiB
// the raw copy lost dozens of segments a run and came out at 106-108
// MiB/s, and with 2 MiB at 107, the shaper's queue rather than its rate
// setting the figure; with 8 MiB it lost none, and neither did the link.
constexpr const char* kShaping = "tbf rate 1gbit burst 128kb limit 8mb";

std::string errno_text(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Runs `job` on a thread of its own and waits for it: entering or making a
// namespace moves only the calling thread, which then never comes back.
template <class Job>
void on_own_thread(Job job) {
  std::thread thread(job);
  thread.join();
}

// A new network namespace's descriptor, or -1 with `error` set.
int new_namespace(std::string& error) {
  int ns = -1;
  on_own_thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      error = errno_text("unshare(CLONE_NEWNET)");
      return;
    }
    ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ns < 0) error = errno_text("open(/proc/thread-self/ns/net)");
  });
  return ns;
}

// Runs a shell command inside namespace `ns` (a child process starts in its
// parent thread's namespace); false with `error` holding the command and
// its output when it fails.
bool run_in(int ns, const std::string& command, std::string& error) {
  bool ran = false;
  on_own_thread([&] {
    if (setns(ns, CLONE_NEWNET) != 0) {
      error = errno_text("setns");
      return;
    }
    FILE* child = popen((command + " 2>&1").c_str(), "r");
    if (child == nullptr) {
      error = errno_text("popen");
      return;
    }
    std::string output;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), child) != nullptr) output += buffer.data();
    ran = pclose(child) == 0;
    while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back()))) output.pop_back();
    if (!ran) error = "`" + command + "` failed: " + output;
  });
  return ran;
}

GigabitWire make_wire() {
  GigabitWire wire;
  std::string& error = wire.unavailable;
  const int near = new_namespace(error);
  if (near < 0) return wire;
  const int far = new_namespace(error);
  if (far < 0) {
    close(near);
    return wire;
  }
  const std::string far_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(far);
  const std::string shaping = kShaping;
  const bool made =
      run_in(near, "ip link add qvwire0 type veth peer name qvwire1 netns " + far_path, error) &&
      run_in(near,
             std::string("ip addr add ") + kNearAddress + "/24 dev qvwire0 && ip link set qvwire0 up && " +
                 "tc qdisc add dev qvwire0 root " + shaping,
             error) &&
      run_in(far,
             std::string("ip addr add ") + kFarAddress + "/24 dev qvwire1 && ip link set qvwire1 up && " +
                 "tc qdisc add dev qvwire1 root " + shaping,
             error);
  if (!made) {
    // Closing the namespaces' last descriptors removes them.
    close(near);
    close(far);
    return wire;
  }
  wire.path = WirePath{far, near, kFarAddress};
  return wire;
}

}  // namespace wire_making

const GigabitWire& gigabit_wire() {
  static const GigabitWire wire = wire_making::make_wire();
  return wire;
}

InNamespace::InNamespace(int ns) {
  if (ns < 0) return;
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) throw std::runtime_error(wire_making::errno_text("open(/proc/thread-self/ns/net)"));
  if (setns(ns, CLONE_NEWNET) != 0) {
    const std::string error = wire_making::errno_text("setns into the wire's namespace");
    close(home_);
    throw std::runtime_error(error);
  }
}

InNamespace::~InNamespace() {
  if (home_ < 0) return;
  const int moved = setns(home_, CLONE_NEWNET);
  close(home_);
  // A thread left in the wire's namespace would put every later socket of
  // the run there: stop rather than measure the wrong thing.
  if (moved != 0) {
    std::fprintf(stderr, "%s\n", wire_making::errno_text("setns back to the process's namespace").c_str());
    std::abort();
  }
}

int64_t tcp_retransmits(int ns) {
  InNamespace in(ns);
  // This thread's view: /proc/self/net shows the namespace of the
  // process's first thread, not necessarily this one's.
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string names;
  std::string values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind("Tcp:", 0) != 0) continue;
    std::istringstream name_words(names);
    std::istringstream value_words(values);
    std::string name;
    std::string value;
    while (name_words >> name && value_words >> value) {
      if (name == "RetransSegs") return std::stoll(value);
    }
  }
  return 0;
}

}  // namespace quorvel::bench_support
