/*
 * Checks the calling thread and that this is the first call, then on macOS builds a two-item dock
 * menu whose items run the given callbacks. The application object must already exist, since its
 * thread is the one compared against.
 */
#include "dock_menu.h"

#include <atomic>

#include <QCoreApplication>
#include <QMenu>
#include <QThread>

#include "fatal.h"

namespace quorvel::shell::dock_menu {

void install(DockActions actions) {
  if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
    app_lib::fatal("Dock 菜单须在主线程安装");
  }
  static std::atomic<bool> installed{false};
  // exchange sets the flag and returns its previous value, so the first call alone sees false.
  if (installed.exchange(true)) app_lib::fatal("Dock 菜单只装一次");
#ifdef Q_OS_MACOS
  // Lives as long as the process: the dock asks for it at any time.
  auto* menu = new QMenu();
  // Each callback is copied into its connection, because actions is gone once install returns
  // while the menu lives on.
  QObject::connect(menu->addAction(QString::fromUtf8("记一笔")), &QAction::triggered,
                   [run = actions.show_capture] { run(); });
  QObject::connect(menu->addAction(QString::fromUtf8("打开青札")), &QAction::triggered,
                   [run = actions.show_notebook] { run(); });
  menu->setAsDockMenu();
#else
  (void)actions;
#endif
}

}  // namespace quorvel::shell::dock_menu
