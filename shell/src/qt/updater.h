// The self-update service: asks the configured endpoint for the update
// manifest, downloads the build it offers for this machine beside the
// application file, checks the download's signature with the configured
// key and installs it over the application file. Certificates are checked
// with the system's verifier (Qt Network's default); redirects that leave
// https are not followed.
//
// One download at a time; a check while downloading is answered normally.
// Main thread only: every answer and event comes on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "base/result.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/update_settings.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace quorvel::shell {

// The answer of a page's call: ok and the JSON result, or not ok and the
// error sentence as a JSON string.
using UpdateAnswer = std::function<void(bool ok, QString payload_json)>;
// One download event as JSON ({"event": "Started", …}).
using UpdateEvent = std::function<void(QString payload_json)>;

class Updater : public QObject {
 public:
  // Reads the key and finds the application file now, once: after an
  // install the running file's link names the replaced file.
  Updater(app_lib::update::UpdateSettings settings, QObject* parent);
  ~Updater() override;

  // Answers {"version", "notes"} when the manifest offers a newer version
  // for this machine, null when not, or the error. The offer is kept for
  // download_and_install.
  void check(UpdateAnswer answer);

  // Downloads and installs the offer of the last check. Events: Started
  // (contentLength, a number or null), Progress (chunkLength) per chunk,
  // Finished; then the answer: null once installed, or the error, and then
  // the application file is unchanged.
  void download_and_install(UpdateEvent on_event, UpdateAnswer answer);

  // The application file as found at start (what a relaunch starts), or
  // nullopt when it could not be found.
  std::optional<std::filesystem::path> application_file() const;

 private:
  struct Download;
  void finish_check(QNetworkReply* reply, const QByteArray& body, const UpdateAnswer& answer);
  void take_chunk(Download& download);
  void finish_download();

  app_lib::update::UpdateSettings settings_;
  Result<app_lib::update::PublicKey> key_;
  Result<std::filesystem::path> application_file_;
  QNetworkAccessManager* network_;  // owned through the parent chain
  std::optional<app_lib::update::Offer> offer_;  // of the last successful check
  std::unique_ptr<Download> download_;           // the one in progress
};

}  // namespace quorvel::shell
