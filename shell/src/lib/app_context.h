// The configuration compiled into the program: the product's identity, the
// two windows the shell creates at start, where the self-update service
// looks for updates and the key it trusts, the scope of URLs the pages may
// hand to the system's opener, and where the pages are served from. Nothing
// here changes at run time; every value is a constant.
//
// Immutable; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorvel::app_lib {

inline constexpr std::string_view APP_NAME = "quorvel";
inline constexpr std::string_view APP_VERSION = "0.2.37";
inline constexpr std::string_view APP_IDENTIFIER = "app.quorvel.notebook";
inline constexpr std::string_view APP_DESCRIPTION =
    "青札(quorvel)— 纸与朱墨的个人事务管理:灵感捕获、任务看板,纯人工、本地优先";

// Links to items ("quorvel://open?space=…&item=…").
inline constexpr std::string_view DEEP_LINK_SCHEME = "quorvel";
inline constexpr std::string_view DEEP_LINK_PREFIX = "quorvel://";

// The self-update service: the HTTPS address of the update manifest, and
// the key every downloaded update must be signed with before it is
// installed (Base64 of a minisign public-key text). The environment may
// override both for tests (update/update_settings.h).
inline constexpr std::string_view UPDATE_ENDPOINT = "https://releases.quorvel.app/notebook/latest.json";
inline constexpr std::string_view UPDATE_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkM0NDBDMjk0NURDQjlEQQpSV1RhdWR4RktReEUvS0dNVDZ4dVBaT3BSSmlTeGJJZnBvSURpQml1Yk45TTQxdXlwVkZiOEpqaAo=";

// The pages come from this scheme and host only ("qvapp://app/index.html");
// every other navigation of a window is refused.
inline constexpr std::string_view PAGE_SCHEME = "qvapp";
inline constexpr std::string_view PAGE_HOST = "app";

inline constexpr std::string_view CAPTURE_LABEL = "capture";
inline constexpr std::string_view NOTEBOOK_LABEL = "notebook";

struct LogicalSize {
  int width = 0;
  int height = 0;
};

// One window as the shell creates it (hidden) at start; sizes are logical
// pixels.
struct WindowRecord {
  std::string_view label;
  std::string_view page;   // the request path of its document
  std::string_view title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_size;
  bool resizable = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Whether the window-state store keeps its size, position and maximized
  // state across runs.
  bool remembers_geometry = true;
};

inline constexpr WindowRecord CAPTURE_WINDOW{
    .label = CAPTURE_LABEL,
    .page = "/index.html",
    .title = "青札 · 捕获",
    .inner_size = {560, 140},
    .min_size = std::nullopt,
    .resizable = false,
    .transparent = true,
    .decorations = false,
    .always_on_top = true,
    .skip_taskbar = true,
    .remembers_geometry = false,
};

inline constexpr WindowRecord NOTEBOOK_WINDOW{
    .label = NOTEBOOK_LABEL,
    .page = "/notebook.html",
    .title = "青札",
    .inner_size = {1040, 680},
    .min_size = LogicalSize{900, 600},
    .resizable = true,
    .transparent = false,
    .decorations = true,
    .always_on_top = false,
    .skip_taskbar = false,
    .remembers_geometry = true,
};

inline constexpr std::array<WindowRecord, 2> WINDOWS{CAPTURE_WINDOW, NOTEBOOK_WINDOW};

// The two documents live in their own folders of the page tree; these
// request paths are the names the windows use for them.
struct PageAlias {
  std::string_view request_path;
  std::string_view file;  // relative to the page tree's root
};
inline constexpr std::array<PageAlias, 2> PAGE_ALIASES{{
    {"/index.html", "main/index.html"},
    {"/notebook.html", "notebook/notebook.html"},
}};

// The file of the page tree that serves a request path, or nullopt for a
// path outside it ("..", empty segments, a backslash or a NUL).
std::optional<std::string> page_file_for(std::string_view request_path);

// Whether a page may ask the system to open this URL: "mailto:", "tel:",
// "http://" and "https://" only (scheme compared without case).
bool opener_allows(std::string_view url);

}  // namespace quorvel::app_lib
