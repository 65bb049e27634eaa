/*
 * Registers the page scheme, builds URLs on it and answers its requests from embedded resources. A
 * request passes the method and host checks, has its path mapped to a resource name, and gets the
 * file's bytes with a type chosen by extension.
 */
#include "page_scheme.h"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app_context.h"

namespace quorvel::shell {
namespace {

QByteArray content_type_of(const QString& file) {
  if (file.endsWith(".html")) return "text/html";
  if (file.endsWith(".js")) return "text/javascript";
  if (file.endsWith(".css")) return "text/css";
  if (file.endsWith(".json")) return "application/json";
  if (file.endsWith(".svg")) return "image/svg+xml";
  if (file.endsWith(".png")) return "image/png";
  return "application/octet-stream";
}

// The Qt resource that answers a request path, or an empty string.
QString resource_for(const QString& path) {
  // The channel script lives outside the page tree, so it is matched before the lookup there.
  if (path == "/vendor/qwebchannel.js") return ":/qtwebchannel/qwebchannel.js";
  std::optional<std::string> file = app_lib::page_file_for(path.toStdString());
  if (!file) return {};
  return ":/pages/" + QString::fromStdString(*file);
}

}  // namespace

void register_page_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(app_lib::PAGE_SCHEME.data(), app_lib::PAGE_SCHEME.size()));
  // Host syntax gives URLs a host but no port or user part, which lets the handler compare the
  // host.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl page_url(std::string_view path) {
  return QUrl(QString::fromStdString(std::string(app_lib::PAGE_SCHEME) + "://" +
                                     std::string(app_lib::PAGE_HOST) + std::string(path)));
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != QString::fromUtf8(app_lib::PAGE_HOST.data())) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Percent escapes are decoded first, so "%20" is looked up as a space.
  const QString resource = resource_for(url.path(QUrl::FullyDecoded));
  QFile file(resource);
  if (resource.isEmpty() || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // reply doesn't take ownership of the device, and reading goes on after this method returns.
  // Making the job its parent keeps the buffer alive until the job is destroyed.
  auto* body = new QBuffer(job);
  body->setData(file.readAll());
  body->open(QIODevice::ReadOnly);
  job->reply(content_type_of(resource), body);
}

}  // namespace quorvel::shell
