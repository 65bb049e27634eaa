#include "run.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include <QApplication>
#include <QMessageBox>
#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <openssl/ssl.h>

#include "app.h"
#include "app_icon.h"
#include "app_context.h"
#include "app_dirs.h"
#include "dispatch/dispatcher.h"
#include "dock_menu.h"
#include "fatal.h"
#include "global_hotkeys.h"
#include "hotkeys/hotkey_service.h"
#include "links/deep_links.h"
#include "navigation_guard.h"
#include "page_bridge.h"
#include "page_scheme.h"
#include "quit_keys.h"
#include "quit_on_signal.h"
#include "setup/managed_state.h"
#include "setup/auto_backup_timer.h"
#include "setup/end_of_run.h"
#include "setup/open_spaces.h"
#include "shell_windows.h"
#include "single_instance.h"
#include "test_mode.h"
#include "tray.h"
#include "update/update_settings.h"
#include "update_calls.h"
#include "updater.h"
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

// What the shell holds besides its windows, for the port to reach.
struct ShellServices {
  GlobalHotkeysHandle hotkeys;
  std::shared_ptr<Tray> tray;  // none on a desktop without a tray host
};

// Runs `work` on the main thread and waits for its answer.
template <class Work>
auto on_main_thread_blocking(Work work) -> decltype(work()) {
  QCoreApplication* app = QCoreApplication::instance();
  if (QThread::currentThread() == app->thread()) return work();
  decltype(work()) answer{};
  QMetaObject::invokeMethod(app, [&] { answer = work(); }, Qt::BlockingQueuedConnection);
  return answer;
}

TrayLabels tray_labels(std::string_view capture_accel, std::string_view notebook_accel) {
  return TrayLabels{.capture = app_lib::hotkeys::menu_label(capture_accel),
                    .notebook = app_lib::hotkeys::menu_label(notebook_accel)};
}

app_lib::ShellPort port_for(ShellWindows& windows, ShellServices& services) {
  ShellWindows* all = &windows;
  ShellServices* held = &services;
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
      .register_hotkey =
          [held](const app_lib::hotkeys::Hotkey& hotkey) {
            return on_main_thread_blocking(
                [held, &hotkey] { return register_global_hotkey(*held->hotkeys, hotkey); });
          },
      .unregister_all_hotkeys =
          [held] {
            on_main_thread_blocking([held] {
              unregister_all_global_hotkeys(*held->hotkeys);
              return true;
            });
          },
      .set_tray_hotkey_labels =
          [held](std::string_view capture_accel, std::string_view notebook_accel) {
            on_main_thread([held, labels = tray_labels(capture_accel, notebook_accel)] {
              if (held->tray) set_tray_labels(*held->tray, labels);
            });
          },
      .open_local_dir =
          [](const std::filesystem::path& dir) -> std::optional<std::string> {
            const bool opened = on_main_thread_blocking([&dir] {
              return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(dir.string())));
            });
            if (opened) return std::nullopt;
            return std::string("桌面没有能打开这个目录的程序");
          },
  };
}

// The URLs among a launch's arguments, in their serialised form, as the
// list the deep-link handler reads.
std::string urls_among(const std::vector<std::string>& args) {
  Json urls = Json::array();
  for (const std::string& arg : args) {
    QUrl url(QString::fromStdString(arg), QUrl::StrictMode);
    if (url.isValid() && !url.isRelative()) urls.push_back(url.toString(QUrl::FullyEncoded).toStdString());
  }
  return urls.dump();
}

// Where later launches find this instance: the data directory, so one
// instance runs per data directory, like its writer lock. None in test
// mode, where several instances may run at once.
std::optional<std::filesystem::path> instance_socket() {
  if (app_lib::test_mode()) return std::nullopt;
  auto data_dir = app_lib::app_data_dir();
  if (!data_dir.ok()) return std::nullopt;  // the set-up reports it
  std::error_code ignored;
  std::filesystem::create_directories(*data_dir, ignored);
  return *data_dir / "instance.sock";
}

void take_later_launch(app_lib::App& app, LaunchRequest launch) {
  app_lib::links::on_second_launch(app, launch.args);
  app_lib::links::on_opened_urls(app, urls_among(launch.args));
}

