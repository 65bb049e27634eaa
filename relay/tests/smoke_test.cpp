// The relay program end to end over its socket: the start line and the
// Challenge, Ping, the message size limit, the path, text and odd binary
// messages, the graceful stop, the refusals at start, TLS, and a restart on
// the same database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/relay_client.h"
#include "support/relay_process.h"
#include "support/test_device.h"
#include "sync_proto/client_msg.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

// 1,048,576 bytes, the limit the relay is expected to apply when no setting gives one. The Default
// size case and the TLS test both depend on it, so it has to change together with the relay's own
// default.
constexpr size_t kDefaultMaxMessage = 1 << 20;

std::vector<uint8_t> encoded_ping() { return sync_proto::encode({ClientMsg::Ping{}}); }

// The relay reads a message from its front and looks no further, so a Ping
// followed by zeros is a Ping of any size.
std::vector<uint8_t> ping_of_size(size_t size) {
  std::vector<uint8_t> bytes = encoded_ping();
  // A size below that of the encoded Ping would cut the message short instead of padding it; the
  // smallest size used here is 4096.
  bytes.resize(size, 0);
  return bytes;
}

// The URL with another path in place of "/ws".
std::string with_path(const std::string& url, const std::string& path) {
  return url.substr(0, url.rfind('/')) + path;
}

uint16_t port_of(const std::string& url) {
  // The last colon is the one before the port, as the scheme's colon comes earlier. std::stoi
  // stops at the first character that is no digit, so "9000/ws" gives 9000.
  const size_t colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// A TCP connection that never starts its TLS or WebSocket opening.
struct SilentSocket {
  // A constructor cannot use ASSERT, so a failed connect is only noted in `connected`, which the
  // user has to check before relying on the socket.
  explicit SilentSocket(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  // The object owns the descriptor: it must outlive every use of fd and must not be copied, since
  // each copy would close the same number.
  ~SilentSocket() { ::close(fd); }
  int fd = -1;
  bool connected = false;
};

std::unique_ptr<RelayClient> open_client(const std::string& url,
                                         const std::optional<std::string>& ca = std::nullopt) {
  Dial dial = RelayClient::connect(url, ca);
  // ASSERT needs a function returning void, so a failed dial is recorded here and a null pointer
  // returned; the tests assert on that pointer before they use it.
  EXPECT_TRUE(dial.client) << dial.error;
  // The move is spelled out because a member of a local variable is not moved implicitly on
  // return, and a unique_ptr cannot be copied.
  return std::move(dial.client);
}

TEST(RelaySmoke, ReportsItsAddressAndChallengesEveryConnection) {
  auto relay = RelayProcess::start();
  ASSERT_TRUE(relay);
  // The port must begin with a digit from 1 to 9, so a relay that reported the port 0 of a listen
  // address instead of the one it was given would fail here.
  EXPECT_TRUE(std::regex_match(relay->url(), std::regex(R"(ws://127\.0\.0\.1:[1-9][0-9]*/ws)")))
      << relay->url();

  auto first = open_client(relay->url());
  auto second = open_client(relay->url());
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->nonce().empty());
  // Registrations are built from the nonce of their connection, so two connections must not share
  // one.
  EXPECT_NE(first->nonce(), second->nonce());

  ASSERT_TRUE(first->send({ClientMsg::Ping{}}));
  EXPECT_TRUE(first->expect<ServerMsg::Pong>());
  // One Ping, one Pong: nothing else follows.
  first->expect_silence();
}

// One run of the size test. Null settings leave the limit to the relay's default, and max_message
// is then what that default should be.
struct SizeCase {
  const char* name;
  nlohmann::json settings;
  size_t max_message;
};

class MessageSizeLimit : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MessageSizeLimit, OneByteOverClosesOnlyThatConnectionWith1009) {
  const SizeCase& c = GetParam();
  RelayOptions options;
  options.settings = c.settings;
  auto relay = RelayProcess::start(options);
  ASSERT_TRUE(relay);
  auto big = open_client(relay->url());
  // Opened before the oversized message is sent, so its Pong at the end shows that an existing
  // connection survived the other's close.
  auto bystander = open_client(relay->url());
  ASSERT_TRUE(big && bystander);

