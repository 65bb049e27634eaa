/*
 * Runs the relay binary as a child process and makes the temporary directories and self-signed
 * certificates that tests use with it. spawn() forks with stdout, and on request stderr, on pipes.
 * run_relay() drains both until the program ends, while a RelayProcess reads stdout only up to the
 * line that gives its address and then keeps the child. pid_ is positive while there is a child to
 * signal or reap; wait() and kill() reap it, close the pipe and reset both fields. After that
 * launch() can run again on the same object, with the same options and directory.
 */
#include "support/relay_process.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::relay::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kStartLimit{10'000};
constexpr std::string_view kListeningPrefix = "quorvel-relay listening on ";

// Never negative, because poll() takes a negative timeout as no limit at all.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137, one ended by
// SIGTERM (15) gives 143.
int exit_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Reaps `pid` within the limit; -1 (and the process killed) when it is
// still running then.
int reap(pid_t pid, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int wstatus = 0;
    const pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) return exit_status(wstatus);
    if (got < 0 && errno != EINTR) return -1;
    // Checked after waitpid(), so a limit of 0 still collects a child that has already ended. The
    // wait that follows SIGKILL leaves no zombie behind.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// A pid of -1 means that nothing was started. Otherwise the caller must reap the child and close
// the descriptors.
struct Spawned {
  pid_t pid = -1;
  int out = -1;  // the read ends, or -1
  int err = -1;
};

// What a child gets besides its arguments.
struct ChildSetup {
  int err_fd = -1;  // its standard error, when not a pipe or the test's own
  std::optional<rlimit> descriptors;
};

// Starts the program with `args`; its stdout (and stderr when asked) go to
// pipes. The child is killed if the test process dies first.
Spawned spawn(const std::vector<std::string>& args, bool capture_err, const ChildSetup& setup = {}) {
  std::vector<std::string> all{QUORVEL_RELAY_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must not change from here on. Both are built
  // before the fork because the child may not allocate memory.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  int err[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold the
  // pipe open. The copies that dup2() makes do not inherit the flag and so survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  if (capture_err && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    if (capture_err) ::dup2(err[1], STDERR_FILENO);
    if (setup.err_fd >= 0) ::dup2(setup.err_fd, STDERR_FILENO);
    // Failures in the child show only as exit statuses: 126 when the limit cannot be set, 127 when
    // the program cannot be executed.
    if (setup.descriptors && ::setrlimit(RLIMIT_NOFILE, &*setup.descriptors) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // While the parent held a write end, reading would never reach the end of the file, even after
  // the child had exited.
  if (capture_err) ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    if (capture_err) ::close(err[0]);
    return {};
  }
  return {pid, out[0], capture_err ? err[0] : -1};
}

// Appends what `fd` has to `into`; false at its end.
bool drain(int fd, std::string& into) {
  char chunk[4096];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    into.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one. mkdtemp() replaces the X's in place, so
  // `pattern` then holds the real path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvel-relay-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

TestCertificate make_test_certificate(const std::string& dir, const std::string& name,
                                      const std::string& alt_names) {
  TestCertificate files{dir + "/" + name + ".pem", dir + "/" + name + ".key.pem"};
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;

  if (ok) {
    uint32_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // Shifting the serial right by one leaves 31 bits, so it is positive even where long has 32
    // bits. The validity starts an hour in the past and ends in 30 days.
    ok = X509_set_version(cert, X509_VERSION_3) == 1 &&
         ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(serial >> 1)) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) != nullptr &&
         X509_set_pubkey(cert, key) == 1;
    // The random number makes each subject different, so certificates made under the same name are
    // not taken for one another when an issuer is looked up by subject.
    const std::string common_name = "quorvel relay test " + name + " " + std::to_string(serial);
    X509_NAME* subject = X509_get_subject_name(cert);
    ok = ok &&
         X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(cert, subject) == 1;
  }
  if (ok) {
    // Its own issuer, so the client's trust store holds it as the CA.
    X509V3_CTX ctx;
    // The certificate is both issuer and subject here. The "hash" key identifier is computed from
    // its public key, which therefore had to be set earlier.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_subject_alt_name, alt_names.c_str()},
        {NID_subject_key_identifier, "hash"},
    };
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext() stores a copy, so `ext` is freed on every round, and freeing null does
      // nothing. After one failure `ok` stays false.
      ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    // Signed last, because the signature covers all the fields and extensions above.
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* cert_file = std::fopen(files.cert_pem.c_str(), "w");
    FILE* key_file = std::fopen(files.key_pem.c_str(), "w");
    ok = cert_file != nullptr && key_file != nullptr && PEM_write_X509(cert_file, cert) == 1 &&
         PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose() comes before `&& ok` so that the file is closed even after an earlier failure; an
    // error in its final flush also counts.
    if (cert_file != nullptr) ok = std::fclose(cert_file) == 0 && ok;
    if (key_file != nullptr) ok = std::fclose(key_file) == 0 && ok;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) ADD_FAILURE() << "the test certificate " << name << " could not be made in " << dir;
  return files;
}

