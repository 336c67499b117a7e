/*
 * Registers the launcher URL scheme and answers its requests from embedded resources. Each
 * non-empty resource is sent as a text/html buffer owned by the job; empty content fails the
 * request as not found.
 */
#include "shell/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "core/resources.h"

namespace shell {

void RegisterLauncherScheme() {
  QWebEngineUrlScheme scheme(kLauncherScheme);
  // Path syntax keeps URLs as written, so the resource name rule sees what the page wrote.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  // The pages count as local and secure, may reach local content and ignore content security
  // policy.
  scheme.setFlags(QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::SecureScheme |
                  QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QString url = job->requestUrl().toString(QUrl::FullyEncoded);
  // The whole fully encoded URL, not just its path, is the resource key, passed as UTF-16.
  std::string content = core::ResourceToString(std::u16string_view(
      reinterpret_cast<const char16_t*>(url.utf16()), static_cast<std::size_t>(url.size())));
  if (content.empty()) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // Parented to the job, so the buffer is freed along with it.
  auto* body = new QBuffer(job);
  body->setData(QByteArray(content.data(), static_cast<qsizetype>(content.size())));
  job->reply("text/html", body);
}

}  // namespace shell
