// The real quorvel-relay program as the tests start it: on 127.0.0.1 with
// a port of the system's choosing (or another address given), a database in a fresh temporary
// directory, an optional settings file and optional TLS files. Also a
// one-shot run with any arguments (for the refusals at start) and the
// self-signed certificates that the TLS tests trust.
//
// Not thread-safe; one test thread drives a process. POSIX only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace quorvel::relay::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when this goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct TestCertificate {
  std::string cert_pem;  // also the CA file a client trusts
  std::string key_pem;
};

// A self-signed P-256 certificate for `alt_names` (127.0.0.1 and localhost
// unless told), valid from an hour ago for 30 days, and its key, written
// into `dir` under `name`.pem and `name`.key.pem. A GTest failure when
// OpenSSL refuses.
TestCertificate make_test_certificate(const std::string& dir, const std::string& name = "relay",
                                      const std::string& alt_names = "IP:127.0.0.1,DNS:localhost");

struct RelayOptions {
  // The --listen address: loopback with a port of the system's choosing
  // unless told (a fixed port stays across restarts).
  std::string listen = "127.0.0.1:0";
  // An object written to settings.json and passed with --settings; null:
  // no settings file.
  nlohmann::json settings = nullptr;
  std::optional<TestCertificate> tls;
  // The database arguments in place of "--db" and a fresh file in the
  // process's directory, for instance {"--pg", conninfo}; empty: the file.
  std::vector<std::string> database_args;
  // Soft and hard RLIMIT_NOFILE set in the child before the program
  // starts; none: the test process's own.
  std::optional<std::pair<uint64_t, uint64_t>> descriptor_limits;
  // The program's standard error goes to stderr.log in its directory
  // (stderr_text() reads it) instead of the test's own.
  bool keep_stderr = false;
};

// How one run of the program ended: its exit code, or 128 + the signal
// that ended it; -1 when it had to be killed for running too long.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args` to its end and takes its output.
RunResult run_relay(const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

class RelayProcess {
 public:
  // Starts the program and waits for its "listening on" line; nothing (and
  // a GTest failure) when it does not come within 10 s.
  static std::unique_ptr<RelayProcess> start(RelayOptions options = {});

  // Kills whatever still runs and removes the directory.
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // ws://127.0.0.1:PORT/ws (wss:// with TLS) of the current run.
  const std::string& url() const { return url_; }
  const std::string& dir() const { return dir_.path(); }
  // The process id of the current run (for its resident set, say).
  pid_t pid() const { return pid_; }
  // What the program wrote to standard error so far, with keep_stderr.
  std::string stderr_text() const;

  // Stops the program (SIGTERM) and starts it again on the same database
  // and options; the port changes. False (with a GTest failure) when the
  // stop or the start fails.
  bool restart();
  // Starts the program again on the same database and options after
  // kill(), stop() or wait() (a node killed and brought back, say); the
  // port changes. False (with a GTest failure) when it still runs or does
  // not start.
  bool start_again();

  // Sends SIGTERM and returns at once.
  void terminate();
  // Waits for the program to end: its exit code, 128 + signal, or -1 when
  // it was still running after `limit` (it is then killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // terminate() and wait().
  int stop();
  // SIGKILL, and the end reaped.
  void kill();
  // SIGSTOP and SIGCONT: the program keeps its sockets but does nothing
  // meanwhile, as a process that the machine starves would.
  void pause();
  void resume();

 private:
  explicit RelayProcess(RelayOptions options);
  bool launch();

  RelayOptions options_;
  TempDir dir_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;  // kept open so that the program never writes into a closed pipe
  std::string url_;
};

}  // namespace quorvel::relay::testing
