// The shell calls a page makes of its own window. Sizes come in two units,
// as the pages expect: logical pixels (what Qt's widgets use) and physical
// pixels (logical times the window's scale factor), which positions and the
// monitor are given in.
#include <cmath>
#include <optional>

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QUrl>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context.h"
#include "shell_windows.h"

namespace quorvel::shell {
namespace {

using nlohmann::json;
using Answer = std::optional<WindowCallAnswer>;

// Image bytes larger than this are refused from a page: a 8K square image
// in RGBA is well below it.
constexpr qsizetype kMaxClipboardImageBytes = 256 * 1024 * 1024;

WindowCallAnswer ok_answer(const json& value) { return {true, value.dump()}; }
WindowCallAnswer error_answer(const std::string& text) { return {false, json(text).dump()}; }

// Gives nullopt for a missing key, a value that isn't a JSON number (the string "12" isn't
// converted) or one that isn't finite, so callers have one case to refuse.
std::optional<double> number_arg(const json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_number()) return std::nullopt;
  double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Rounds to the nearest integer, halves away from zero: 2.5 gives 3. The fallback stands in for
// whatever number_arg turns down.
int int_arg(const json& args, const char* key, int fallback) {
  std::optional<double> value = number_arg(args, key);
  return value ? static_cast<int>(std::lround(*value)) : fallback;
}

void resize_window(QWidget* widget, QSize size) {
  // A window the user can't resize keeps a fixed size; its page may still set it.
  if (widget->minimumSize() == widget->maximumSize()) {
    // setFixedSize moves both limits together; resize() would be held to the old ones.
    widget->setFixedSize(size);
  } else {
    widget->resize(size);
  }
}

// Handles the ops on size, position and screen. nullopt means the op isn't one of these, which
// differs from an error answer: window_call then tries the next group.
Answer size_call(QWidget* widget, std::string_view op, const json& args) {
  double scale = widget->devicePixelRatioF();
  if (op == "setSize" || op == "setPhysicalSize") {
    // The divisor that leads to logical pixels. At scale 1.5, setPhysicalSize with 1200×900 makes
    // the widget 800×600, while setSize with the same numbers makes it 1200×900.
    double unit = op == "setSize" ? 1.0 : scale;
    std::optional<double> width = number_arg(args, "width");
    std::optional<double> height = number_arg(args, "height");
    if (!width || !height || *width <= 0 || *height <= 0) return error_answer("窗口尺寸必须为正数");
    resize_window(widget, QSize(static_cast<int>(std::lround(*width / unit)),
                                static_cast<int>(std::lround(*height / unit))));
    return ok_answer(nullptr);
  }
  if (op == "innerSize") {
    // The way back to physical pixels: an 800×600 widget at scale 1.25 answers 1000×750.
    return ok_answer(json{{"width", std::lround(widget->width() * scale)},
                          {"height", std::lround(widget->height() * scale)}});
  }
  if (op == "scaleFactor") return ok_answer(scale);
  if (op == "outerPosition") {
    // The frame's corner, not the content's, because move() below places a window by its frame
    // too.
    QPoint at = widget->frameGeometry().topLeft();
    return ok_answer(json{{"x", std::lround(at.x() * scale)}, {"y", std::lround(at.y() * scale)}});
  }
  if (op == "setPosition") {
    std::optional<double> x = number_arg(args, "x");
    std::optional<double> y = number_arg(args, "y");
    if (!x || !y) return error_answer("窗口位置必须是数字");
    // Rounding to logical pixels can shift a position slightly: at scale 1.5, x = 151 becomes 101,
    // which outerPosition would give as 152.
    widget->move(static_cast<int>(std::lround(*x / scale)), static_cast<int>(std::lround(*y / scale)));
    return ok_answer(nullptr);
  }
  if (op == "currentMonitor") {
    QScreen* screen = widget->screen();
    if (screen == nullptr) return ok_answer(nullptr);
    // The screen's own ratio is used for its area, not the `scale` read from the widget above.
    double ratio = screen->devicePixelRatio();
    QRect area = screen->geometry();
    return ok_answer(json{
        {"size", {{"width", std::lround(area.width() * ratio)}, {"height", std::lround(area.height() * ratio)}}},
        {"position", {{"x", std::lround(area.x() * ratio)}, {"y", std::lround(area.y() * ratio)}}},
        {"scaleFactor", ratio},
    });
  }
  return std::nullopt;
}

// Same contract as size_call: nullopt for an op that isn't a clipboard call.
Answer clipboard_call(std::string_view op, const json& args) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (op == "clipboardReadText") return ok_answer(clipboard->text().toStdString());
  if (op == "clipboardReadImage") {
    QImage image = clipboard->image();
    // A clipboard without an image is a normal case and answers null, not an error.
    if (image.isNull()) return ok_answer(nullptr);
    // Gives the page one fixed layout, four bytes per pixel in the order R, G, B, A, whatever
    // format the clipboard held.
    QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(rgba.width()) * rgba.height() * 4);
    for (int row = 0; row < rgba.height(); ++row) {
      // Copied row by row, width * 4 bytes each, so the result is tightly packed and doesn't
      // depend on the image's stride.
      bytes.append(reinterpret_cast<const char*>(rgba.constScanLine(row)), rgba.width() * 4);
    }
    return ok_answer(json{{"width", rgba.width()}, {"height", rgba.height()},
                          {"rgba", bytes.toBase64().toStdString()}});
  }
  if (op == "clipboardWriteImage") {
    // A missing width or height becomes 0 and is refused by the test below.
    int width = int_arg(args, "width", 0);
    int height = int_arg(args, "height", 0);
    auto encoded = args.find("rgba");
    if (width <= 0 || height <= 0 || encoded == args.end() || !encoded->is_string()) {
      return error_answer("剪贴板图片缺宽、高或像素");
    }
    const std::string& text = encoded->get_ref<const std::string&>();
    // fromBase64 skips characters outside the alphabet instead of failing, so damaged input is
    // noticed by its length below.
    QByteArray bytes = QByteArray::fromBase64(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    // Widened before multiplying: 40000 × 40000 × 4 is 6.4 billion, more than an int holds.
    qsizetype expected = static_cast<qsizetype>(width) * height * 4;
    // The length must match exactly, as the QImage below reads height rows of width * 4 bytes from
    // the buffer: 2×3 pixels need 24 bytes.
    if (expected > kMaxClipboardImageBytes || bytes.size() != expected) {
      return error_answer(fmt::format("剪贴板图尺寸对不上:{}×{} 却有 {} 字节", width, height, bytes.size()));
    }
    // Wraps `bytes` without copying, so this image is valid only while that buffer lives.
    QImage image(reinterpret_cast<const uchar*>(bytes.constData()), width, height, width * 4,
                 QImage::Format_RGBA8888);
    clipboard->setImage(image.copy());  // the copy owns its pixels
    return ok_answer(nullptr);
  }
  return std::nullopt;
}

}  // namespace

