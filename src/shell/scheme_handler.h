#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace shell {

inline constexpr char kLauncherScheme[] = "launcher";

// Declares the launcher scheme to the engine; must run before the QApplication exists.
void RegisterLauncherScheme();

// Serves launcher:// URLs from the embedded resources: every answer is status 200, "text/html",
// the bytes unchanged (a missing name gets the not-found text). Only an empty resource is
// refused, which the engine reports as a load error of code -6.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace shell
