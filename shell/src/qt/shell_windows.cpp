/*
 * Builds the web-view windows from the static window records, keeps them in `by_label`, and shows,
 * hides and remembers them. `create_windows` must run first, because `show_window` and
 * `install_notebook_handlers` look their window up in that map. From then on a move or resize of
 * the notebook window reaches the debounced saver, which queues `save_window_states` on the main
 * thread, while a close saves directly and hides. Resizes and focus changes take a separate path
 * through each window's bridge to its page.
 */
#include "shell_windows.h"

#include <iostream>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QScreen>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context.h"
#include "base/bug.h"
#include "page_bridge.h"
#include "page_scheme.h"
#include "window_state/debounced_saver.h"
#include "window_state/window_state_file.h"

namespace quorvel::shell {
namespace ws = app_lib::window_state;
using nlohmann::json;

namespace {

// Moves, resizes and close requests of the notebook window.
class NotebookEvents : public QObject {
 public:
  NotebookEvents(ShellWindows& windows, QObject* parent) : QObject(parent), windows_(windows) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
        // The saver is null once the end of the run has reset it, and the view may still receive
        // events after that.
        if (windows_.saver) windows_.saver->notify();
        return false;
      case QEvent::Close:
        // The notebook window is never closed: its page and state live on.
        event->ignore();
        // Saved directly, not through the saver, so the state is on its way to disk without
        // waiting out the quiet period.
        save_window_states(windows_);
        static_cast<QWidget*>(watched)->hide();
        return true;
      default:
        return false;
    }
  }

 private:
  ShellWindows& windows_;
};

// Resizes and focus changes of a window, told to its own page.
class PageWindowEvents : public QObject {
 public:
  PageWindowEvents(PageBridge* bridge, QObject* parent) : QObject(parent), bridge_(bridge) {}

  // Only observes: every path returns false, so the view still handles its own resize and
  // activation. An 800 by 600 window sends {"height":600,"width":800}.
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
      case QEvent::Resize:
        bridge_->deliver(QStringLiteral("qv:window-resized"),
                         QString::fromStdString(json{{"width", widget->width()}, {"height", widget->height()}}.dump()));
        break;
      case QEvent::WindowActivate:
      case QEvent::WindowDeactivate:
        bridge_->deliver(QStringLiteral("qv:window-focus"),
                         QString::fromStdString(json{{"focused", event->type() == QEvent::WindowActivate}}.dump()));
        break;
      default:
        break;
    }
    return false;
  }

 private:
  PageBridge* bridge_;
};

}  // namespace

// The reference points into a map node, so it stays valid while other entries are added, but not
// past the clearing of `by_label`.
ShellWindow& window_of(ShellWindows& windows, std::string_view label) {
  auto found = windows.by_label.find(label);
  if (found == windows.by_label.end()) {
    raise_bug(fmt::format("window '{}' must exist (必是 bug)", label));
  }
  return found->second;
}

void center_on_screen(QWidget* widget) {
  QScreen* screen = widget->screen();
  if (screen == nullptr) return;
  QRect area = screen->availableGeometry();
  QRect frame = widget->frameGeometry();
  // The work area leaves out panels. With an area of 1920 by 1040 at the origin, center() is (959,
  // 519), so an 800 by 600 frame lands at (559, 219).
  widget->move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
}

void show_and_focus(QWidget* widget, std::string_view label) {
  // show() alone would leave a minimized window minimized.
  if (widget->isMinimized()) widget->showNormal();
  widget->show();
  widget->raise();
  widget->activateWindow();
  if (!widget->isVisible()) std::cerr << "WARN 窗口 " << label << " 没能显示" << std::endl;
}

