/*
 * Hands out one snapshot file as messages, one per call. create opens the file and takes over its
 * recorded size and digest; next_msg gives the offer first and then reads on from the descriptor's
 * position, with sent_ measuring progress against the announced size.
 */
#include "sync/boot/boot_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "clock/ulid.h"
#include "sync/boot/os_text.h"

namespace quorvel::sync::boot {

namespace {

// Reads exactly `out.size()` bytes or explains why not.
Status read_exactly(int fd, std::vector<uint8_t>& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("读快照块失败(文件在发送中被动过?):{}", os_text(errno)));
    // End of file with the buffer not yet full: the file is shorter than announced.
    if (n == 0) {
      return fail(fmt::format("读快照块失败(文件在发送中被动过?):文件在第 {} 字节处提前结束",
                              done));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<BootSender> BootSender::create(const SnapshotFile& snapshot) {
  int fd = ::open(snapshot.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("打开快照失败:{}", os_text(errno)));
  BootSender sender;
  sender.fd_ = fd;
  sender.transfer_ = clock::new_ulid();
  sender.bytes_ = snapshot.bytes;
  sender.sha256_ = snapshot.sha256;
  return sender;
}

BootSender::BootSender(BootSender&& other) noexcept
    : transfer_(std::move(other.transfer_)),
      bytes_(other.bytes_),
      sha256_(other.sha256_),
      sent_(other.sent_),
      fd_(other.fd_),
      next_idx_(other.next_idx_),
      offered_(other.offered_) {
  // Leaves the descriptor with one owner, so it is closed once.
  other.fd_ = -1;
}

BootSender& BootSender::operator=(BootSender&& other) noexcept {
  if (this != &other) {
    close_file();
    transfer_ = std::move(other.transfer_);
    bytes_ = other.bytes_;
    sha256_ = other.sha256_;
    sent_ = other.sent_;
    fd_ = other.fd_;
    next_idx_ = other.next_idx_;
    offered_ = other.offered_;
    other.fd_ = -1;
  }
  return *this;
}

BootSender::~BootSender() { close_file(); }

void BootSender::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::optional<BootMsg>> BootSender::next_msg() {
  if (!offered_) {
    offered_ = true;
    return std::optional<BootMsg>{BootMsg{
        BootMsg::Offer{transfer_, bytes_, std::vector<uint8_t>(sha256_.begin(), sha256_.end())}}};
  }
  // Bytes added to the file after the announcement are not sent.
  if (sent_ >= bytes_) return std::optional<BootMsg>{};
  // A file of two and a half chunks gives two full buffers and a half one.
  std::vector<uint8_t> data(static_cast<size_t>(std::min(bytes_ - sent_, kChunkBytes)));
  // A failed read may have moved the file position while sent_ stayed, so repeating the call would
  // not resume at the right byte.
  QV_TRY(read_exactly(fd_, data));
  // Counted before the message is built, so that the comparison for `last` includes this chunk.
  sent_ += static_cast<int64_t>(data.size());
  BootMsg msg{BootMsg::Chunk{transfer_, next_idx_, sent_ >= bytes_, std::move(data)}};
  ++next_idx_;
  return std::optional<BootMsg>{std::move(msg)};
}

}  // namespace quorvel::sync::boot
