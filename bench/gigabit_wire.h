// A gigabit wire inside this machine, for the benchmarks whose goal is a
// share of a raw copy on a real LAN: on loopback the raw copy is a memory
// copy, which no link that seals and stores what it carries can come near,
// so the share only means something where the wire is the bottleneck.
//
// The wire is a veth pair between two network namespaces of the process's
// own, each end shaped to 1 Gbit/s by a token bucket (tbf) on its egress,
// so the two directions are shaped apart as on a full-duplex Ethernet
// link. A socket belongs to the namespace its creating thread was in when
// it was made (an accepted one to its listener's), so a benchmark makes
// its listener while in the far end's namespace and its connecting socket
// while in the near end's; everything else stays in the process's own.
// The namespaces are held by file descriptors only: they, and the veth
// pair with them, go when the process ends, however it ends.
//
// Linux only; making the wire needs root and the `ip` and `tc` programs.
// Benchmarks run one at a time on the main thread; no lock.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::bench_support {

// Where a benchmark's TCP connections run: the namespace of the listener
// (and so of every accepted socket), that of the connecting sockets (-1:
// the process's own), and the address the listener binds.
struct WirePath {
  int listen_namespace = -1;
  int connect_namespace = -1;
  std::string listen_address = "127.0.0.1";
};

// The shaped wire, made on first use; `unavailable` says why it could not
// be made (empty when it was).
struct GigabitWire {
  WirePath path;
  std::string unavailable;
};
const GigabitWire& gigabit_wire();

// While it lives, sockets this thread creates belong to `ns` (a namespace
// descriptor; -1 leaves the thread where it is). Throws when the thread
// cannot enter it; aborts the run when it cannot come back.
class InNamespace {
 public:
  explicit InNamespace(int ns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int home_ = -1;
};

// TCP segments retransmitted so far in namespace `ns` (-1: the process's
// own), from its /proc/net/snmp: a shaped queue too short for the wire's
// traffic shows up here as drops that TCP resends.
int64_t tcp_retransmits(int ns);

}  // namespace quorvel::bench_support
