/*
 * Routes the page's update calls to the Updater and prepares a restart. A relaunch sets
 * relaunch_requested and ends the event loop; start_new_instance is the later step that launches
 * the program.
 */
#include "update_calls.h"

#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStringList>

#include "page_bridge.h"
#include "shell_windows.h"

namespace quorvel::shell {

bool update_call(UpdateCalls& calls, ShellWindows& windows, std::string_view label, std::string_view op,
                 const UpdateAnswer& answer) {
  if (op == "checkUpdate") {
    calls.updater->check(answer);
  } else if (op == "downloadAndInstall") {
    // The window outlives the download: windows live until the process ends.
    PageBridge* bridge = window_of(windows, label).bridge;
    calls.updater->download_and_install(
        [bridge](QString payload) { bridge->deliver(QStringLiteral("qv:update-download"), payload); }, answer);
  } else if (op == "relaunch") {
    // The socket goes first: a new process that still found it answered would hand over its launch
    // and end.
    calls.release_single_instance();
    calls.relaunch_requested = true;
    // Answered before the loop is told to end.
    answer(true, QStringLiteral("null"));
    QCoreApplication::exit(0);
  } else {
    return false;
  }
  return true;
}

void start_new_instance(const UpdateCalls& calls) {
  std::optional<std::filesystem::path> file = calls.updater->application_file();
  QString program = file ? QString::fromStdString(file->string()) : QCoreApplication::applicationFilePath();
  // The first argument is the program's own path, which startDetached adds itself.
  QStringList arguments = QCoreApplication::arguments().mid(1);
  if (!QProcess::startDetached(program, arguments, QDir::currentPath())) {
    std::cerr << "青札无法重新启动:" << program.toStdString() << std::endl;
  }
}

}  // namespace quorvel::shell
