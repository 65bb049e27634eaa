#include "quit_keys.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWebEngineView>

#include "shell_windows.h"

namespace quorvel::shell {

void install_quit_keys(ShellWindows& windows, const std::function<void()>& quit) {
  for (auto& [label, window] : windows.by_label) {
    // The web view passes on every key its page has no editing action for,
    // so the shortcut fires wherever the focus is inside the window.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window.view);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, [quit] { quit(); });
  }
}

}  // namespace quorvel::shell