namespace {

std::optional<ws::Geometry> geometry_of(const ShellWindow& window) {
  if (window.view == nullptr) return std::nullopt;
  QWidget* widget = window.view;
  bool maximized = widget->isMaximized();
  // A maximized window reports its normal rectangle, so the size to return to is not overwritten
  // by the screen-filling one.
  QRect rect = maximized ? widget->normalGeometry() : widget->geometry();
  // An empty rectangle yields nothing, and `save_window_states` then keeps the entry already in
  // the file.
  if (rect.width() <= 0 || rect.height() <= 0) return std::nullopt;
  return ws::Geometry{rect.x(), rect.y(), rect.width(), rect.height(), maximized};
}

// The page and the bridge are children of the view and the channel is a child of the page, so
// deleting the view frees them all. The view itself has no parent; `ShellWindows` must delete it.
QWebEngineView* create_view(const app_lib::WindowRecord& record, QWebEngineProfile* profile,
                            BridgeHost host, PageBridge*& bridge_out) {
  auto* view = new QWebEngineView();
  auto* page = new QWebEnginePage(profile, view);
  view->setPage(page);
  view->setWindowTitle(QString::fromUtf8(record.title.data(), record.title.size()));
  Qt::WindowFlags flags = Qt::Window;
  if (!record.decorations) flags |= Qt::FramelessWindowHint;
  if (record.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (record.skip_taskbar) flags |= Qt::Tool;
  view->setWindowFlags(flags);
  // Both settings are needed: the attribute lets the window be see-through, but the page would
  // still paint its own opaque background.
  if (record.transparent) {
    view->setAttribute(Qt::WA_TranslucentBackground);
    page->setBackgroundColor(Qt::transparent);
  }
  QSize size(record.inner_size.width, record.inner_size.height);
  if (record.resizable) {
    view->resize(size);
  } else {
    view->setFixedSize(size);
  }
  if (record.min_size) view->setMinimumSize(record.min_size->width, record.min_size->height);
  center_on_screen(view);

  auto* channel = new QWebChannel(page);
  bridge_out = new PageBridge(QString::fromUtf8(record.label.data(), record.label.size()),
                              std::move(host), view);
  // Registered before the load starts, so the bridge is there when the page's script connects to
  // the channel.
  channel->registerObject("bridge", bridge_out);
  page->setWebChannel(channel);
  page->load(page_url(record.page));
  return view;
}

}  // namespace

ShellWindows::ShellWindows() = default;
ShellWindows::~ShellWindows() {
  // The saver goes first so it can't ask for a save while views are being deleted. If the end of
  // the run has already cleared `by_label`, the loop finds nothing to delete twice.
  saver.reset();
  for (auto& [label, window] : by_label) delete window.view;
}

void create_windows(ShellWindows& windows, QWebEngineProfile* profile,
                    const std::function<BridgeHost(const std::string& label)>& host_for) {
  ws::States saved;
  if (windows.state_file) saved = ws::load(*windows.state_file);
  for (const app_lib::WindowRecord& record : app_lib::WINDOWS) {
    ShellWindow window;
    window.label = std::string(record.label);
    window.remembers_geometry = record.remembers_geometry;
    window.view = create_view(record, profile, host_for(window.label), window.bridge);
    window.view->installEventFilter(new PageWindowEvents(window.bridge, window.view));
    if (record.remembers_geometry) {
      if (auto found = saved.find(window.label); found != saved.end()) {
        const ws::Geometry& g = found->second;
        // Overrides the centring done in `create_view`. The saved maximized flag is left to the
        // first `show_window`.
        window.view->setGeometry(g.x, g.y, g.width, g.height);
      }
    }
    windows.by_label.emplace(window.label, window);
  }
}

void show_window(ShellWindows& windows, std::string_view label) {
  ShellWindow& window = window_of(windows, label);
  QWidget* widget = window.view;
  // The label is tested first, so showing the capture window doesn't use up the flag. The first
  // notebook show uses it up even when no maximized state was saved; later shows go straight to
  // `show_and_focus`.
  bool first_notebook_show = label == app_lib::NOTEBOOK_LABEL &&
                             !windows.notebook_maximize_restored.exchange(true);
  if (first_notebook_show && windows.state_file &&
      ws::notebook_saved_maximized(*windows.state_file)) {
    if (QScreen* screen = widget->screen()) widget->setGeometry(screen->availableGeometry());
    if (widget->isMinimized()) widget->showNormal();
    widget->showMaximized();
    widget->raise();
    widget->activateWindow();
    return;
  }
  show_and_focus(widget, label);
}

void save_window_states(ShellWindows& windows) {
  if (!windows.state_file) return;
  // Starts from what the file holds and replaces only the entries it can measure, so the others
  // survive the rewrite.
  ws::States states = ws::load(*windows.state_file);
  for (const auto& [label, window] : windows.by_label) {
    if (!window.remembers_geometry) continue;
    if (auto geometry = geometry_of(window)) states[label] = *geometry;
  }
  (void)ws::save(*windows.state_file, states);
}

void install_notebook_handlers(ShellWindows& windows) {
  ShellWindow& notebook = window_of(windows, app_lib::NOTEBOOK_LABEL);
  ShellWindows* all = &windows;
  // Widgets may only be read on the main thread, so the callback just queues the save there,
  // whichever thread it is called on.
  windows.saver = std::make_unique<ws::DebouncedSaver>(ws::QUIET_PERIOD, [all] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [all] { save_window_states(*all); }, Qt::QueuedConnection);
  });
  notebook.view->installEventFilter(new NotebookEvents(windows, notebook.view));
}

}  // namespace quorvel::shell
