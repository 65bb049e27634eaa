// Serves the pages from the program's embedded files on the "qvapp" scheme
// ("qvapp://app/index.html"): a request path is looked up in the page tree
// compiled into the binary and answered with its bytes and a content type
// from the extension. Anything outside the tree, another host, or a method
// other than GET fails as "not found" / "denied". The channel script of
// the web-channel library is served from that library's own resources.
//
// Lives on the main thread with the web profile it is installed on.
#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace quorvel::shell {

// Must run before the QApplication exists: registers the scheme as a
// secure, local, CORS-enabled origin so pages get local storage,
// IndexedDB and ES modules.
void register_page_scheme();

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// "qvapp://app" + path.
QUrl page_url(std::string_view path);

}  // namespace quorvel::shell
