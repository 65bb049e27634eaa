/*
 * Carries a download from an open temporary file to the application's own path. stage_update
 * creates the file, append fills it through the descriptor, and install closes, verifies and
 * renames it, in that order. They share the StagedUpdate: an fd_ of -1 means no more bytes can be
 * taken, and an empty temporary_ means there is no file to remove. A failed write or install step
 * calls discard, after which append and install refuse the object.
 */
#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorvel::app_lib::update {
namespace {

namespace fs = std::filesystem;

Error not_writable(const fs::path& path) {
  return fail(fmt::format("无法安装更新:程序文件所在目录不可写({})", path.string()));
}

Error system_failure(std::string_view what, const fs::path& path, int error) {
  return fail(fmt::format("无法安装更新:{}({}):{}", what, path.string(), std::strerror(error)));
}

bool is_permission_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A bare name such as "app" has an empty parent, which access and open would refuse.
fs::path directory_of(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The permissions the installed file gets: the old file's, minus set-id
// bits, with owner read, write and execute; 0755 when there is no old file.
mode_t installed_mode(const fs::path& target) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return 0755;
  // An old mode of 0644 gives 0744, and 04755 gives 0755.
  return (old.st_mode & 0777) | S_IRWXU;
}

// A rename is a change to the directory, so it is sure to survive a power loss only once the
// directory itself is flushed.
void sync_directory(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename happened; durability is best effort here
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<fs::path> running_application_file() {
  std::error_code error;
  fs::path file = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(fmt::format("找不到正在运行的程序文件:{}", error.message()));
  return file;
}

StagedUpdate::StagedUpdate(fs::path target, fs::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

// The source is left with no descriptor and no path, so its destructor neither closes the file nor
// deletes it under the new owner.
StagedUpdate::StagedUpdate(StagedUpdate&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, fs::path())),
      fd_(std::exchange(other.fd_, -1)) {}

StagedUpdate::~StagedUpdate() { discard(); }

void StagedUpdate::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

Result<StagedUpdate> stage_update(const fs::path& target) {
  fs::path directory = directory_of(target);
  if (::access(directory.c_str(), W_OK) != 0) {
    return is_permission_error(errno) ? not_writable(directory) : system_failure("目录不可用", directory, errno);
  }
  // A rename needs write access to the directory only; this check also refuses to replace a file
  // that is itself read-only. ENOENT passes, so the target need not exist yet.
  if (::access(target.c_str(), W_OK) != 0 && errno != ENOENT) {
    return is_permission_error(errno) ? not_writable(target) : system_failure("程序文件不可用", target, errno);
  }
  std::string pattern = (directory / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkostemp replaces the six X in place, so pattern holds the real name afterwards.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return is_permission_error(errno) ? not_writable(directory)
                                      : system_failure("无法创建临时文件", directory, errno);
  }
  return StagedUpdate(target, fs::path(pattern), fd);
}

Status append(StagedUpdate& staged, std::span<const char> bytes) {
  if (staged.fd_ < 0) return fail("无法安装更新:临时文件已关闭");
  while (!bytes.empty()) {
    ssize_t written = ::write(staged.fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // Built before discard, whose close and unlink may change errno and which clears the path.
      Error error = system_failure("写入临时文件失败", staged.temporary_, errno);
      staged.discard();
      return error;
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return {};
}

Status install(StagedUpdate& staged, const PublicKey& key, const Signature& signature) {
  if (staged.fd_ < 0) return fail("无法安装更新:临时文件已关闭");
  // On disk before it is checked and named: a crash after the rename must
  // not leave a half-written program.
  if (::fsync(staged.fd_) != 0 || ::close(staged.fd_) != 0) {
    staged.fd_ = -1;
    Error error = system_failure("写入临时文件失败", staged.temporary_, errno);
    staged.discard();
    return error;
  }
  staged.fd_ = -1;
  if (Status verified = verify_file(key, signature, staged.temporary_); !verified.ok()) {
    staged.discard();
    return verified;
  }
  // mkostemp creates the file with mode 0600, which could not be run.
  if (::chmod(staged.temporary_.c_str(), installed_mode(staged.target_)) != 0) {
    Error error = system_failure("无法设置可执行权限", staged.temporary_, errno);
    staged.discard();
    return error;
  }
  if (::rename(staged.temporary_.c_str(), staged.target_.c_str()) != 0) {
    Error error = is_permission_error(errno) ? not_writable(staged.target_)
                                             : system_failure("无法替换程序文件", staged.target_, errno);
    staged.discard();
    return error;
  }
  // The name is gone after the rename; clearing it leaves the destructor nothing to unlink.
  staged.temporary_.clear();
  sync_directory(directory_of(staged.target_));
  return {};
}

}  // namespace quorvel::app_lib::update
