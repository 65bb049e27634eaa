/*
 * Runs the cheap refusals first, then carries one package through three locked steps: export
 * produces it, import writes it to the target, and finalize uses it again on the source. Up to the
 * import, a failure or an early result ends the move with the source item still in place; after
 * it, the outcome of the source step is folded into the answer together with the new id.
 */
#include "spaces/move_between.h"

#include <fmt/format.h>

#include "move_item/export.h"
#include "move_item/finalize.h"
#include "move_item/import.h"

namespace quorvel::app_lib::spaces {
namespace {

using sync::supervisor::ActiveRuntime;

// Refused while the space waits for a restart, its reason appended.
Status not_waiting_for_restart(const ActiveRuntime& runtime, std::string_view prefix) {
  if (auto reason = runtime.restart_required()) return fail(std::string(prefix) + *reason);
  return {};
}

}  // namespace

Result<move_item::MoveResult> move_between(const sync::supervisor::SpaceSupervisor& supervisor,
                                           const std::string& source_id, const std::string& target_id,
                                           const std::string& item_id, const AfterImport& after_import) {
  if (source_id == target_id) return fail("目标空间就是当前空间,无需移动");
  QV_ASSIGN(std::shared_ptr<ActiveRuntime> source, supervisor.get(source_id));
  QV_ASSIGN(std::shared_ptr<ActiveRuntime> target, supervisor.get(target_id));
  if (auto veto = source->veto()) {
    return fail(fmt::format("当前空间的同步已被停用({}),移动产生的删除进不了这个账户的同步网——先处理停用原因", *veto));
  }
  if (auto veto = target->veto()) {
    return fail(fmt::format("目标空间的同步已被停用({}),移过去的内容进不了那个账户的同步网——先处理停用原因", *veto));
  }
  // These two checks run before any write lock is taken, so their answer can go stale; each step
  // repeats the check once it holds its locks.
  constexpr std::string_view restart_first = "空间需要重启青札完成初始同步装配,暂不能移动:";
  QV_TRY(not_waiting_for_restart(*source, restart_first));
  QV_TRY(not_waiting_for_restart(*target, restart_first));

  std::unique_ptr<move_item::MovePackage> package;
  {
    auto locks = source->write_locks();
    QV_TRY(not_waiting_for_restart(*source, "当前空间需要重启青札完成初始同步装配,暂不能移动:"));
    QV_ASSIGN(move_item::ExportOutcome exported, move_item::export_item(locks.conn, item_id));
    // Pending images and dangling references end the move as a result, not as an error, before the
    // target is touched.
    if (auto* pending = std::get_if<move_item::ImagesPending>(&exported)) return move_item::MoveResult{*pending};
    if (auto* dangling = std::get_if<move_item::DanglingRefs>(&exported)) return move_item::MoveResult{*dangling};
    package = std::move(std::get<std::unique_ptr<move_item::MovePackage>>(exported));
  }

  std::string new_id;
  {
    auto locks = target->write_locks();
    QV_TRY(not_waiting_for_restart(*target, "目标空间需要重启青札完成初始同步装配,暂不能移动:"));
    QV_ASSIGN(new_id, move_item::import(locks.conn, locks.clock, *package));
  }

  if (after_import) after_import();

  auto locks = source->write_locks();
  // QV_TRY returns from the function around it. Inside this lambda it ends only the source step,
  // so a refusal still reaches result_after_finalize along with new_id.
  Result<move_item::FinalizeOutcome> finalized =
      [&]() -> Result<move_item::FinalizeOutcome> {
    QV_TRY(not_waiting_for_restart(*source, "源空间需要重启青札完成初始同步装配,删除未执行:"));
    return move_item::finalize_source(locks.conn, locks.clock, *package);
  }();
  return move_item::result_after_finalize(std::move(new_id), finalized);
}

}  // namespace quorvel::app_lib::spaces
