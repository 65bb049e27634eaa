#include "global_hotkeys.h"

#include <iostream>
#include <string>
#include <utility>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "x11_grabs.h"

namespace quorvel::shell {

struct GlobalHotkeys {
  // Null while the service is unavailable; never changes after opening.
  X11GrabsHandle grabs;
  // Watches the X connection; destroyed before `grabs`.
  std::unique_ptr<QSocketNotifier> notifier;
  GlobalHotkeyHandler on_event;
};

namespace {

void drain(GlobalHotkeys& hotkeys) { drain_events(*hotkeys.grabs, hotkeys.on_event); }

// A grab waits for the server's answer and may read events with it, which
// then sit in the connection without the descriptor turning readable; they
// are handled from the event loop right after. Not at once: the caller may
// hold a lock that the handler takes (changing a hotkey registers the new
// pair while holding the hotkey state).
void drain_soon(GlobalHotkeys& hotkeys) {
  GlobalHotkeys* target = &hotkeys;
  QTimer::singleShot(0, hotkeys.notifier.get(), [target] { drain(*target); });
}

std::string unavailable_reason(const QString& platform) {
  if (platform == QStringLiteral("wayland")) {
    return "Wayland 会话不允许程序抓取全局按键";
  }
  return "窗口系统 " + platform.toStdString() + " 不是 X11,无法抓取全局按键";
}

}  // namespace

void GlobalHotkeysCloser::operator()(GlobalHotkeys* hotkeys) const {
  if (hotkeys == nullptr) return;
  hotkeys->notifier.reset();
  delete hotkeys;
}

GlobalHotkeysHandle open_global_hotkeys(GlobalHotkeyHandler on_event) {
  GlobalHotkeysHandle hotkeys(new GlobalHotkeys);
  hotkeys->on_event = std::move(on_event);
  // Only Qt's X11 platform means the windows live on an X server; under
  // XWayland grabs would see keys only while one of its windows has focus.
  QString platform = QGuiApplication::platformName();
  if (platform != QStringLiteral("xcb")) {
    std::cerr << "WARN 全局快捷键不可用:" << unavailable_reason(platform) << std::endl;
    return hotkeys;
  }
  Result<X11GrabsHandle> opened = open_x11_grabs();
  if (!opened.ok()) {
    std::cerr << "WARN 全局快捷键不可用:" << opened.error().message << std::endl;
    return hotkeys;
  }
  hotkeys->grabs = std::move(*opened);
  hotkeys->notifier = std::make_unique<QSocketNotifier>(fd(*hotkeys->grabs), QSocketNotifier::Read);
  GlobalHotkeys* target = hotkeys.get();
  QObject::connect(hotkeys->notifier.get(), &QSocketNotifier::activated,
                   [target] { drain(*target); });
  return hotkeys;
}

bool register_global_hotkey(GlobalHotkeys& hotkeys, const app_lib::hotkeys::Hotkey& hotkey) {
  if (!hotkeys.grabs) return false;
  bool grabbed = grab(*hotkeys.grabs, hotkey);
  drain_soon(hotkeys);
  return grabbed;
}

void unregister_all_global_hotkeys(GlobalHotkeys& hotkeys) {
  if (!hotkeys.grabs) return;
  ungrab_all(*hotkeys.grabs);
  drain_soon(hotkeys);
}

}  // namespace quorvel::shell
