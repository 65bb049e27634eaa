// The application's default window icon (also the tray's): a vermilion
// rounded square carrying "青" in white on a transparent ground, drawn at
// start rather than shipped as a file.
#pragma once

#include <QIcon>

namespace quorvel::shell {

// Needs the QApplication to exist (fonts).
QIcon app_icon();

}  // namespace quorvel::shell
