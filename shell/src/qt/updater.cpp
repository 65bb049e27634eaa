/*
 * Runs the update in two requests on one network manager: check() fetches the manifest and keeps
 * its offer in offer_, and download_and_install() fetches that offer's file. The download's state
 * lives in download_, which doubles as the busy flag. take_chunk appends the bytes to the staged
 * file as they arrive, and finish_download takes the last ones, then installs and answers.
 * Problems reach the page as error sentences through the answer callback.
 */
#include "updater.h"

#include <cstdlib>
#include <string>
#include <utility>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context.h"
#include "update/install.h"

namespace quorvel::shell {
namespace {

namespace update = app_lib::update;
using nlohmann::json;

// With the `replace` handler, invalid UTF-8 in a server's or system's text becomes a replacement
// character; the default handler would throw.
QString as_json(const json& value) {
  return QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void answer_error(const UpdateAnswer& answer, const std::string& sentence) { answer(false, as_json(sentence)); }

bool is_https(const QUrl& url) { return url.isValid() && url.scheme() == "https" && !url.host().isEmpty(); }

// Why a finished reply brought no usable body, or nullopt when it did.
std::optional<std::string> reply_failure(QNetworkReply* reply) {
  // Network errors come first, as their text says more than a status. A reply without a status
  // reads as 0 and so fails the range test below.
  if (reply->error() != QNetworkReply::NoError) return reply->errorString().toStdString();
  int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status < 200 || status >= 300) return fmt::format("服务器回应 HTTP {}", status);
  return std::nullopt;
}

// The system's trust store as OpenSSL reads it. Qt looks in the system's
// certificate directories only; OpenSSL also takes the file named by
// SSL_CERT_FILE, which is how a machine (or a test) adds its own roots.
QSslConfiguration tls_configuration() {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  const char* extra_roots = std::getenv("SSL_CERT_FILE");
  if (extra_roots != nullptr && *extra_roots != '\0') {
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() +
                                    QSslCertificate::fromPath(QString::fromLocal8Bit(extra_roots)));
  }
  return configuration;
}

QNetworkRequest request_for(const QUrl& url) {
  // Built at the first request and reused, so a later change of SSL_CERT_FILE has no effect in
  // this process.
  static const QSslConfiguration tls = tls_configuration();
  QNetworkRequest request(url);
  request.setSslConfiguration(tls);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setHeader(QNetworkRequest::UserAgentHeader,
                    QString::fromStdString(fmt::format("{}/{}", app_lib::APP_NAME, app_lib::APP_VERSION)));
  return request;
}

}  // namespace

// Everything one download needs, kept apart from the Updater's members so that finish_download can
// take it out whole.
struct Updater::Download {
  QNetworkReply* reply = nullptr;
  update::StagedUpdate staged;
  update::Signature signature;
  UpdateEvent on_event;
  UpdateAnswer answer;
  // Set once the Started event is out, so that it is sent a single time.
  bool started = false;
  std::optional<std::string> failure;  // set when the download was given up
};

