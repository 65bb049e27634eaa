/*
 * Turns an error value into the sentence shown to the user. Kinds with a fixed meaning get their
 * sentence here, the busy kinds insert the running job's name, and the rest hand back the text
 * stored when the error was made.
 */
#include "backup/coordinator/backup_error.h"

#include <fmt/format.h>

namespace quorvel::backup::coordinator {

std::string_view job_name(JobKind kind) {
  switch (kind) {
    case JobKind::Backup: return "备份";
    case JobKind::Sweep: return "清扫";
    case JobKind::Restore: return "恢复";
  }
  return "备份";
}

std::string display_text(const BackupError& error) {
  using Kind = BackupError::Kind;
  switch (error.kind) {
    // The kind names what was refused and `job` what is running: BusyForRestore with Sweep reads
    // "现在有一趟清扫在跑,等它结束再恢复".
    case Kind::BusyForBackup: return fmt::format("现在有一趟{}在跑,等它结束再备份", job_name(error.job));
    case Kind::BusyForSweep: return fmt::format("现在有一趟{}在跑,等它结束再清扫", job_name(error.job));
    case Kind::BusyForRestore: return fmt::format("现在有一趟{}在跑,等它结束再恢复", job_name(error.job));
    case Kind::NotSetUp: return "还没设置备份:先生成并抄下备份码";
    case Kind::SetupUnconfirmed: return "备份码还没核对完:把显示的码完整抄一遍输回去,才算设置好";
    case Kind::NoPendingSetup: return "没有正在进行的备份码核对";
    case Kind::CodeMismatch:
      return "和显示的备份码对不上,请照着一字一字再抄一遍(这一步就是为了确认你真抄下了)";
    case Kind::SpacesUnreadable: return fmt::format("读不出这台机器上有哪些空间,整批没跑:{}", error.text);
    case Kind::RestoreFailed:
    case Kind::Blocked:
    case Kind::Settings:
    case Kind::Target:
    case Kind::Verify: return error.text;
  }
  return error.text;
}

}  // namespace quorvel::backup::coordinator
