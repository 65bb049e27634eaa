#include "run.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QThread>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "app.h"
#include "app_icon.h"
#include "app_context.h"
#include "app_dirs.h"
#include "dispatch/dispatcher.h"
#include "fatal.h"
#include "navigation_guard.h"
#include "page_bridge.h"
#include "page_scheme.h"
#include "setup/open_spaces.h"
#include "shell_windows.h"
#include "test_mode.h"
#include "window_state/window_state_file.h"

namespace quorvel::shell {
namespace {

using app_lib::dispatch::Json;

constexpr int kStartupFailureExit = 101;

std::string dump_for_page(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Runs `work` on the main thread: at once when already there, else queued.
void on_main_thread(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  if (QThread::currentThread() == app->thread()) {
    work();
  } else {
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
  }
}

void deliver_event(ShellWindows& windows, std::optional<std::string_view> label, const QString& name,
                   const QString& payload) {
  for (auto& [window_label, window] : windows.by_label) {
    if (label && *label != window_label) continue;
    window.bridge->deliver(name, payload);
  }
}

app_lib::ShellPort port_for(ShellWindows& windows) {
  ShellWindows* all = &windows;
  return app_lib::ShellPort{
      .show_window =
          [all](std::string_view label) {
            on_main_thread([all, label = std::string(label)] { show_window(*all, label); });
          },
      .send_event =
          [all](std::optional<std::string_view> label, std::string_view event, std::string payload) {
            std::optional<std::string> target;
            if (label) target = std::string(*label);
            on_main_thread([all, target, name = QString::fromUtf8(event.data(), event.size()),
                            payload = QString::fromStdString(payload)] {
              deliver_event(*all, target, name, payload);
            });
          },
      .wm_composited = [] { return wm_composited(); },
  };
}

BridgeHost host_for(app_lib::App& app, ShellWindows& windows, const std::string& label) {
  return BridgeHost{
      .invoke =
          [&app](const QString& name, const QString& args_json,
                 std::function<void(bool, QString)> answer) {
            std::string command = name.toStdString();
            Json args = Json::parse(args_json.toStdString(), nullptr, /*allow_exceptions=*/false);
            bool handled = app_lib::dispatch::dispatch(
                app, command, std::move(args), [answer](app_lib::dispatch::CommandResult result) {
                  if (result.ok()) {
                    answer(true, QString::fromStdString(dump_for_page(*result)));
                  } else {
                    answer(false, QString::fromStdString(dump_for_page(Json(result.error().message))));
                  }
                });
            if (!handled) {
              answer(false, QString::fromStdString(
                                dump_for_page(Json(app_lib::dispatch::unknown_command_text(command)))));
            }
          },
      .emit_event =
          [&windows](const QString& target, const QString& name, const QString& payload) {
            std::optional<std::string> label;
            if (!target.isEmpty()) label = target.toStdString();
            deliver_event(windows, label, name, payload);
          },
      .window_call =
          [&windows, label](const QString& op, const QString& args_json,
                            std::function<void(bool, QString)> answer) {
            WindowCallAnswer result =
                window_call(windows, label, op.toStdString(), args_json.toStdString());
            answer(result.ok, QString::fromStdString(result.payload_json));
          },
  };
}

// The one web profile of both windows: persistent, so local storage and
// IndexedDB survive a restart. A test database gets a profile beside it.
QWebEngineProfile* make_profile(QObject* parent) {
  auto* profile = new QWebEngineProfile(QString::fromUtf8(app_lib::APP_NAME.data()), parent);
  std::optional<std::filesystem::path> storage;
  if (auto test_db = app_lib::test_db_path()) {
    storage = test_db->string() + ".webengine";
  } else if (auto data_dir = app_lib::app_data_dir(); data_dir.ok()) {
    storage = *data_dir / "webengine";
  }
  if (storage) {
    profile->setPersistentStoragePath(QString::fromStdString(storage->string()));
    profile->setCachePath(QString::fromStdString((*storage / "cache").string()));
  }
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile->installUrlSchemeHandler(QByteArray(app_lib::PAGE_SCHEME.data(), app_lib::PAGE_SCHEME.size()),
                                   new PageSchemeHandler(profile));
  profile->setUrlRequestInterceptor(new NavigationGuard(profile));
  return profile;
}

// A start-up failure: the report on standard error, then (outside test
// mode) the error dialog, then the end of the process.
[[noreturn]] void fail_startup(const std::string& message, const std::source_location& where) {
  std::string text = app_lib::fatal_dialog_text(message, where);
  std::cerr << "青札无法启动:" << text << std::endl;
  if (!app_lib::test_mode() && QApplication::instance() != nullptr) {
    QMessageBox::critical(nullptr, QString::fromUtf8(app_lib::FATAL_DIALOG_TITLE),
                          QString::fromStdString(text));
  }
  std::exit(kStartupFailureExit);
}

std::vector<std::string> process_args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace

int run(int argc, char** argv) {
  if (!has_display()) {
    std::cerr << "青札需要图形桌面才能运行:没有可用的显示(DISPLAY 与 WAYLAND_DISPLAY 均未设置)"
              << std::endl;
    return 1;
  }
  // The TLS library's process-wide set-up, once, before any connection.
  OPENSSL_init_ssl(0, nullptr);

  register_page_scheme();
  QApplication::setApplicationName(QString::fromUtf8(app_lib::APP_NAME.data()));
  QApplication::setApplicationVersion(QString::fromUtf8(app_lib::APP_VERSION.data()));
  QApplication::setDesktopFileName(QString::fromUtf8(app_lib::APP_IDENTIFIER.data()));
  QApplication qt_app(argc, argv);
  // Windows are hidden, never closed; only "quit" ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(app_icon());

  app_lib::Runtime runtime;
  ShellWindows windows;
  app_lib::App app(port_for(windows), runtime);

  if (auto config_dir = app_lib::app_config_dir(); config_dir.ok()) {
    windows.state_file = app_lib::window_state::file_in(*config_dir);
  }
  QWebEngineProfile* profile = make_profile(&qt_app);
  create_windows(windows, profile,
                 [&](const std::string& label) { return host_for(app, windows, label); });

  try {
    app_lib::setup::OpenedSpaces opened = app_lib::setup::open_spaces(
        app, app_lib::setup::paths_from_environment(), process_args(argc, argv));
    app.state = std::move(opened.state);
    install_notebook_handlers(windows);
    if (opened.all_empty) show_window(windows, app_lib::NOTEBOOK_LABEL);
    show_window(windows, app_lib::CAPTURE_LABEL);
  } catch (const app_lib::Fatal& failure) {
    fail_startup(failure.what(), failure.where());
  } catch (const std::exception& failure) {
    fail_startup(failure.what(), std::source_location::current());
  }

  int exit_code = QApplication::exec();
  // Tasks still queued on the run time refer to the application: end them
  // before it goes.
  runtime.async.stop();
  runtime.blocking.stop();
  runtime.async.join();
  runtime.blocking.join();
  return exit_code;
}

}  // namespace quorvel::shell
