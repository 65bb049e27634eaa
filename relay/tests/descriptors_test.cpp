// Descriptors: the program raises its soft limit to the hard one and says
// the figure at start; out of descriptors, it logs the refused accepts at
// most once a second and serves again once descriptors are free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/relay_client.h"
#include "support/relay_process.h"

namespace quorvel::relay::testing {
namespace {

using Clock = std::chrono::steady_clock;

uint16_t port_in_url(const std::string& url) {
  const size_t colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// A TCP connection to the relay that says nothing: it waits in the
// listen queue when the relay cannot accept it.
int silent_connection(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string process_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOneAndSaidAtStart) {
  RelayOptions options;
  options.descriptor_limits = std::pair<uint64_t, uint64_t>{64, 256};
  options.keep_stderr = true;
  auto relay = RelayProcess::start(options);
  ASSERT_TRUE(relay);
  EXPECT_NE(relay->stderr_text().find("open descriptors: up to 256 (raised from 64)"), std::string::npos)
      << relay->stderr_text();
  EXPECT_NE(process_limits(relay->pid()).find("Max open files            256                  256"),
            std::string::npos)
      << process_limits(relay->pid());

  // More connections than the soft limit it started with.
  std::vector<std::unique_ptr<RelayClient>> clients;
  for (int i = 0; i < 100; ++i) {
    Dial dial = RelayClient::connect(relay->url());
    ASSERT_TRUE(dial.client) << "connection " << i << ": " << dial.error;
    clients.push_back(std::move(dial.client));
  }
}

TEST(Descriptors, OutOfDescriptorsARefusedAcceptIsLoggedAtMostOnceASecondAndServingResumes) {
  RelayOptions options;
  options.descriptor_limits = std::pair<uint64_t, uint64_t>{48, 48};
  options.keep_stderr = true;
  auto relay = RelayProcess::start(options);
  ASSERT_TRUE(relay);
  const uint16_t port = port_in_url(relay->url());

  std::vector<int> sockets;
  for (int i = 0; i < 80; ++i) {
    int fd = silent_connection(port);
    if (fd >= 0) sockets.push_back(fd);
  }
  const std::string refused = "accept: Too many open files";
  const auto first_seen_by = Clock::now() + std::chrono::seconds(5);
  while (relay->stderr_text().find(refused) == std::string::npos && Clock::now() < first_seen_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto since = Clock::now();
  ASSERT_NE(relay->stderr_text().find(refused), std::string::npos) << relay->stderr_text();

  // The accept is retried ten times a second meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string log = relay->stderr_text();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
  EXPECT_LE(count_of(log, refused), static_cast<size_t>(seconds) + 2) << log;

  for (int fd : sockets) ::close(fd);
  Dial dial = RelayClient::connect(relay->url());
  EXPECT_TRUE(dial.client) << dial.error;
}

}  // namespace
}  // namespace quorvel::relay::testing
