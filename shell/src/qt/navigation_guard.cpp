/*
 * Compares each request's scheme and host with the page origin and blocks what neither matches nor
 * uses a data or blob URL.
 */
#include "navigation_guard.h"

#include "app_context.h"

namespace quorvel::shell {

void NavigationGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  const QString scheme = url.scheme();
  // The host must match too; the right scheme alone isn't enough.
  bool own_page = scheme == QLatin1String(app_lib::PAGE_SCHEME.data()) &&
                  url.host() == QLatin1String(app_lib::PAGE_HOST.data());
  bool page_made = scheme == "data" || scheme == "blob";
  if (!own_page && !page_made) info.block(true);
}

}  // namespace quorvel::shell
