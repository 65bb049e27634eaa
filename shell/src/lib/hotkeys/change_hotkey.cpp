#include "hotkeys/hotkey_service.h"

#include <fmt/format.h>

#include "hotkeys/hotkey_config.h"
#include "setup/managed_state.h"

namespace quorvel::app_lib::hotkeys {
namespace {

constexpr std::string_view NEED_MODIFIER = "请至少带一个修饰键(如 Ctrl、Alt)";
constexpr std::string_view NOT_RECOGNISED = "没认出这个快捷键,换一个试试";
constexpr std::string_view UNKNOWN_WHICH = "未知的热键项";
constexpr std::string_view SAME_HOTKEYS = "两个快捷键不能设成一样的";
constexpr std::string_view TAKEN = "这个快捷键可能被别的程序占用了,没换成——换一个再试";

// Registers both hotkeys of the pair anew; false when the system refused
// one. The notebook hotkey is tried only after the capture hotkey took.
bool register_pair(App& app, const HotkeyPair& pair) {
  app.shell.unregister_all_hotkeys();
  return app.shell.register_hotkey(pair.capture.hotkey) && app.shell.register_hotkey(pair.notebook.hotkey);
}

// Puts the previous pair back after a failed change. A refusal here is let
// pass: there is no better pair to fall back to, and the error of the change
// is what the user has to see.
void restore_pair(App& app, const HotkeyPair& previous) {
  app.shell.unregister_all_hotkeys();
  (void)app.shell.register_hotkey(previous.capture.hotkey);
  (void)app.shell.register_hotkey(previous.notebook.hotkey);
}

}  // namespace

Result<HotkeyPair> change_hotkey(App& app, std::string_view which, std::string_view accel) {
  if (accel.find('+') == std::string_view::npos) return fail(std::string(NEED_MODIFIER));
  std::optional<Hotkey> parsed = parse_accelerator(accel);
  if (!parsed) return fail(std::string(NOT_RECOGNISED));
  if (parsed->modifiers == 0) return fail(std::string(NEED_MODIFIER));
  QV_ASSIGN(ManagedState * state, managed(app, "set_hotkey", "HotkeyState"));

  // The lock is held from the choice of the pair through the save, so two
  // changes can't interleave and the registered pair is always the stored
  // one, also after a rollback.
  Result<HotkeyPair> changed = state->hotkeys.with([&](HotkeyPair& current) -> Result<HotkeyPair> {
    HotkeyPair next = current;
    if (which == "notebook") {
      next.notebook = {*parsed, std::string(accel)};
    } else if (which == "capture") {
      next.capture = {*parsed, std::string(accel)};
    } else {
      return fail(std::string(UNKNOWN_WHICH));
    }
    if (next.capture.hotkey == next.notebook.hotkey) return fail(std::string(SAME_HOTKEYS));
    if (!register_pair(app, next)) {
      restore_pair(app, current);
      return fail(std::string(TAKEN));
    }
    // A change that can't be saved would be lost at the next start without
    // the user knowing, so it is undone and reported instead.
    Status saved = save_hotkey_config(state->hotkeys_file, {next.capture.text, next.notebook.text});
    if (!saved.ok()) {
      restore_pair(app, current);
      return fail(fmt::format("快捷键没能保存({}),已换回原来的快捷键", saved.error().message));
    }
    current = next;
    return next;
  });
  if (!changed.ok()) return changed;

  app.shell.set_tray_hotkey_labels(changed->capture.text, changed->notebook.text);
  app.hotkey_conflicts.set({});  // both hotkeys are registered now
  return changed;
}

}  // namespace quorvel::app_lib::hotkeys
