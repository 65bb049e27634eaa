// Network namespaces for the LAN tests and child processes inside them: a
// hub namespace with a bridge on 10.53.0.0/24, one namespace per device
// joined to it by a veth pair, and, for a server the devices reach, the
// bridge's own address 10.53.0.254 in the root namespace. The names carry
// the pid of the run that made them: they are removed at the end, and at
// the next start after a killed run. Without root or iproute2, why_not
// says why nothing was made.
//
// One test thread drives it; not thread-safe.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvel::sync::lan_net::testing {

inline bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The namespaces of one run: "qvl-<pid>-hub" with the bridge, and one per
// device with its veth "eth0".
struct LanNetns {
  std::string prefix = fmt::format("qvl-{}-", getpid());
  std::string why_not;
  std::vector<std::string> made;
  std::string root;  // the veth into the root namespace, once made

  // Removes what a run that no longer exists left behind. Its veth into the
  // root namespace is deleted first and at once: with its hub it would go
  // only when the kernel gets round to the namespace, still holding the
  // address meanwhile.
  static void sweep_stale() {
    auto dead = [](const std::string& name, size_t digits_at) {
      const int pid = std::atoi(name.c_str() + digits_at);
      return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
    };
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("qvr", 0) == 0 && dead(name, 3)) sh("ip link del " + name);
    }
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("qvl-", 0) == 0 && dead(name, 4)) sh("ip netns del " + name);
    }
  }

  LanNetns() {
    if (geteuid() != 0) {
      why_not = "network namespaces need root (CAP_NET_ADMIN)";
      return;
    }
    if (!sh("command -v ip")) {
      why_not = "iproute2 (ip) is not installed";
      return;
    }
    sweep_stale();
    if (!make("hub") || !run("ip -n " + prefix + "hub link add br0 type bridge") ||
        !run("ip -n " + prefix + "hub link set br0 up")) {
      return;
    }
  }
  ~LanNetns() {
    if (!root.empty()) sh("ip link del " + root);
    for (const std::string& name : made) sh("ip netns del " + name);
  }

  bool run(const std::string& command) {
    if (!why_not.empty()) return false;
    if (!sh(command)) why_not = "could not set up the namespaces: " + command;
    return why_not.empty();
  }
  bool make(const std::string& name) {
    if (!run("ip netns add " + prefix + name)) return false;
    made.push_back(prefix + name);
    return true;
  }
  // A device namespace on the bridge with `addresses` (CIDR) on its eth0.
  bool device(const std::string& name, const std::vector<std::string>& addresses) {
    const std::string ns = " -n " + prefix + name + " ";
    if (!make(name) || !run("ip" + ns + "link add eth0 type veth peer name p" + name + " netns " + prefix + "hub") ||
        !run("ip -n " + prefix + "hub link set p" + name + " master br0 up") || !run("ip" + ns + "link set eth0 up") ||
        !run("ip" + ns + "link set lo up")) {
      return false;
    }
    for (const std::string& address : addresses) {
      if (!run("ip" + ns + "addr add " + address + " dev eth0")) return false;
    }
    return true;
  }
  // The bridge's host side: a veth "qvr<pid>" in the root namespace with
  // kRootAddress, its peer a port of the bridge. A veth rather than the
  // bridge itself, so that the bridge stays in the hub and goes with it.
  // The address is the machine's, one run at a time: hold a RootLock.
  static constexpr const char* kRootAddress = "10.53.0.254";
  bool root_link() {
    const std::string name = fmt::format("qvr{}", getpid());
    if (!run("ip link add " + name + " type veth peer name proot netns " + prefix + "hub")) return false;
    root = name;
    return run("ip -n " + prefix + "hub link set proot master br0 up") &&
           run("ip addr add " + std::string(kRootAddress) + "/24 dev " + root) && run("ip link set " + root + " up");
  }
  std::string ns(const std::string& name) const { return prefix + name; }
};