// The key is parsed from settings_, as `settings` has been moved from by then; settings_ must stay
// declared before key_. A bad key or an unknown application file is kept as an error and reported
// when an install is asked for, so checks still work.
Updater::Updater(update::UpdateSettings settings, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      key_(update::parse_configured_public_key(settings_.public_key)),
      application_file_(update::running_application_file()),
      network_(new QNetworkAccessManager(this)) {}

Updater::~Updater() = default;

std::optional<std::filesystem::path> Updater::application_file() const {
  if (!application_file_.ok()) return std::nullopt;
  return *application_file_;
}

void Updater::check(UpdateAnswer answer) {
  QUrl endpoint(QString::fromStdString(settings_.endpoint), QUrl::StrictMode);
  if (!is_https(endpoint)) {
    answer_error(answer, fmt::format("检查更新失败:更新地址必须是 https:{}", settings_.endpoint));
    return;
  }
  QNetworkReply* reply = network_->get(request_for(endpoint));
  // Each check has its own buffer, shared by the two handlers, so overlapping checks don't mix
  // their bytes.
  auto body = std::make_shared<QByteArray>();
  // Read as it comes, so an endless answer is cut at the manifest's limit.
  connect(reply, &QNetworkReply::readyRead, this, [reply, body] {
    body->append(reply->readAll());
    if (static_cast<size_t>(body->size()) > update::MAX_MANIFEST_BYTES) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, body, answer] {
    // Takes what is left unread since the last readyRead.
    body->append(reply->readAll());
    finish_check(reply, *body, answer);
    // Deleted later, because this runs inside the reply's own signal.
    reply->deleteLater();
  });
}

void Updater::finish_check(QNetworkReply* reply, const QByteArray& body, const UpdateAnswer& answer) {
  // An over-long manifest was aborted on purpose: the reader names it.
  if (static_cast<size_t>(body.size()) <= update::MAX_MANIFEST_BYTES) {
    // Skipped for an over-long body, where it would only report the cancelled request.
    if (std::optional<std::string> failure = reply_failure(reply)) {
      answer_error(answer, fmt::format("检查更新失败:{}", *failure));
      return;
    }
  }
  auto offer = update::read_manifest(std::string_view(body.constData(), static_cast<size_t>(body.size())),
                                     app_lib::APP_VERSION, update::current_platform());
  if (!offer.ok()) {
    answer_error(answer, offer.error().message);
    return;
  }
  // Reached only after a readable manifest: a failed check leaves the earlier offer in place,
  // while "nothing newer" clears it.
  offer_ = std::move(*offer);
  if (!offer_) {
    answer(true, as_json(nullptr));
    return;
  }
  answer(true, as_json(json{{"version", offer_->version}, {"notes", offer_->notes}}));
}

void Updater::download_and_install(UpdateEvent on_event, UpdateAnswer answer) {
  // The refusals run before the request is made, so a refused call leaves download_ as it was and
  // sends no event.
  if (download_) return answer_error(answer, "更新已在下载中");
  if (!offer_) return answer_error(answer, "没有可安装的更新:请先检查更新");
  if (!key_.ok()) return answer_error(answer, key_.error().message);
  if (!application_file_.ok()) return answer_error(answer, application_file_.error().message);
  QUrl url(QString::fromStdString(offer_->url), QUrl::StrictMode);
  if (!is_https(url)) return answer_error(answer, fmt::format("下载地址必须是 https:{}", offer_->url));
  // Refused before anything is downloaded when the file can't be replaced.
  auto staged = update::stage_update(*application_file_);
  if (!staged.ok()) return answer_error(answer, staged.error().message);

  // The signature is copied from the offer, since a check made during the download may replace
  // offer_.
  download_ = std::make_unique<Download>(Download{
      .reply = network_->get(request_for(url)),
      .staged = std::move(*staged),
      .signature = offer_->signature,
      .on_event = std::move(on_event),
      .answer = std::move(answer),
      .started = false,
      .failure = std::nullopt,
  });
  QNetworkReply* reply = download_->reply;
  connect(reply, &QNetworkReply::readyRead, this, [this] { take_chunk(*download_); });
  connect(reply, &QNetworkReply::finished, this, [this] { finish_download(); });
}

void Updater::take_chunk(Download& download) {
  QNetworkReply* reply = download.reply;
  if (download.failure) {
    // Bytes that still come after a failure are read and dropped.
    reply->readAll();
    return;
  }
  // The body of an error page is no update.
  int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Left unread here; finish_download reports the status through reply_failure.
  if (status < 200 || status >= 300) return;
  if (!download.started) {
    download.started = true;
    QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // Null when the server names no length, so the page can't count on a total.
    json total = length.isValid() ? json(length.toLongLong()) : json(nullptr);
    download.on_event(as_json(json{{"event", "Started"}, {"contentLength", total}}));
  }
  QByteArray chunk = reply->readAll();
  if (chunk.isEmpty()) return;
  Status written = update::append(download.staged, std::span(chunk.constData(), static_cast<size_t>(chunk.size())));
  if (!written.ok()) {
    // Set before abort(), which can run finish_download before it returns. That frees the
    // Download, so `download` must not be touched after the abort.
    download.failure = written.error().message;
    reply->abort();
    return;
  }
  download.on_event(as_json(json{{"event", "Progress"}, {"chunkLength", chunk.size()}}));
}

void Updater::finish_download() {
  // Empties download_ first: each return below frees the state, and a callback may already start
  // another download.
  std::unique_ptr<Download> download = std::move(download_);
  // The reply stays usable until control is back in the event loop, so the reads below still work.
  download->reply->deleteLater();
  // Writes the bytes no readyRead has handled; this can itself set `failure`, hence the test that
  // follows.
  if (!download->failure) take_chunk(*download);
  // Comes before reply_failure, which after an abort would name the cancellation and hide the
  // write error.
  if (download->failure) return answer_error(download->answer, *download->failure);
  if (std::optional<std::string> failure = reply_failure(download->reply)) {
    return answer_error(download->answer, fmt::format("下载更新失败:{}", *failure));
  }
  if (!download->started) {
    download->on_event(as_json(json{{"event", "Started"}, {"contentLength", nullptr}}));
  }
  download->on_event(as_json(json{{"event", "Finished"}}));
  // Finished only says the bytes are in; the signature is checked here, and the answer tells
  // whether the install worked. key_ was tested before the download began and doesn't change.
  Status installed = update::install(download->staged, *key_, download->signature);
  if (!installed.ok()) return answer_error(download->answer, installed.error().message);
  download->answer(true, as_json(nullptr));
}

}  // namespace quorvel::shell
