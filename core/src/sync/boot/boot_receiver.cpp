/*
 * Writes the pieces of one snapshot into a new file while checking them against its announcement.
 * start validates the announcement and creates the file; on_chunk then keeps the file, the running
 * digest, the byte count and the next index in step, and closes the file after the last piece.
 * Errors in on_chunk go through fail_and_abort, which deletes the file. finished_ tells the
 * destructor and move assignment whether there is still a partial file to clean up.
 */
#include "sync/boot/boot_receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/bug.h"
#include "clock/ulid.h"
#include "sync/boot/os_text.h"
#include "sync/boot/snapshot_file.h"

namespace quorvel::sync::boot {

namespace {

// write may take fewer bytes than asked, so each round goes on from what is already done. Empty
// data succeeds without a call.
Status write_all(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("写快照块失败:{}", os_text(errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<BootReceiver> BootReceiver::start(const std::filesystem::path& dir,
                                         std::string_view from_device, std::string_view transfer,
                                         int64_t bytes, std::span<const uint8_t> sha256) {
  // The id becomes part of a file name, and the ULID alphabet has no separators or dots that could
  // lead out of the directory.
  if (!clock::is_ulid_text(transfer)) {
    return fail(fmt::format("快照 transfer 不是合法 ULID,拒收:{}", transfer));
  }
  if (bytes < 1 || bytes > kMaxSnapshotBytes) {
    return fail(fmt::format("快照声明大小不合理({} 字节),拒收", bytes));
  }
  if (sha256.size() != 32) return fail("快照 sha256 长度不是 32B,拒收");

  std::filesystem::path path =
      dir / fmt::format("{}{}{}", kReceivePrefix, transfer, kSnapshotSuffix);
  // The file will hold a whole space: private from its creation on, and
  // never an existing file (a repeated transfer id must not reuse one). No
  // receiver exists before the file does, so a refused name is never
  // deleted: it may be the file of a transfer still running.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  S_IRUSR | S_IWUSR);
  if (fd < 0) return fail(fmt::format("建快照落地文件失败(重复 transfer?):{}", os_text(errno)));
  BootReceiver receiver;
  receiver.path_ = std::move(path);
  receiver.fd_ = fd;
  receiver.from_device_ = std::string(from_device);
  receiver.transfer_ = std::string(transfer);
  receiver.bytes_ = bytes;
  receiver.sha256_.assign(sha256.begin(), sha256.end());
  return receiver;
}

BootReceiver::BootReceiver(BootReceiver&& other) noexcept
    : from_device_(std::move(other.from_device_)),
      transfer_(std::move(other.transfer_)),
      path_(std::move(other.path_)),
      bytes_(other.bytes_),
      sha256_(std::move(other.sha256_)),
      digest_(std::move(other.digest_)),
      received_(other.received_),
      fd_(other.fd_),
      next_idx_(other.next_idx_),
      finished_(other.finished_) {
  // Without these two lines the source's destructor would close the descriptor that now belongs to
  // this object.
  other.fd_ = -1;
  other.finished_ = true;
}

BootReceiver& BootReceiver::operator=(BootReceiver&& other) noexcept {
  if (this != &other) {
    // A transfer still running here is given up together with its partial file; a completed file
    // stays for its owner.
    if (!finished_) abort();
    from_device_ = std::move(other.from_device_);
    transfer_ = std::move(other.transfer_);
    path_ = std::move(other.path_);
    bytes_ = other.bytes_;
    sha256_ = std::move(other.sha256_);
    digest_ = std::move(other.digest_);
    received_ = other.received_;
    fd_ = other.fd_;
    next_idx_ = other.next_idx_;
    finished_ = other.finished_;
    other.fd_ = -1;
    other.finished_ = true;
  }
  return *this;
}

BootReceiver::~BootReceiver() {
  if (!finished_) abort();
}

// Does not look at finished_, so a call after Complete deletes the kept file too.
void BootReceiver::abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  finished_ = true;
}

Error BootReceiver::fail_and_abort(std::string message) {
  abort();
  return fail(std::move(message));
}

Result<ChunkOutcome> BootReceiver::on_chunk(std::string_view from_device,
                                            std::string_view transfer, uint32_t idx, bool last,
                                            std::span<const uint8_t> data) {
  // Comes before the checks that abort, so that a stray message can't end the running transfer.
  if (finished_ || from_device != from_device_ || transfer != transfer_) {
    return ChunkOutcome::Ignored;
  }
  if (fd_ < 0) raise_bug("未完成的 receiver 恒持有文件");
  // A repeat is as fatal as a gap: when 3 is expected, both 2 and 4 end the transfer.
  if (idx != next_idx_) {
    return fail_and_abort(fmt::format("快照块错序(期待 {},到达 {}),传输作废", next_idx_, idx));
  }
  const auto length = static_cast<int64_t>(data.size());
  if (!last && length != kChunkBytes) {
    return fail_and_abort(fmt::format(
        "快照块 {} 长 {} 字节,末块之前每块须恰为 {} 字节,传输作废", idx, length, kChunkBytes));
  }
  // The last chunk may even be empty, which completes a transfer whose bytes have all arrived in
  // full chunks before it.
  if (last && length > kChunkBytes) {
    return fail_and_abort(fmt::format("快照末块长 {} 字节,超过每块上限 {} 字节,传输作废",
                                      length, kChunkBytes));
  }
  // Checked before writing, so the file never outgrows its announcement. With 100 bytes announced,
  // a lone last chunk of 101 stops here, while one of 99 is written and fails the length
  // comparison below.
  if (received_ + length > bytes_) return fail_and_abort("快照块超出声明大小,传输作废");
  if (Status written = write_all(fd_, data); !written.ok()) {
    return fail_and_abort(written.error().message);
  }
  // Digest, count and index advance only once the whole piece has been written.
  digest_.update(data);
  received_ += length;
  ++next_idx_;
  if (!last) return ChunkOutcome::Accepted;

  // Any excess was refused above, so a mismatch here means that too few bytes came.
  if (received_ != bytes_) {
    return fail_and_abort(
        fmt::format("快照长度不符(声明 {},实收 {}),传输作废", bytes_, received_));
  }
  const std::array<uint8_t, 32> got = digest_.finish();
  if (!std::equal(got.begin(), got.end(), sha256_.begin(), sha256_.end())) {
    return fail_and_abort("快照 sha256 校验不过,传输作废");
  }
  // Closing a written file can report a late write error (NFS, quota).
  if (::close(fd_) != 0) {
    // Cleared so that abort does not close the same number again. errno still belongs to close,
    // because the message is built before abort runs.
    fd_ = -1;
    return fail_and_abort(fmt::format("写快照块失败:{}", os_text(errno)));
  }
  fd_ = -1;
  finished_ = true;
  return ChunkOutcome::Complete;
}

}  // namespace quorvel::sync::boot