  // Both sides of the limit are tried on the same connection: with a limit of 4096, a message of
  // 4096 bytes gets its Pong and one of 4097 closes the connection. The order matters, as nothing
  // can be sent after the close.
  ASSERT_TRUE(big->send_bytes(ping_of_size(c.max_message)));
  EXPECT_TRUE(big->expect<ServerMsg::Pong>()) << "a message of exactly the limit is taken";

  ASSERT_TRUE(big->send_bytes(ping_of_size(c.max_message + 1)));
  EXPECT_EQ(big->expect_closed(), 1009);

  ASSERT_TRUE(bystander->send({ClientMsg::Ping{}}));
  EXPECT_TRUE(bystander->expect<ServerMsg::Pong>());
}

// The case names become part of the test names, where GTest takes no spaces, so they are single
// words unlike the names in the other tables.
INSTANTIATE_TEST_SUITE_P(
    Limits, MessageSizeLimit,
    ::testing::Values(SizeCase{"Default", nullptr, kDefaultMaxMessage},
                      SizeCase{"FromSettings", {{"max_message_bytes", 4096}}, 4096}),
    [](const ::testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

TEST(RelaySmoke, OnlyTheWsPathIsAWebSocket) {
  auto relay = RelayProcess::start();
  ASSERT_TRUE(relay);
  // The path has to match exactly: a trailing slash, a longer name, a query string and other
  // letter case are all refused.
  for (const char* path : {"/", "/other", "/ws/", "/wsx", "/ws?token=1", "/WS"}) {
    SCOPED_TRACE(path);
    Dial dial = RelayClient::connect(with_path(relay->url(), path));
    EXPECT_FALSE(dial.client);
    // Checking for the status tells a refusal by the relay from a dial that failed for another
    // reason, which would leave the client null as well.
    EXPECT_NE(dial.error.find("HTTP 404"), std::string::npos) << dial.error;
  }
  auto client = open_client(relay->url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send({ClientMsg::Ping{}}));
  EXPECT_TRUE(client->expect<ServerMsg::Pong>());
}

// Writes `request` on a new TCP connection and reads until the relay ends
// it: the whole answer, or "" when none came within 5 s.
std::string http_exchange(uint16_t port, const std::string& request) {
  SilentSocket socket(port);
  if (!socket.connected) return "";
  // The limit holds for each recv rather than for the whole exchange, so it starts again after
  // every chunk that arrives.
  timeval limit{5, 0};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // MSG_NOSIGNAL turns a write to a connection the relay has already closed into an error, where
  // SIGPIPE would end the whole test program. A partial write counts as a failure too.
  if (::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  std::string answer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.fd, chunk, sizeof chunk, 0);
    // Zero means that the relay closed the connection, and a negative value an error or the
    // time-out. Either way the bytes read so far are returned, so an answer that was begun still
    // shows up in the failure text.
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  return answer;
}

TEST(RelaySmoke, EveryRequestThatOpensNoWebSocketIsAnswered) {
  auto relay = RelayProcess::start();
  ASSERT_TRUE(relay);
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* header;  // another line the answer must hold, or null
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  // A complete set of upgrade headers. The POST that carries them must still get 405, which shows
  // that the method alone is enough for the refusal.
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The POST to /other expects 404 where the same request to /ws expects 405, so the path is
  // judged before the method. For the GET without an upgrade only the status number is fixed, not
  // the phrase after it.
  const Case cases[] = {
      {"a POST with a body", "POST /ws HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
      {"a POST without one", "POST /ws HTTP/1.1\r\n" + host + upgrade + "\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
      {"a PUT", "PUT /ws HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
      {"a GET that is no upgrade", "GET /ws HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400", nullptr},
      {"a POST elsewhere with a body", "POST /other HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello",
       "HTTP/1.1 404 Not Found", nullptr},
  };
  const uint16_t port = port_of(relay->url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = http_exchange(port, c.request);
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // answer begins with the status line, not merely that it contains it.
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    if (c.header != nullptr) {
      // The line breaks on both sides make this match a whole header line: "Allow: GET, POST"
      // would not pass for "Allow: GET".
      EXPECT_NE(answer.find(std::string("\r\n") + c.header + "\r\n"), std::string::npos) << answer;
    }
  }
  auto client = open_client(relay->url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send({ClientMsg::Ping{}}));
  EXPECT_TRUE(client->expect<ServerMsg::Pong>());
}

TEST(RelaySmoke, TextMessagesAreIgnored) {
  auto relay = RelayProcess::start();
  ASSERT_TRUE(relay);
  auto client = open_client(relay->url());
  ASSERT_TRUE(client);
  const std::vector<uint8_t> ping = encoded_ping();
  // The bytes of a Ping (they happen to be UTF-8) and a plain word.
  ASSERT_TRUE(client->send_text(std::string(ping.begin(), ping.end())));
  ASSERT_TRUE(client->send_text("Ping"));
  client->expect_silence();
  // Silence alone would also fit a connection that ignores everything from then on, so a real Ping
  // has to be answered on it afterwards.
  ASSERT_TRUE(client->send({ClientMsg::Ping{}}));
  EXPECT_TRUE(client->expect<ServerMsg::Pong>());
}

struct OddFrame {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<OddFrame> odd_frames() {
  std::vector<uint8_t> random(1000);
  // The fixed seed gives the same 1000 bytes on every run, as the standard defines this
  // generator's output, so a failure can be repeated.
  std::mt19937 gen(20240611);
  for (auto& b : random) b = static_cast<uint8_t>(gen());
  // The frame named for four billion entries is only five bytes long, so nothing but the stated
  // count is large: the relay has to cope with a length that no data backs up.
  return {
      {"empty", {}},
      {"a break byte", {0xFF}},
      {"a text head cut short", {0x78, 0xFF, 'P'}},
      {"a map of four billion entries", {0xBA, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"arrays nested 1000 deep", std::vector<uint8_t>(1000, 0x81)},
      {"an unknown kind", {0xA1, 0x65, 'H', 'e', 'l', 'l', 'o', 0xA0}},
      {"random bytes", random},
  };
}

TEST(RelaySmoke, OddBinaryMessagesNeverStopTheServer) {
  auto relay = RelayProcess::start();
  ASSERT_TRUE(relay);
  auto bystander = open_client(relay->url());
  ASSERT_TRUE(bystander);
  for (const OddFrame& frame : odd_frames()) {
    SCOPED_TRACE(frame.name);
    // Each frame gets a connection of its own, because the relay may close it after one of them
    // and the next frame could then not be sent.
    auto odd = open_client(relay->url());
    ASSERT_TRUE(odd);
    ASSERT_TRUE(odd->send_bytes(frame.bytes));
    // What the odd connection hears (an Err, a close) is the session
    // logic's affair; the others go on.
    odd->recv(kSilenceLimit);
    ASSERT_TRUE(bystander->send({ClientMsg::Ping{}}));
    EXPECT_TRUE(bystander->expect<ServerMsg::Pong>());
  }
  // The bystander only proves that open connections go on, so a new one is dialled to show that
  // the relay still accepts them.
  EXPECT_TRUE(open_client(relay->url()));
}

TEST(RelaySmoke, SigtermClosesEveryConnectionWithGoingAwayAndExitsZero) {
  auto relay = RelayProcess::start();
  ASSERT_TRUE(relay);
  auto a = open_client(relay->url());
  auto b = open_client(relay->url());
  // Reads nothing until the program has ended, so it never answers the
  // close frame: the closing handshake's limit must not let it hold the stop.
  auto mute = open_client(relay->url());
  ASSERT_TRUE(a && b && mute);
  // Still in its opening: dropped at the stop rather than after the
  // opening's own 10 s limit.
  SilentSocket half_open(port_of(relay->url()));
  ASSERT_TRUE(half_open.connected);

  relay->terminate();
  EXPECT_EQ(a->expect_closed(), 1001);
  EXPECT_EQ(b->expect_closed(), 1001);
  // The 8 s allowed here are less than the 10 s an unfinished opening may last, so a relay that
  // waited for the half-open socket to time out would fail this check.
  EXPECT_EQ(relay->wait(std::chrono::seconds(8)), 0);
  // The close frame was sent before the program ended and waits in this client's socket buffer, so
  // the code can still be read after the exit.
  EXPECT_EQ(mute->expect_closed(), 1001);
}

// A command line that must make the program end by itself. The struct serves two tests: one
// expects status 2 for wrong arguments, the other status 1 for files that do not open.
struct BadStart {
  const char* name;
  std::vector<std::string> args;
  std::string said;  // a part of the sentence on stderr
};

// `db` and `dir` stand for a usable database path and a scratch directory.
std::vector<BadStart> bad_arguments(const std::string& db, const std::string& dir) {
  const std::vector<std::string> ok{"--listen", "127.0.0.1:0", "--db", db};
  // Appends to a copy of a usable command line, so that the addition is the only thing wrong with
  // it. Adding "--db" and a path, for example, gives that flag twice.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = ok;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // 65536 is one past the largest port. In the case of a flag without its value "--listen" comes
  // last, as any argument after it could be taken for the value.
  return {
      {"no arguments", {}, "--listen"},
      {"no database", {"--listen", "127.0.0.1:0"}, "--db"},
      {"no listen address", {"--db", db}, "--listen"},
      {"a flag without its value", {"--db", db, "--listen"}, "needs a value"},
      {"an unknown flag", with({"--verbose"}), "\"--verbose\""},
      {"a flag given twice", with({"--db", db}), "twice"},
      {"no port", {"--listen", "127.0.0.1", "--db", db}, "HOST:PORT"},
      {"a port too large", {"--listen", "127.0.0.1:65536", "--db", db}, "65535"},
      {"a port that is no number", {"--listen", "127.0.0.1:http", "--db", db}, "65535"},
      {"IPv6 without brackets", {"--listen", "::1:0", "--db", db}, "HOST:PORT"},
      {"a certificate without its key", with({"--tls-cert", dir + "/c.pem"}), "go together"},
      {"a settings file that is missing", with({"--settings", dir + "/none.json"}), "none.json"},
  };
}

TEST(RelaySmoke, BadArgumentsExitWithTwoAndSaySo) {
  TempDir dir;
  for (const BadStart& c : bad_arguments(dir.file("relay.db"), dir.path())) {
    SCOPED_TRACE(c.name);
    const RunResult run = run_relay(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    // The complaint belongs on stderr alone, so a program reading stdout does not take it for
    // output of a relay that started.
    EXPECT_EQ(run.out, "");
  }
}

TEST(RelaySmoke, HelpPrintsTheUsageAndExitsZero) {
  const RunResult run = run_relay({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* flag : {"--listen", "--db", "--tls-cert", "--tls-key", "--settings"}) {
    EXPECT_NE(run.out.find(flag), std::string::npos) << flag;
  }
}

struct BadSettings {
  const char* name;
  std::string text;
  std::string said;
};

TEST(RelaySmoke, ABadSettingsFileNamesTheFileAndTheKey) {
  // The expected keys include their quotation marks, so a message about "idle_close_ms" would not
  // satisfy the case of the unknown "idle_close". 4294967296 is 2 to the power of 32, one more
  // than an unsigned 32-bit number holds.
  const std::vector<BadSettings> cases = {
      {"an unknown key", R"({"idle_close": 5})", "\"idle_close\""},
      {"zero", R"({"seat_limit": 0})", "\"seat_limit\""},
      {"a negative number", R"({"idle_close_ms": -1})", "\"idle_close_ms\""},
      {"a fraction", R"({"sweep_interval_ms": 1.5})", "\"sweep_interval_ms\""},
      {"a whole number written as a float", R"({"queue_bytes": 5.0})", "\"queue_bytes\""},
      {"a string", R"({"max_message_bytes": "4096"})", "\"max_message_bytes\""},
      {"a boolean", R"({"pair_slot_life_ms": true})", "\"pair_slot_life_ms\""},
      {"past 32 bits", R"({"sessions_per_window": 4294967296})", "\"sessions_per_window\""},
      {"one bad key among good ones", R"({"seat_limit": 3, "mail_max_age_ms": null})",
       "\"mail_max_age_ms\""},
      {"no JSON", R"({"seat_limit": 3)", "not valid JSON"},
      {"not an object", "[1, 2]", "one JSON object"},
  };
  TempDir dir;
  for (const BadSettings& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("settings.json");
    {
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before the relay reads it. All cases write to the same path, so the old text has to
      // be cut off first.
      std::ofstream(path, std::ios::trunc) << c.text;
    }
    const RunResult run = run_relay({"--listen", "127.0.0.1:0", "--db", dir.file("relay.db"),
                                     "--settings", path});
    // Bad settings end with the same status as bad arguments, even when the file itself could be
    // opened and read.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
  }
}

TEST(RelaySmoke, GoodSettingsStartTheRelay) {
  RelayOptions options;
  // The mailbox quota is above 4,294,967,296 and so does not fit in 32 bits: it must be accepted
  // here, although a sessions_per_window of that size is refused in the test before.
  options.settings = {{"idle_close_ms", 60'000},
                      {"pair_slot_life_ms", 1'000},
                      {"mail_max_age_ms", 86'400'000},
                      {"sweep_interval_ms", 100},
                      {"session_rate_window_ms", 1'000},
                      {"sessions_per_window", 50},
                      {"max_message_bytes", 65'536},
                      {"queue_bytes", 1'000'000},
                      {"mailbox_quota_bytes", 5'000'000'000},
                      {"seat_limit", 3},
                      {"anonymous_life_ms", 60'000},
                      {"pair_join_failures_per_conn", 2},
                      {"pair_join_failures_per_address", 30},
                      {"pair_join_address_window_ms", 30'000},
                      {"pair_join_addresses", 1'000},
                      {"pair_slots_per_device", 2}};
  auto relay = RelayProcess::start(options);
  ASSERT_TRUE(relay);
  auto client = open_client(relay->url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send({ClientMsg::Ping{}}));
  EXPECT_TRUE(client->expect<ServerMsg::Pong>());
  relay->terminate();
  EXPECT_EQ(client->expect_closed(), 1001);
  EXPECT_EQ(relay->wait(), 0);
}

TEST(RelaySmoke, FilesThatDoNotOpenExitWithOne) {
  TempDir dir;
  const TestCertificate cert = make_test_certificate(dir.path(), "good");
  // A valid pair of its own: its key can be read but does not belong to the first certificate, so
  // the case using it fails on the mismatch and not on the file.
  const TestCertificate other = make_test_certificate(dir.path(), "other");
  const std::string garbage = dir.file("garbage.pem");
  // The marker lines are those of a certificate and only the content is wrong, so the file exists
  // and opens but cannot be decoded.
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  const std::string db = dir.file("relay.db");
  auto tls = [&](const std::string& c, const std::string& k) {
    return std::vector<std::string>{"--listen", "127.0.0.1:0", "--db", db, "--tls-cert", c,
                                    "--tls-key", k};
  };
  const std::vector<BadStart> cases = {
      {"a database in a missing directory",
       {"--listen", "127.0.0.1:0", "--db", dir.file("missing/relay.db")},
       "missing/relay.db"},
      {"a missing certificate", tls(dir.file("none.pem"), cert.key_pem), "none.pem"},
      {"a certificate that is no PEM", tls(garbage, cert.key_pem), "garbage.pem"},
      {"a missing key", tls(cert.cert_pem, dir.file("none.key.pem")), "none.key.pem"},
      {"the key of another certificate", tls(cert.cert_pem, other.key_pem), "other.key.pem"},
  };
  for (const BadStart& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = run_relay(c.args);
    // Status 1 sets these apart from wrong arguments: the command line is well formed, and the
    // failure comes from what it points to.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(RelaySmoke, AnAddressInUseExitsWithOne) {
  auto relay = RelayProcess::start();
  ASSERT_TRUE(relay);
  TempDir dir;
  // The first relay stays alive in this scope and holds the port. The second gets a database path
  // of its own, which leaves the address as the only thing they compete for.
  const std::string taken = "127.0.0.1:" + std::to_string(port_of(relay->url()));
  const RunResult run = run_relay({"--listen", taken, "--db", dir.file("relay.db")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(taken), std::string::npos) << run.err;
}

TEST(RelaySmoke, TlsWorksEndToEndWithTheTrustedCertificateOnly) {
  TempDir certs;
  const TestCertificate cert = make_test_certificate(certs.path(), "relay");
  const TestCertificate stranger = make_test_certificate(certs.path(), "stranger");
  RelayOptions options;
  options.tls = cert;
  auto relay = RelayProcess::start(options);
  ASSERT_TRUE(relay);
  ASSERT_EQ(relay->url().rfind("wss://127.0.0.1:", 0), 0u) << relay->url();

  // The client is told to trust a certificate other than the one the relay serves, so the
  // handshake has to fail on the client's side. The error text shows that it failed there and not
  // at the TCP connection.
  Dial untrusted = RelayClient::connect(relay->url(), stranger.cert_pem);
  EXPECT_FALSE(untrusted.client);
  EXPECT_NE(untrusted.error.find("TLS handshake"), std::string::npos) << untrusted.error;

  // Plain WebSocket on the TLS port is no TLS ClientHello.
  std::string plain_url = relay->url();
  // Replaces the three letters of "wss" with "ws" and leaves the address and port as they are.
  plain_url.replace(0, 3, "ws");
  // The shorter limit bounds the wait if the relay neither answers nor closes, since the client
  // speaks first and then waits for a reply.
  EXPECT_FALSE(RelayClient::connect(plain_url, std::nullopt, std::chrono::seconds(2)).client);

  auto client = open_client(relay->url(), cert.cert_pem);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->nonce().empty());
  ASSERT_TRUE(client->send({ClientMsg::Ping{}}));
  EXPECT_TRUE(client->expect<ServerMsg::Pong>());
  ASSERT_TRUE(client->send_bytes(ping_of_size(kDefaultMaxMessage + 1)));
  EXPECT_EQ(client->expect_closed(), 1009);

  // The size check has closed the previous connection, so another one is needed to see that the
  // stop also sends its close code over TLS.
  auto last = open_client(relay->url(), cert.cert_pem);
  ASSERT_TRUE(last);
  relay->terminate();
  EXPECT_EQ(last->expect_closed(), 1001);
  EXPECT_EQ(relay->wait(), 0);
}

TEST(RelaySmoke, AnAccountOutlivesARestart) {
  auto relay = RelayProcess::start();
  ASSERT_TRUE(relay);
  const TestDevice device = make_device(new_ulid());
  {
    // The inner block ends this connection before the restart, so nothing of the first session is
    // left when the device comes back.
    auto client = open_client(relay->url());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(register_first(device, client->nonce())));
    ASSERT_TRUE(client->expect<ServerMsg::Authed>());
  }
  ASSERT_TRUE(relay->restart());
  // Signing in uses Auth and not a second registration, so it can only succeed if the restarted
  // relay still finds the account and device in its database.
  Dial again = RelayClient::connect_authed(relay->url(), device);
  EXPECT_TRUE(again.client) << again.error;
}

}  // namespace
}  // namespace quorvel::relay::testing
