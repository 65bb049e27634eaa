/*
 * Puts an icon and a three-item menu in the desktop's tray and turns clicks into the caller's
 * callbacks. build_tray makes the menu, the click timer and the icon, in that order, as each is
 * needed by the next step's connections. set_tray_labels fills the two window items, during the
 * build and again whenever their labels change.
 */
#include "tray.h"

#include <iostream>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace quorvel::shell {

// Members are destroyed in reverse order, so the icon goes before the menu it points to:
// setContextMenu takes no ownership.
struct Tray {
  std::unique_ptr<QMenu> menu;
  // Owned by `menu`, like the item below.
  QAction* show = nullptr;
  QAction* notebook = nullptr;
  std::unique_ptr<QSystemTrayIcon> icon;
  // A primary click waits this long for a second one before it opens the
  // menu, so a double click shows the notebook without a menu in between.
  std::unique_ptr<QTimer> single_click;
};

namespace {

QString item_text(const char* text, const std::optional<std::string>& label) {
  QString shown = QString::fromUtf8(text);
  // Qt draws what follows a tab as the item's shortcut column.
  if (label) shown += QLatin1Char('\t') + QString::fromStdString(*label);
  return shown;
}

}  // namespace

std::shared_ptr<Tray> build_tray(TrayActions actions, const TrayLabels& labels) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::cerr << "WARN 桌面没有系统托盘,不显示托盘图标(用全局快捷键或再启动一次青札打开窗口,在青札的窗口里按 Ctrl+Q 退出)"
              << std::endl;
    return nullptr;
  }
  auto tray = std::make_shared<Tray>();
  tray->menu = std::make_unique<QMenu>();
  // Both window items start without text; set_tray_labels below gives them theirs.
  tray->show = tray->menu->addAction(QString());
  tray->notebook = tray->menu->addAction(QString());
  QAction* quit = tray->menu->addAction(QString::fromUtf8("退出"));
  set_tray_labels(*tray, labels);
  // Each connection keeps its own copy of the callback, so `actions` needn't outlive this call.
  QObject::connect(tray->show, &QAction::triggered, [run = actions.show_capture] { run(); });
  QObject::connect(tray->notebook, &QAction::triggered, [run = actions.show_notebook] { run(); });
  QObject::connect(quit, &QAction::triggered, [run = actions.quit] { run(); });

  tray->single_click = std::make_unique<QTimer>();
  tray->single_click->setSingleShot(true);
  tray->single_click->setInterval(QApplication::doubleClickInterval());
  QMenu* menu = tray->menu.get();
  QObject::connect(tray->single_click.get(), &QTimer::timeout,
                   [menu] { menu->popup(QCursor::pos()); });

  tray->icon = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
  tray->icon->setContextMenu(menu);
  QTimer* single_click = tray->single_click.get();
  QObject::connect(tray->icon.get(), &QSystemTrayIcon::activated,
                   [single_click, run = actions.show_notebook](QSystemTrayIcon::ActivationReason why) {
                     // The first click of a double click also arrives as Trigger, so it only
                     // starts the timer.
                     if (why == QSystemTrayIcon::Trigger) {
                       single_click->start();
                     } else if (why == QSystemTrayIcon::DoubleClick) {
                       // Stopped before the callback runs, so the pending menu can't pop up over
                       // the notebook.
                       single_click->stop();
                       run();
                     }
                   });
  tray->icon->show();
  return tray;
}

void set_tray_labels(Tray& tray, const TrayLabels& labels) {
  tray.show->setText(item_text("记一笔", labels.capture));
  tray.notebook->setText(item_text("打开青札", labels.notebook));
}

}  // namespace quorvel::shell