// Runs one page call on the window named by `label`. The two groups are tried first, then the ops
// below; those with no result of their own fall through to the null answer at the end.
WindowCallAnswer window_call(ShellWindows& windows, std::string_view label, std::string_view op,
                             std::string_view args_json) {
  ShellWindow& window = window_of(windows, label);
  QWidget* widget = window.view;
  // Parsed without exceptions: malformed text or a non-object becomes an empty object. Calls
  // without arguments still work then, and those that need some give their own error.
  json args = json::parse(args_json, nullptr, false);
  if (!args.is_object()) args = json::object();

  if (Answer answer = size_call(widget, op, args)) return *answer;
  if (Answer answer = clipboard_call(op, args)) return *answer;
  if (op == "show") {
    show_and_focus(widget, label);
  } else if (op == "hide") {
    widget->hide();
  } else if (op == "minimize") {
    widget->showMinimized();
  } else if (op == "toggleMaximize") {
    if (widget->isMaximized()) widget->showNormal(); else widget->showMaximized();
  } else if (op == "isMaximized") {
    return ok_answer(widget->isMaximized());
  } else if (op == "center") {
    center_on_screen(widget);
  } else if (op == "setFocus") {
    widget->raise();
    widget->activateWindow();
  } else if (op == "startDragging") {
    // The handle is null until the window has a native counterpart; the call then does nothing and
    // still answers null.
    if (QWindow* handle = widget->windowHandle()) handle->startSystemMove();
  } else if (op == "openUrl") {
    auto url = args.find("url");
    // The order matters: get<std::string>() would throw on a value that isn't a string, so the
    // type is tested first.
    if (url == args.end() || !url->is_string() || !app_lib::opener_allows(url->get<std::string>())) {
      return error_answer("只能打开 mailto:、tel:、http:// 或 https:// 地址");
    }
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url->get<std::string>())));
  } else if (op == "appVersion") {
    return ok_answer(std::string(app_lib::APP_VERSION));
  } else if (op == "setZoom") {
    // The web view's own limits; outside them Qt would ignore the factor.
    std::optional<double> factor = number_arg(args, "factor");
    if (!factor || *factor < 0.25 || *factor > 5.0) return error_answer("缩放倍数必须是 0.25 到 5 之间的数");
    window.view->setZoomFactor(*factor);
  } else if (op == "exit") {
    // Only asks the event loop to end, so the page's call is still answered below. Without a code
    // the status is 0.
    QCoreApplication::exit(int_arg(args, "code", 0));
  } else {
    return error_answer(fmt::format("未知的窗口调用:{}", op));
  }
  return ok_answer(nullptr);
}

}  // namespace quorvel::shell
