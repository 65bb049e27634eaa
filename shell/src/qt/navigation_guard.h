// Keeps the windows on the program's own pages: every request a page makes
// (navigation, script, style, image, fetch) must go to the page scheme, or
// be a data: or blob: URL the page made itself; anything else is blocked.
// Links to the outside world go through the system opener instead.
//
// Installed on the one web profile; called on the engine's IO thread, so
// it keeps no state.
#pragma once

#include <QWebEngineUrlRequestInterceptor>

namespace quorvel::shell {

class NavigationGuard : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

}  // namespace quorvel::shell
