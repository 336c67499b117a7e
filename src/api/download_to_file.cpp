/*
 * Streams one HTTP GET into a SafeWriter's temporary file and reports a single outcome through the
 * stored callback. Open makes the temporary file, ExpectDigest optionally sets the required hash,
 * and Start either sends the request or schedules a scheme refusal. Each readyRead chunk is hashed
 * and then written; finished drains what is left, turns the reply into an error code and drops the
 * reply. Complete checks the digest, commits only on success, calls Abandon on the writer and
 * fires the callback. An empty on_complete_ marks the download as finished, so any later Cancel,
 * readyRead or finished does nothing.
 */
#include "api/download_to_file.h"

#include <cassert>
#include <cctype>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "api/net_error_category.h"
#include "core/thread_check.h"
#include "torrent/release_signature.h"

namespace api {
namespace {

// What Qt keeps of the response while the file catches up; bounds memory for any file size.
constexpr qint64 kReadBufferSize = 1 << 20;
// Size of the stack buffer filled by each read in OnReadyRead.
constexpr qint64 kChunkSize = 1 << 16;

// Negative numbers in the "net" category, kept apart from the positive HTTP statuses that Outcome
// also passes to NetError.
constexpr int kErrDisallowedUrlScheme = -301;
constexpr int kErrAborted = -3;
constexpr int kErrFailed = -2;

// For example, a value of 203 returns true and Outcome goes on to the status code, while a value
// of 99 returns false and becomes a network error.
bool IsHttpError(QNetworkReply::NetworkError error) {
  // Qt's 2xx and 4xx groups stand for an HTTP status, which then speaks for itself.
  const int value = static_cast<int>(error);
  return (value >= 201 && value <= 299) || (value >= 401 && value <= 499);
}

}  // namespace

// Only Drop runs here, never Complete, so destroying an unfinished download never calls its
// callback.
DownloadToFile::~DownloadToFile() { Drop(); }

core::Outcome DownloadToFile::Open(const core::GameRoot& root, std::string_view name) {
  assert(core::OnUiThread());
  return file_.Open(root, name, {});
}

// Lower-cased because Complete compares it with HexDigest as plain strings, so "AB12" is stored as
// "ab12".
void DownloadToFile::ExpectDigest(std::string sha256_hex) {
  for (char& c : sha256_hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  expected_digest_ = std::move(sha256_hex);
}

void DownloadToFile::Start(QNetworkAccessManager& network, const QUrl& url,
                           OnComplete on_complete) {
  assert(core::OnUiThread());
  // Stored first, so the scheme refusal below also has a callback to complete.
  on_complete_ = std::move(on_complete);
  const std::weak_ptr<DownloadToFile> weak = weak_from_this();
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    // A file: or qrc: URL would copy files from outside the game root.
    QTimer::singleShot(0, &network, [weak] {
      if (auto self = weak.lock()) self->Complete(NetError(kErrDisallowedUrlScheme));
    });
    return;
  }

  QNetworkRequest request(url);
  // Every download goes to the network and is not stored in Qt's cache.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  reply_ = network.get(request);
  // Bounds memory use when the file is written more slowly than data arrives.
  reply_->setReadBufferSize(kReadBufferSize);
  // The lambdas hold the object only while they run: the completion may drop the last owner.
  connections_.push_back(QObject::connect(reply_, &QNetworkReply::readyRead, reply_, [weak] {
    if (auto self = weak.lock()) self->OnReadyRead();
  }));
  connections_.push_back(QObject::connect(reply_, &QNetworkReply::finished, reply_, [weak] {
    if (auto self = weak.lock()) self->OnFinished();
  }));
}

void DownloadToFile::Cancel() {
  assert(core::OnUiThread());
  Drop();
  Complete(NetError(kErrAborted));
}

void DownloadToFile::OnReadyRead() {
  assert(core::OnUiThread());
  if (!reply_) return;
  // Only a 200 response becomes the file; other bodies (error pages) are read and dropped.
  const bool keep =
      reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 && !write_error_;
  char buf[kChunkSize];
  for (;;) {
    const qint64 got = reply_->read(buf, sizeof buf);
    if (got <= 0) break;
    // Bodies that are not kept are still read, so they do not pile up in the bounded buffer.
    if (!keep) continue;
    // Hashed before the write, so the digest covers every byte handed to the file.
    digest_.Update(buf, static_cast<std::size_t>(got));
    if (const int error = file_.Write(buf, static_cast<std::size_t>(got)); error != 0)
      write_error_.assign(error, boost::system::system_category());
    if (write_error_) {
      const boost::system::error_code error = write_error_;
      // Drop disconnects finished, so this Complete is the only one for this download.
      Drop();
      Complete(error);
      return;
    }
  }
}

void DownloadToFile::OnFinished() {
  assert(core::OnUiThread());
  // Reads whatever arrived after the last readyRead before the outcome is judged.
  OnReadyRead();
  if (!on_complete_) return;
  // Computed before Drop, which clears reply_, the field Outcome reads.
  boost::system::error_code code = Outcome();
  Drop();
  Complete(code);
}

// Checks in this order: a write error, a network error that is not an HTTP one, then the status
// code. A 404 gives NetError(404); no status and no error gives kErrFailed.
boost::system::error_code DownloadToFile::Outcome() const {
  if (write_error_) return write_error_;
  const QNetworkReply::NetworkError error = reply_->error();
  if (error != QNetworkReply::NoError && !IsHttpError(error)) {
    return NetError(NetErrorNumber(error));
  }
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) {
    const int value = status.toInt();
    return value == 200 ? boost::system::error_code() : NetError(value);
  }
  return NetError(error != QNetworkReply::NoError ? NetErrorNumber(error) : kErrFailed);
}

void DownloadToFile::Complete(boost::system::error_code code) {
  if (!on_complete_) return;
  // The digest is checked only on an otherwise successful download, so a network error is never
  // reported as a mismatch.
  if (!code && !expected_digest_.empty() && digest_.HexDigest() != expected_digest_)
    code = torrent::SignatureError::digest_mismatch;
  if (!code) {
    if (const int error = file_.Commit(); error != 0)
      code.assign(error, boost::system::system_category());
  }
  file_.Abandon();
  // on_complete_ is emptied before the call, so a Cancel made from inside the callback returns at
  // the guard.
  OnComplete callback = std::move(on_complete_);
  on_complete_ = nullptr;
  callback(code);
}

void DownloadToFile::Drop() {
  // Disconnected first, so the finished signal that abort may emit does not reach OnFinished.
  for (const QMetaObject::Connection& c : connections_) QObject::disconnect(c);
  connections_.clear();
  if (reply_) {
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    if (reply->isRunning()) reply->abort();
    // Deleted later because Drop can run inside one of the reply's own signals.
    reply->deleteLater();
  }
}

}  // namespace api
