// The two windows of the application and what the shell does with them:
// each is a web view showing one page of the program, with its own bridge
// on a web channel; both share one persistent web profile. They are
// created hidden at start and live until the process ends: a close of the
// notebook window only hides it, after saving its geometry.
//
// `show_window` is the one way the back end brings a window forward. The
// notebook window's size, position and maximized state are remembered in
// the window-state file; the capture window never is.
//
// Main thread only.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QPointer>

class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace quorvel::app_lib::window_state {
class DebouncedSaver;
}

namespace quorvel::shell {

class PageBridge;
struct BridgeHost;

struct ShellWindow {
  std::string label;
  QWebEngineView* view = nullptr;  // top-level widget, owned by the shell
  PageBridge* bridge = nullptr;    // owned by the view
  bool remembers_geometry = false;
};

struct ShellWindows {
  std::map<std::string, ShellWindow, std::less<>> by_label;
  // Where the window-state file lives (none when the config directory
  // could not be resolved: then nothing is remembered).
  std::optional<std::filesystem::path> state_file;
  std::unique_ptr<app_lib::window_state::DebouncedSaver> saver;
  // Swapped to true by the first show of the notebook window, the only one
  // that restores a saved maximized state.
  std::atomic<bool> notebook_maximize_restored{false};

  ShellWindows();
  ~ShellWindows();
};

// Creates both windows hidden, loading their pages; applies the saved
// geometry of the notebook window. The host receives every bridge call.
void create_windows(ShellWindows& windows, QWebEngineProfile* profile,
                    const std::function<BridgeHost(const std::string& label)>& host_for);

// Shows, unminimizes and focuses the window (on the first notebook show of
// the run, maximized on its monitor's work area when it was saved so). An
// unknown label is a programming error.
void show_window(ShellWindows& windows, std::string_view label);

// Saves the geometry of every remembered window; failures are ignored.
void save_window_states(ShellWindows& windows);

// Starts the saver of the notebook window and its event handling: moves
// and resizes are saved 600 ms after the last one, a close hides the
// window after saving.
void install_notebook_handlers(ShellWindows& windows);

// The window of that label; an unknown label is a programming error.
ShellWindow& window_of(ShellWindows& windows, std::string_view label);
void center_on_screen(QWidget* widget);
// Showing can't fail in Qt, but a window manager may refuse to map the
// window; that is reported and the program goes on.
void show_and_focus(QWidget* widget, std::string_view label);

// The page's shell calls for one window (window_call.cpp): window control,
// sizes and positions, the monitor, the clipboard, the opener, exit, the
// application's version and the web view's zoom. The update calls are
// answered later (update_calls.h).
// The JSON answer, or an error text.
struct WindowCallAnswer {
  bool ok = true;
  std::string payload_json;  // the result, or the error as a JSON string
};
WindowCallAnswer window_call(ShellWindows& windows, std::string_view label, std::string_view op,
                             std::string_view args_json);

// Whether a compositing manager runs on the display.
bool wm_composited();

}  // namespace quorvel::shell