// The machine-wide lock of the root namespace's side of the bridge: runs
// at once take their turns. Taken before the namespaces are made and
// released after they are gone (declare it first); a killed run's lock
// goes with its process.
struct RootLock {
  int fd = ::open("/run/qvl-netns-root.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  RootLock() {
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~RootLock() {
    if (fd >= 0) ::close(fd);
  }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
};

// A child process inside a namespace: `body` gets a line writer to the
// parent and a line reader from it. The child dies with the test process.
struct Child {
  pid_t pid = -1;
  FILE* from = nullptr;  // the child's lines
  FILE* to = nullptr;    // lines for the child

  using Body = std::function<void(FILE* out, FILE* in)>;
  Child(const std::string& ns, const Body& body) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(up[0]);
      close(down[1]);
      FILE* out = fdopen(up[1], "w");
      FILE* in = fdopen(down[0], "r");
      setvbuf(out, nullptr, _IOLBF, 0);
      const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        std::fputs("error setns\n", out);
      } else {
        try {
          body(out, in);
        } catch (const std::exception& e) {
          std::fprintf(out, "error %s\n", e.what());
        }
      }
      std::fflush(out);
      _exit(0);
    }
    // A child that died early must fail the test, not end it: a line for
    // it then fails with EPIPE instead of raising SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    close(up[1]);
    close(down[0]);
    from = fdopen(up[0], "r");
    to = fdopen(down[1], "w");
    setvbuf(to, nullptr, _IOLBF, 0);
  }
  ~Child() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // A child that runs this test program again, from its start, inside the
  // namespace: a forked copy of a process whose threads are gone may find
  // the locks they held taken for ever (the system executor's among them,
  // once an earlier test of the same process ran a runtime on real time).
  // The program is started with `args` and the environment plus `env`
  // ("NAME=value" each); its lines go through kExecIn and kExecOut, its
  // standard output to /dev/null.
  static constexpr int kExecIn = 100;
  static constexpr int kExecOut = 101;
  Child(const std::string& ns, const std::vector<std::string>& args, const std::vector<std::string>& env)
      : Child(ns, [&args, &env](FILE* out, FILE* in) {
          std::fflush(out);
          if (dup2(fileno(in), kExecIn) < 0 || dup2(fileno(out), kExecOut) < 0) return;
          const int null = ::open("/dev/null", O_WRONLY);
          if (null >= 0) dup2(null, STDOUT_FILENO);
          std::vector<std::string> names = {"/proc/self/exe"};
          names.insert(names.end(), args.begin(), args.end());
          std::vector<char*> argv;
          for (std::string& name : names) argv.push_back(name.data());
          argv.push_back(nullptr);
          std::vector<std::string> vars = env;
          for (char** var = environ; *var != nullptr; ++var) vars.emplace_back(*var);
          std::vector<char*> envp;
          for (std::string& var : vars) envp.push_back(var.data());
          envp.push_back(nullptr);
          execve("/proc/self/exe", argv.data(), envp.data());
          std::fprintf(out, "error exec: %s\n", std::strerror(errno));
        }) {}

  // In a program started by the constructor above: its line reader from
  // the parent and line writer to it.
  static std::pair<FILE*, FILE*> exec_pipes() {
    FILE* in = fdopen(kExecIn, "r");
    FILE* out = fdopen(kExecOut, "w");
    if (out) setvbuf(out, nullptr, _IOLBF, 0);
    return {in, out};
  }

  // The child's next line, however long, or "eof".
  std::string line() {
    if (!from) return "eof";
    std::string text;
    for (int c; (c = std::fgetc(from)) != EOF && c != '\n';) text.push_back(static_cast<char>(c));
    if (text.empty() && std::feof(from)) return "eof";
    return text;
  }
  void say(const std::string& text) { std::fprintf(to, "%s\n", text.c_str()); }
};

}  // namespace quorvel::sync::lan_net::testing
