// A peer that sends and never reads: whatever the relay answers it waits
// in the relay's queue for that connection, which is bounded by
// queue_bytes. Past it the connection is closed and its queue freed, so the
// relay's memory stays bounded however long the peer goes on.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scenario_fixture.h"
#include "sync_proto/client_msg.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::ServerMsg;
using Clock = std::chrono::steady_clock;

// The relay's resident set in KiB, from /proc; 0 when unreadable.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int url_port(const std::string& url) {
  const size_t colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
}

// A WebSocket client on a bare socket with a receive buffer as small as
// the system allows, which reads the upgrade's answer and nothing after.
class NonReader {
 public:
  ~NonReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connected and upgraded, the socket left non-blocking; false and a
  // GTest failure otherwise.
  bool connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int tiny = 1;  // the kernel raises it to its least
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      return false;
    }
    const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "the upgrade request was not sent";
      return false;
    }
    // Byte by byte up to the blank line, so that nothing after it is read.
    std::string answer;
    char c = 0;
    while (answer.size() < 4096 && answer.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) break;
      answer += c;
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) {
      ADD_FAILURE() << "no upgrade: " << answer;
      return false;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Writes what it can of `bytes` from `offset` on: the new offset, or
  // nothing once the connection has ended (reset or hung up).
  std::optional<size_t> write_some(const std::vector<uint8_t>& bytes, size_t offset) {
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 50);
    if (p.revents & (POLLERR | POLLHUP)) return std::nullopt;
    if (!(p.revents & POLLOUT)) return offset;
    const ssize_t n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return offset;
      return std::nullopt;
    }
    return offset + static_cast<size_t>(n);
  }

 private:
  int fd_ = -1;
};

// One binary message as a client frame (masked, with a mask of zeros).
std::vector<uint8_t> client_frame(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> frame = {0x82, static_cast<uint8_t>(0x80 | message.size()), 0, 0, 0, 0};
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

struct FloodCase {
  const char* name;
  std::vector<uint8_t> message;  // under 126 bytes
};

class NonReaders : public RelayScenario {};

TEST_F(NonReaders, ARelayThatIsNeverReadClosesTheConnectionWithinBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer freed memory stays resident in its quarantine and every "
                  "allocation is padded, so the relay's resident set says nothing about its queues; "
                  "the optimized tree runs this test";
#endif
  start();  // the default queue_bytes, about 16 MiB
  const FloodCase cases[] = {
      {"Pings, each answered by a Pong", sync_proto::encode(ClientMsg{ClientMsg::Ping{}})},
      {"one-byte garbage, each answered by an error", {0xFF}},
  };
  // Far more answers than the queue and the sockets' buffers hold (a
  // million or so fill them). The relay closes the connection about 3 s
  // (its closing limit) after the queue overflows, reading nothing more
  // meanwhile. Without the bound it grows by a hundred MiB a second, and
  // the flood stops once it has grown past the bound. How long the flood
  // takes is the machine's business (on a busy one the relay reads slowly);
  // what gives up is a relay that stops reading for far longer than its
  // closing limit without ending the connection.
  constexpr size_t kMostFrames = 10'000'000;
  constexpr auto kLongestStall = std::chrono::seconds(20);
  constexpr long kMostGrowthKib = 48 * 1024;
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = resident_kib(relay_->pid());
    ASSERT_GT(before, 0);
    NonReader peer;
    ASSERT_TRUE(peer.connect(url_port(url())));

    std::vector<uint8_t> batch;
    const std::vector<uint8_t> frame = client_frame(c.message);
    constexpr size_t kFramesPerBatch = 1000;
    for (size_t i = 0; i < kFramesPerBatch; ++i) batch.insert(batch.end(), frame.begin(), frame.end());

    long peak = before;
    bool ended = false;
    size_t frames = 0, offset = 0;
    auto last_progress = Clock::now();
    while (frames < kMostFrames && Clock::now() - last_progress < kLongestStall &&
           peak - before < kMostGrowthKib) {
      std::optional<size_t> written = peer.write_some(batch, offset);
      if (!written) {
        ended = true;
        break;
      }
      if (*written != offset) last_progress = Clock::now();
      offset = *written;
      if (offset == batch.size()) {
        offset = 0;
        frames += kFramesPerBatch;
        if (frames % (20 * kFramesPerBatch) == 0) peak = std::max(peak, resident_kib(relay_->pid()));
      }
    }
    peak = std::max(peak, resident_kib(relay_->pid()));
    EXPECT_TRUE(ended) << "still open after " << frames << " frames";
    EXPECT_LT(peak - before, kMostGrowthKib) << "from " << before << " KiB to " << peak << " KiB";

    // The relay serves others as before.
    Dial bystander = RelayClient::connect(url());
    ASSERT_TRUE(bystander.client) << bystander.error;
    bystander.client->send(ClientMsg{ClientMsg::Ping{}});
    bystander.client->expect<ServerMsg::Pong>();
  }
}

}  // namespace
}  // namespace quorvel::relay::testing
