// Installing a downloaded update over the application file. The download is
// written to a temporary file beside the application file (same directory,
// so the final rename is atomic), checked against its signature, made
// executable with the old file's permissions and renamed over it. Until the
// rename the old file is untouched; every failure removes the temporary
// file, so a refused or broken update leaves nothing behind.
//
// A StagedUpdate belongs to one thread at a time. Blocking file work.
#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"
#include "update/minisign.h"

namespace quorvel::app_lib::update {

// The file this process runs from (/proc/self/exe resolved). Read it once
// at start: after an install the link names the replaced, deleted file.
Result<std::filesystem::path> running_application_file();

// A download on its way to replacing `target`.
class StagedUpdate {
 public:
  StagedUpdate(StagedUpdate&& other) noexcept;
  StagedUpdate& operator=(StagedUpdate&&) = delete;
  StagedUpdate(const StagedUpdate&) = delete;
  ~StagedUpdate();  // removes the temporary file unless installed

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  friend Result<StagedUpdate> stage_update(const std::filesystem::path& target);
  friend Status append(StagedUpdate& staged, std::span<const char> bytes);
  friend Status install(StagedUpdate& staged, const PublicKey& key, const Signature& signature);

  StagedUpdate(std::filesystem::path target, std::filesystem::path temporary, int fd);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty once installed or discarded
  int fd_ = -1;                      // open while bytes are appended
};

// Opens the temporary file beside `target`. When the directory of `target`
// or `target` itself is not writable for this process the answer is
// "无法安装更新:程序文件所在目录不可写({path})", path naming the one that
// is not.
Result<StagedUpdate> stage_update(const std::filesystem::path& target);

// Writes the next bytes of the download.
Status append(StagedUpdate& staged, std::span<const char> bytes);

// Flushes the download to disk, verifies it, sets the target's permissions
// (owner read, write and execute at least) and renames it over the target.
// On failure the target is as it was and the temporary file is gone. Call
// once.
Status install(StagedUpdate& staged, const PublicKey& key, const Signature& signature);

}  // namespace quorvel::app_lib::update
