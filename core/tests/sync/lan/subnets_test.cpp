// The machine's subnets and the addresses chosen from them: the dial
// filter as a table on given subnets, and local_subnets read in a child
// process inside a network namespace the test makes (192.168.1.20/24 on a
// veth and loopback up), where the example of one subnet holds.
#include "sync/lan/subnets.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sync/lan_net/local_subnets.h"

namespace quorvel::sync::lan {
namespace {

// The address must be valid dotted IPv4, since the parse result is used without a check.
LocalSubnet subnet(const char* address, uint8_t prefix) { return LocalSubnet{*parse_ipv4(address), prefix}; }

std::vector<std::string> texts(const std::vector<DialCandidate>& candidates) {
  std::vector<std::string> out;
  for (const DialCandidate& c : candidates) out.push_back(ipv4_text(c.address) + ":" + std::to_string(c.port));
  return out;
}

TEST(DialCandidates, FilterByTheTable) {
  const std::vector<LocalSubnet> home = {subnet("192.168.1.20", 24)};
  struct Case {
    const char* what;
    std::vector<LocalSubnet> subnets;
    std::vector<std::string> addrs;
    std::vector<std::string> expected;
  };
  // Eight addresses outside the subnet fill the quota, and the two good ones stand ninth and
  // tenth. The expected result is empty because the limit counts the addresses looked at, not the
  // candidates found.
  std::vector<std::string> ten_outside(8, "10.9.9.9");
  ten_outside.push_back("192.168.1.31");
  ten_outside.push_back("192.168.1.32");
  const Case cases[] = {
      {"the peer on the same /24, but not the edges, elsewhere or this machine", home,
       {"192.168.1.255", "192.168.1.0", "192.168.2.30", "192.168.1.20", "192.168.1.30"},
       {"192.168.1.30:4242"}},
      {"order of the advertisement kept", home, {"192.168.1.9", "192.168.1.8"},
       {"192.168.1.9:4242", "192.168.1.8:4242"}},
      {"not dotted IPv4, public, loopback or zero", {subnet("0.0.0.0", 0)},
       {"192.168.1.030", "192.168.1", "1.2.3.4", "127.0.0.2", "0.0.0.0", " 10.0.0.1", "10.0.0.256",
        "10.0.0.1"},
       {"10.0.0.1:4242"}},
      {"more that are no address", {subnet("0.0.0.0", 0)}, {"192.168.1.1.1", "fe80::1", "10.0.0.1.", "", "10.0.0.2"},
       {"10.0.0.2:4242"}},
      {"a /0 subnet contains every private address", {subnet("10.1.1.1", 0)},
       {"172.16.0.1", "172.32.0.1", "192.168.0.5"}, {"172.16.0.1:4242", "192.168.0.5:4242"}},
      {"on /31 and /32 no edge is excluded", {subnet("10.0.0.0", 31), subnet("10.0.1.1", 32)},
       {"10.0.0.1", "10.0.1.0", "10.0.1.1"}, {"10.0.0.1:4242"}},
      {"on a /30 both edges are", {subnet("10.0.0.1", 30)}, {"10.0.0.0", "10.0.0.2", "10.0.0.3"},
       {"10.0.0.2:4242"}},
      {"an edge of any containing subnet excludes", {subnet("10.0.0.1", 8), subnet("10.0.5.1", 24)},
       {"10.0.5.255", "10.0.6.255"}, {"10.0.6.255:4242"}},
      {"only the first 8 are looked at", home, ten_outside, {}},
      {"no local subnet, no candidate", {}, {"192.168.1.30"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(texts(dial_candidates(LanListen{4242, c.addrs}, c.subnets)), c.expected);
  }
}

TEST(LocalSubnets, SortedWithoutLoopbackZeroOrRepeats) {
  using Pair = std::pair<Ipv4, Ipv4>;
  const std::vector<Pair> found = {
      {*parse_ipv4("192.168.1.20"), *parse_ipv4("255.255.255.0")},
      {*parse_ipv4("127.0.0.1"), *parse_ipv4("255.0.0.0")},
      {*parse_ipv4("0.0.0.0"), *parse_ipv4("0.0.0.0")},
      {*parse_ipv4("10.0.0.7"), *parse_ipv4("255.255.255.255")},
      {*parse_ipv4("192.168.1.20"), *parse_ipv4("255.255.255.0")},
      {*parse_ipv4("10.0.0.7"), *parse_ipv4("255.0.0.0")},
      {*parse_ipv4("8.8.8.8"), *parse_ipv4("255.255.0.0")},
  };
  const std::vector<LocalSubnet> subnets = lan_net::subnets_of(found);
  const std::vector<LocalSubnet> expected = {subnet("8.8.8.8", 16), subnet("10.0.0.7", 8),
                                             subnet("10.0.0.7", 32), subnet("192.168.1.20", 24)};
  EXPECT_EQ(subnets, expected);
  EXPECT_EQ(advertisable_addrs(subnets, 8), (std::vector<std::string>{"10.0.0.7", "10.0.0.7", "192.168.1.20"}));
  EXPECT_EQ(advertisable_addrs(subnets, 1), (std::vector<std::string>{"10.0.0.7"}));
}

// A network namespace of the test's own, removed when it goes out of
// scope, also after a failed assertion.
struct TestNetns {
  // The process id keeps test processes that run at the same time out of each other's namespaces.
  std::string name = "qvlan" + std::to_string(getpid());
  std::string why_not;  // empty when the namespace stands

  // Failures are recorded in why_not and not thrown. The constructor therefore completes, and the
  // destructor also removes a namespace that was only partly set up.
  TestNetns() {
    if (geteuid() != 0) {
      why_not = "network namespaces need root";
      return;
    }
    if (std::system("command -v ip >/dev/null 2>&1") != 0) {
      why_not = "iproute2 (ip) is not installed";
      return;
    }
    const std::string ns = " -n " + name + " ";
    // The order matters: the namespace comes first, then the veth pair, then the address on one
    // end. Both ends are brought up because a veth has no carrier while its peer is down. Loopback
    // is up so that there is a loopback address to leave out.
    const std::string steps[] = {
        "ip netns add " + name,
        "ip" + ns + "link add qv0 type veth peer name qv1",
        "ip" + ns + "addr add 192.168.1.20/24 dev qv0",
        "ip" + ns + "link set qv0 up",
        "ip" + ns + "link set qv1 up",
        "ip" + ns + "link set lo up",
    };
    for (const std::string& step : steps) {
      if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
        why_not = "could not make the namespace: " + step;
        return;
      }
    }
  }
  ~TestNetns() { std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str()); }
};

// local_subnets in a child that entered the namespace, as lines of
// "address/prefix", then what it advertises and which of a peer's
// addresses it dials; or "error: …".
std::string subnets_in(const std::string& ns) {
  int out[2];
  if (pipe(out) != 0) return "error: pipe";
  // setns moves the calling thread into the other namespace, so this happens in a child and the
  // test process keeps its own network.
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string report;
    // iproute2 keeps a handle for each named namespace under this directory.
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      report = "error: setns";
    } else if (auto subnets = lan_net::local_subnets(); !subnets) {
      report = "error: " + subnets.error().message;
    } else {
      for (const LocalSubnet& s : *subnets) report += ipv4_text(s.address) + "/" + std::to_string(s.prefix) + "\n";
      for (const std::string& a : advertisable_addrs(*subnets, 8)) report += "advertises " + a + "\n";
      const LanListen peer{4242, {"192.168.1.255", "192.168.1.0", "192.168.2.30", "192.168.1.20", "192.168.1.30"}};
      for (const std::string& c : texts(dial_candidates(peer, *subnets))) report += "dials " + c + "\n";
    }
    const ssize_t ignored = write(out[1], report.data(), report.size());
    (void)ignored;
    // Leaves without exit handlers or flushing stdio buffers copied from the parent, so the child
    // neither prints the test output again nor goes on running tests.
    _exit(0);
  }
  // The parent has to close its copy of the write end, or the read loop would never see the end of
  // the pipe after the child exits.
  close(out[1]);
  std::string got;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Reaps the child. Its exit status is not looked at, because failures arrive as "error: …" in
  // the report.
  waitpid(child, &status, 0);
  return got;
}

TEST(LocalSubnets, OneSubnetInsideANamespace) {
  TestNetns netns;
  if (!netns.why_not.empty()) GTEST_SKIP() << netns.why_not;
  const std::string got = subnets_in(netns.name);
  // One line from each stage. Loopback is missing although it is up, and of the peer's five
  // addresses only .30 remains: the others are the two edges, another subnet and this machine.
  EXPECT_EQ(got, "192.168.1.20/24\nadvertises 192.168.1.20\ndials 192.168.1.30:4242\n");
}

}  // namespace
}  // namespace quorvel::sync::lan