// The rest of the start-up once the spaces are open: hotkeys, the notebook
// window's handlers, the tray, the dock menu and the first show.
void install_shell(app_lib::App& app, ShellWindows& windows, ShellServices& services, bool all_empty) {
  std::optional<std::filesystem::path> config_dir;
  if (auto dir = app_lib::app_config_dir(); dir.ok()) config_dir = *dir;
  app_lib::hotkeys::register_hotkeys_at_start(app, config_dir);
  install_notebook_handlers(windows);

  app_lib::hotkeys::HotkeyPair hotkeys = app_lib::hotkeys::current_hotkeys(app);
  // The tray's "退出" and Ctrl+Q end the event loop alike; the run then
  // ends as after any other exit request.
  const auto quit = [] { QCoreApplication::exit(0); };
  install_quit_keys(windows, quit);
  services.tray = build_tray(
      TrayActions{
          .show_capture = [&windows] { show_window(windows, app_lib::CAPTURE_LABEL); },
          .show_notebook = [&windows] { show_window(windows, app_lib::NOTEBOOK_LABEL); },
          .quit = quit,
      },
      tray_labels(hotkeys.capture.text, hotkeys.notebook.text));
  dock_menu::install(dock_menu::DockActions{
      .show_capture = [&windows] { show_window(windows, app_lib::CAPTURE_LABEL); },
      .show_notebook = [&windows] { show_window(windows, app_lib::NOTEBOOK_LABEL); },
  });

  if (all_empty) show_window(windows, app_lib::NOTEBOOK_LABEL);
  show_window(windows, app_lib::CAPTURE_LABEL);
  app_lib::links::announce_start_link(app);
}

BridgeHost host_for(app_lib::App& app, ShellWindows& windows, UpdateCalls& updates, const std::string& label) {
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
          [&windows, &updates, label](const QString& op, const QString& args_json,
                                      std::function<void(bool, QString)> answer) {
            if (update_call(updates, windows, label, op.toStdString(), answer)) return;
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
  // Copy buttons and pasting read and write the clipboard from the pages;
  // only the program's own pages ever load in this profile.
  profile->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  profile->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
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
  quit_on_termination_signals(&qt_app);

  std::vector<std::string> args = process_args(argc, argv);
  std::optional<std::filesystem::path> socket = instance_socket();
  if (socket && hand_to_running_instance(*socket, LaunchRequest{args, QDir::currentPath().toStdString()})) {
    return 0;
  }

  app_lib::Runtime runtime;
  ShellWindows windows;
  ShellServices services;
  app_lib::App* hotkey_target = nullptr;  // set once the application exists
  services.hotkeys = open_global_hotkeys([&hotkey_target](const app_lib::hotkeys::Hotkey& hotkey, bool pressed) {
    if (hotkey_target != nullptr) app_lib::hotkeys::on_hotkey_event(*hotkey_target, hotkey, pressed);
  });
  app_lib::App app(port_for(windows, services), runtime);
  hotkey_target = &app;
  if (socket) {
    serve_later_launches(*socket, &qt_app, [&app](LaunchRequest launch) { take_later_launch(app, std::move(launch)); });
  }

  if (auto config_dir = app_lib::app_config_dir(); config_dir.ok()) {
    windows.state_file = app_lib::window_state::file_in(*config_dir);
  }
  UpdateCalls updates{
      .updater = new Updater(app_lib::update::update_settings_from_environment(), &qt_app),
      .release_single_instance = [&qt_app] { stop_serving_later_launches(&qt_app); },
  };
  QWebEngineProfile* profile = make_profile(&qt_app);
  create_windows(windows, profile,
                 [&](const std::string& label) { return host_for(app, windows, updates, label); });

  try {
    app_lib::setup::OpenedSpaces opened =
        app_lib::setup::open_spaces(app, app_lib::setup::paths_from_environment(), args);
    app.state = std::move(opened.state);
    app.auto_backup_timer = app_lib::setup::spawn_auto_backup_timer(app, app.state->backup,
                                                                    app_lib::setup::auto_backup_interval(), std::cerr);
    install_shell(app, windows, services, opened.all_empty);
  } catch (const app_lib::Fatal& failure) {
    fail_startup(failure.what(), failure.where());
  } catch (const std::exception& failure) {
    fail_startup(failure.what(), std::source_location::current());
  }

  int exit_code = QApplication::exec();
  // Within a few seconds whatever a backup job is doing; a job that is
  // still running then is left as a crash would leave it, once the windows
  // have written what they hold and later launches no longer find this one.
  app_lib::setup::end_run_or_leave(
      app, app_lib::setup::END_OF_RUN_BUDGET, exit_code,
      [&] {
        stop_serving_later_launches(&qt_app);
        windows.saver.reset();
        for (auto& [label, window] : windows.by_label) delete window.view;
        windows.by_label.clear();
        delete profile;  // writes the pages' local storage
      },
      std::cerr);
  if (updates.relaunch_requested) {
    // The new process must find the data directory's writer lock free.
    if (app.state) {
      quorvel::spaces::WriterLease released = std::move(app.state->writer_lease);
    }
    start_new_instance(updates);
  }
  return exit_code;
}

}  // namespace quorvel::shell
