#include "support/pg_cluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace quorvel::relay::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

// The postmaster of the running cluster, for the signal handler: an
// interrupted test binary still takes its server down with it.
volatile sig_atomic_t g_postmaster_pid = 0;
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGPIPE};

// A shell line that waits for the postmaster to end and removes the
// cluster's directory, made before it is needed: the handler may only
// fork and exec.
char g_cleanup_script[512] = "";

extern "C" void stop_server_and_die(int signal_number) {
  // Only async-signal-safe calls: SIGINT asks the postmaster for a fast
  // shutdown, and a child left behind removes the directory once the
  // server is gone.
  if (g_postmaster_pid > 0) {
    ::kill(static_cast<pid_t>(g_postmaster_pid), SIGINT);
    if (g_cleanup_script[0] != '\0' && ::fork() == 0) {
      char shell[] = "/bin/sh";
      char dash_c[] = "-c";
      char* argv[] = {shell, dash_c, g_cleanup_script, nullptr};
      ::execv(shell, argv);
      ::_exit(127);
    }
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `argv` to its end (as postgres when `as_postgres`), its output
// appended to `log`; returns the exit status, -1 when it did not exit.
int run_tool(std::vector<std::string> argv, bool as_postgres, const std::string& log) {
  if (as_postgres) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  // Made before the fork: the child of a process with threads may not
  // allocate.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tool(const char* name) { return std::string(kBinDir) + "/" + name; }

std::unique_ptr<PgCluster>& the_cluster() {
  static std::unique_ptr<PgCluster> cluster;
  return cluster;
}

// Stops the cluster after the last test, also when tests failed. It is
// started by the first test that asks for it (pg_cluster()), so a binary
// whose tests do not ask starts none. A destructor would not run on a
// signal, hence the handler above.
class PgClusterEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    for (int signal_number : kInterrupts) std::signal(signal_number, SIG_DFL);
    the_cluster().reset();
  }
};

[[maybe_unused]] const auto* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new PgClusterEnvironment);

}  // namespace

std::unique_ptr<PgCluster> PgCluster::start(bool durable) {
  std::unique_ptr<PgCluster> cluster(new PgCluster);
  std::string pattern = (fs::temp_directory_path() / "quorvel-relay-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  cluster->dir_ = pattern;

  // PostgreSQL refuses to run as root; root hands the directory to the
  // postgres user, anyone else runs the cluster as themselves.
  if (::geteuid() == 0) {
    const passwd* postgres = ::getpwnam("postgres");
    if (postgres == nullptr) {
      throw std::runtime_error(
          "The tests run as root but there is no postgres user to run the test cluster as.");
    }
    if (::chown(cluster->dir_.c_str(), postgres->pw_uid, postgres->pw_gid) != 0) {
      throw std::runtime_error("Could not hand " + cluster->dir_ + " to the postgres user.");
    }
    cluster->as_postgres_ = true;
  }

  const std::string data = cluster->dir_ + "/data";
  const std::string log = cluster->dir_ + "/tools.log";
  if (run_tool({tool("initdb"), "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                "--locale=C", "--no-sync"},
               cluster->as_postgres_, log) != 0) {
    throw std::runtime_error("initdb failed: " + read_file(log));
  }
  // No TCP at all; the socket in the cluster's own directory. fsync is off
  // unless asked for, because the cluster is thrown away.
  const std::string server_options = "-c listen_addresses='' -k '" + cluster->dir_ + "'" +
                                     (durable ? "" : " -c fsync=off -c full_page_writes=off");
  if (run_tool({tool("pg_ctl"), "-D", data, "-l", cluster->dir_ + "/server.log", "-o",
                server_options, "-w", "-t", "30", "start"},
               cluster->as_postgres_, log) != 0) {
    throw std::runtime_error("pg_ctl start failed: " + read_file(log) +
                             read_file(cluster->dir_ + "/server.log"));
  }
  cluster->running_ = true;
  g_postmaster_pid = std::atoi(read_file(data + "/postmaster.pid").c_str());
  const std::string cleanup = "while kill -0 " + std::to_string(g_postmaster_pid) +
                              " 2>/dev/null; do sleep 0.1; done; rm -rf '" + cluster->dir_ + "'";
  if (cleanup.size() < sizeof g_cleanup_script) {
    std::memcpy(g_cleanup_script, cleanup.c_str(), cleanup.size() + 1);
  }

  auto admin = store::pg::Connection::open(cluster->conninfo("postgres"));
  if (!admin.ok()) throw std::runtime_error(admin.error().message);
  cluster->admin_ = std::make_unique<store::pg::Connection>(std::move(admin).value());
  return cluster;
}

PgCluster::~PgCluster() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string PgCluster::conninfo(const std::string& database) const {
  return "host=" + dir_ + " user=postgres dbname=" + database;
}

std::string PgCluster::create_database() {
  std::string name = "relay_test_" + std::to_string(++databases_);
  // A name of this function's own making: identifiers take no parameters.
  auto created = admin_->exec(("CREATE DATABASE " + name).c_str());
  if (!created.ok()) throw std::runtime_error(created.error().message);
  return conninfo(name);
}

void PgCluster::stop() {
  if (!running_) return;
  running_ = false;
  admin_.reset();
  g_postmaster_pid = 0;
  g_cleanup_script[0] = '\0';
  (void)run_tool({tool("pg_ctl"), "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}, as_postgres_,
                 dir_ + "/tools.log");
}

namespace {
bool g_durable = false;
}  // namespace

void make_pg_cluster_durable() { g_durable = true; }

PgCluster& pg_cluster() {
  if (!the_cluster()) {
    the_cluster() = PgCluster::start(g_durable);
    for (int signal_number : kInterrupts) std::signal(signal_number, stop_server_and_die);
  }
  return *the_cluster();
}

}  // namespace quorvel::relay::testing