RunResult run_relay(const std::vector<std::string>& args, milliseconds limit) {
  RunResult result;
  Spawned child = spawn(args, true);
  if (child.pid < 0) {
    ADD_FAILURE() << "could not start " << QUORVEL_RELAY_BINARY;
    return result;
  }
  const auto deadline = Clock::now() + limit;
  bool out_open = true;
  bool err_open = true;
  // Both pipes are read in turn, since a child blocked on a full stderr pipe would never finish
  // its stdout, and the other way round.
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    // poll() skips entries with a negative descriptor, so a pipe that has ended no longer wakes
    // the loop.
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    if (::poll(fds, 2, millis_left(deadline)) <= 0) continue;
    // Any event counts, not just POLLIN: a hang-up without data must reach drain(), whose read
    // then reports the end.
    if (out_open && fds[0].revents != 0) out_open = drain(child.out, result.out);
    if (err_open && fds[1].revents != 0) err_open = drain(child.err, result.err);
  }
  ::close(child.out);
  ::close(child.err);
  result.status = reap(child.pid, milliseconds(millis_left(deadline)));
  if (result.status == -1) ADD_FAILURE() << "the relay ran longer than " << limit.count() << " ms";
  return result;
}

RelayProcess::RelayProcess(RelayOptions options) : options_(std::move(options)) {}

std::unique_ptr<RelayProcess> RelayProcess::start(RelayOptions options) {
  std::unique_ptr<RelayProcess> relay(new RelayProcess(std::move(options)));
  // launch() has already recorded the GTest failure, so null is all the caller gets.
  if (!relay->launch()) return nullptr;
  return relay;
}

bool RelayProcess::launch() {
  std::vector<std::string> args{"--listen", options_.listen};
  // Database arguments replace the default file. That file lies in dir_, which outlasts each
  // process, so a restarted relay opens the same database.
  if (options_.database_args.empty()) {
    args.insert(args.end(), {"--db", dir_.file("relay.db")});
  } else {
    args.insert(args.end(), options_.database_args.begin(), options_.database_args.end());
  }
  if (!options_.settings.is_null()) {
    const std::string path = dir_.file("settings.json");
    if (!write_file(path, options_.settings.dump())) {
      ADD_FAILURE() << "could not write " << path;
      return false;
    }
    args.insert(args.end(), {"--settings", path});
  }
  if (options_.tls) {
    args.insert(args.end(), {"--tls-cert", options_.tls->cert_pem, "--tls-key", options_.tls->key_pem});
  }
  ChildSetup setup;
  if (options_.descriptor_limits) {
    // The first number is the soft limit, the second the hard one.
    setup.descriptors = rlimit{static_cast<rlim_t>(options_.descriptor_limits->first),
                               static_cast<rlim_t>(options_.descriptor_limits->second)};
  }
  if (options_.keep_stderr) {
    // Opened for appending, so the output of earlier launches is kept after a restart.
    setup.err_fd = ::open(dir_.file("stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  Spawned child = spawn(args, false, setup);
  if (setup.err_fd >= 0) ::close(setup.err_fd);
  if (child.pid < 0) {
    ADD_FAILURE() << "could not start " << QUORVEL_RELAY_BINARY;
    return false;
  }
  // Stored before the wait for the address, so that kill() below can end a child that never
  // reports one.
  pid_ = child.pid;
  stdout_fd_ = child.out;

  // The one line the program prints once its socket is bound.
  std::string out;
  const auto deadline = Clock::now() + kStartLimit;
  // The line may arrive in pieces, so reading goes on until its newline. If the child exits first,
  // drain() returns false and the failure is reported without waiting out the limit.
  while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd fd{stdout_fd_, POLLIN, 0};
    if (::poll(&fd, 1, millis_left(deadline)) <= 0) continue;
    if (!drain(stdout_fd_, out)) break;
  }
  const size_t end = out.find('\n');
  if (end == std::string::npos || out.rfind(kListeningPrefix, 0) != 0) {
    ADD_FAILURE() << "the relay did not report its address; its output: \"" << out << "\"";
    kill();
    return false;
  }
  // The prefix has 27 characters, so with the newline at index 48 the URL is the 21 characters
  // between them.
  url_ = out.substr(kListeningPrefix.size(), end - kListeningPrefix.size());
  return true;
}

// The child is killed and reaped before the members are destroyed, so it is no longer using dir_
// by then.
RelayProcess::~RelayProcess() { kill(); }

// Gives an empty string when keep_stderr was not set, since there is no file to read.
std::string RelayProcess::stderr_text() const {
  std::ifstream in(dir_.file("stderr.log"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Goes on only after a clean exit: any status but 0, including -1 for no child or a stop that took
// too long, is a failure and nothing is launched.
bool RelayProcess::restart() {
  const int status = stop();
  if (status != 0) {
    ADD_FAILURE() << "the relay stopped with status " << status;
    return false;
  }
  return launch();
}

bool RelayProcess::start_again() {
  // pid_ stays positive until wait() or kill() has reaped the child, so a relay that ended by
  // itself needs a wait() first.
  if (pid_ > 0) {
    ADD_FAILURE() << "the relay is still running; it is started again only after it has ended";
    return false;
  }
  return launch();
}

void RelayProcess::terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

int RelayProcess::wait(milliseconds limit) {
  if (pid_ <= 0) return -1;
  const int status = reap(pid_, limit);
  // Once reaped, the number may be given to another process, which a later signal would then hit.
  pid_ = -1;
  ::close(stdout_fd_);
  stdout_fd_ = -1;
  return status;
}

int RelayProcess::stop() {
  terminate();
  return wait();
}

// Needs no time limit, because SIGKILL cannot be caught or ignored and also ends a paused process.
void RelayProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  pid_ = -1;
  ::close(stdout_fd_);
  stdout_fd_ = -1;
}

// A paused relay acts on SIGTERM only after resume(), so a stop() before that runs into the limit
// of wait(), which kills the child and gives -1.
void RelayProcess::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RelayProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace quorvel::relay::testing
