#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api_table.h"

class QNetworkAccessManager;

namespace bridge {
class BgThreadImpl;
class PageBrowser;
class PreludeWriter;
}  // namespace bridge

namespace window {
class MainWindow;
}

namespace api {

class ClientProcess;
class DownloadToFile;

// The root of the bridge in the launcher: owns the background thread and the components, and is
// itself the component of the functions on `launcher` itself: the URL download, the machine
// identifiers, the game client's start and the command line.
class BrowserAPI_Impl final : public bridge::api_base<BrowserAPI_Impl, bridge::BrowserAPI> {
 public:
  static constexpr std::string_view kFragment = "";
  static std::span<const bridge::Entry<BrowserAPI_Impl>> Table();

  // `window` outlives the root.
  explicit BrowserAPI_Impl(window::MainWindow& window);
  ~BrowserAPI_Impl() override;

  void OnBrowserCreated(QWebEnginePage* page) override;
  bool PageEvent(std::u16string script, std::function<void()> ran) override;
  void Shutdown() override;

  [[nodiscard]] const std::string& root_dir() const { return root_dir_; }

 private:
  // file.download_to: settles later, through the call's taken-over completion.
  // `sha256`: the file's digest in hex, or empty for any contents.
  void DownloadTo(const std::u16string& url, const std::u16string& file_name,
                  const std::u16string& sha256);
  std::u16string OsId();
  bridge::RawScript Fingerprint();
  void Restart();
  void RunClient(const std::u16string& file_path, const std::u16string& args);
  std::vector<std::u16string> GetArguments();

  // Cancels the running download, if any, with the console warning; its call settles as aborted.
  void CancelPendingDownload();

  window::MainWindow& window_;  // UI thread
  std::string root_dir_;  // the game root; also the process's current directory
  std::shared_ptr<bridge::PageBrowser> main_browser_;
  std::shared_ptr<bridge::BgThreadImpl> bg_thread_owner_;
  std::vector<std::shared_ptr<bridge::ComponentAPI>> components_;  // in dispatch order
  std::unique_ptr<QNetworkAccessManager> network_;   // UI thread; made on the first download
  std::shared_ptr<DownloadToFile> pending_download_;  // the running file.download_to, or empty
  std::vector<std::unique_ptr<ClientProcess>> clients_;  // started clients not yet ended
};

// The whole script prelude, as every page sees it.
[[nodiscard]] const std::string& Prelude();

// The writer that produced the prelude: the components' entries and their parameter types.
[[nodiscard]] const bridge::PreludeWriter& PreludeDescription();

}  // namespace api
