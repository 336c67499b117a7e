#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/game_root.h"
#include "core/safe_writer.h"
#include "core/signing.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace api {

// One file.download_to: an HTTP GET streamed into a temporary file beside the target as the data
// arrives, renamed over the target only after a 200 response whose every byte was written. Any
// other outcome leaves the target as it was. Lives on the UI thread.
class DownloadToFile final : public std::enable_shared_from_this<DownloadToFile> {
 public:
  // Called once with the outcome: 0, an HTTP status or Chromium network error in the "net"
  // category, or the system error of writing the file.
  using OnComplete = std::function<void(const boost::system::error_code&)>;

  DownloadToFile() = default;
  ~DownloadToFile();

  DownloadToFile(const DownloadToFile&) = delete;
  DownloadToFile& operator=(const DownloadToFile&) = delete;

  // Creates the temporary file beside `name` below `root`.
  [[nodiscard]] core::Outcome Open(const core::GameRoot& root, std::string_view name);
  // The file's SHA-256 in hex: any other contents complete with a digest mismatch and leave
  // the target as it was. Before Start.
  void ExpectDigest(std::string sha256_hex);
  // Sends the request. Only http and https are fetched; other schemes complete with
  // ERR_DISALLOWED_URL_SCHEME, from the event loop like every other outcome.
  void Start(QNetworkAccessManager& network, const QUrl& url, OnComplete on_complete);
  // Stops the request; completes with ERR_ABORTED unless already complete.
  void Cancel();

 private:
  void OnReadyRead();
  void OnFinished();
  void Complete(boost::system::error_code code);
  void Drop();
  boost::system::error_code Outcome() const;

  core::SafeWriter file_;
  std::string expected_digest_;  // lower-case hex, or empty for any contents
  core::Sha256 digest_;
  boost::system::error_code write_error_;  // the first failure of writing the file
  OnComplete on_complete_;                 // empty once called
  QPointer<QNetworkReply> reply_;          // deleted later, never inside its own signal
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace api
