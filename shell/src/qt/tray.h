// The tray icon and its menu: "记一笔" (capture window), "打开青札"
// (notebook window) and "退出". The two window items carry the global
// hotkeys' accelerators as labels only; the keys themselves work through
// the hotkeys. A click of the primary button opens the menu like the
// secondary button does, a double click brings the notebook forward.
//
// A desktop without a tray host gets no tray: the program runs without it
// and says so once on standard error.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell {

struct TrayActions {
  std::function<void()> show_capture;
  std::function<void()> show_notebook;
  std::function<void()> quit;
};

struct Tray;

// Labels are the accelerators as this desktop shows them; none leaves the
// item without one.
struct TrayLabels {
  std::optional<std::string> capture;
  std::optional<std::string> notebook;
};

// Builds and shows the tray; null when the desktop has no tray host.
std::shared_ptr<Tray> build_tray(TrayActions actions, const TrayLabels& labels);

void set_tray_labels(Tray& tray, const TrayLabels& labels);

}  // namespace quorvel::shell
