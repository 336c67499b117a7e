#include "api/browser_api_impl.h"

#include <fcntl.h>
#include <unistd.h>


#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QUrl>
#include <QWebEnginePage>
#include <fstream>
#include <iterator>

#include "api/client_process.h"
#include "api/download_to_file.h"
#include "api/file_api_impl.h"
#include "api/fingerprint.h"
#include "api/test_api_impl.h"
#include "api/window_api_impl.h"
#include "bridge/bg_thread.h"
#include "bridge/page_browser.h"
#include "bridge/prelude.h"
#include "common/config.h"
#include "common/ui_thread.h"
#include "core/command_line.h"
#include "core/game_root.h"
#include "core/paths.h"
#include "core/restart.h"
#include "patch/patcher_api_impl.h"
#include "torrent/torrents_api_impl.h"
#include "window/main_window.h"

namespace api {
namespace {

// What a component may be given where it is created.
struct ComponentContext {
  BrowserAPI_Impl& root;
  window::MainWindow& window;
  const std::string& root_dir;
  bool no_torrents;
  const std::vector<std::string>& trusted_keys;
};

template <typename C>
std::shared_ptr<bridge::ComponentAPI> Make(const ComponentContext& c);

template <>
std::shared_ptr<bridge::ComponentAPI> Make<BrowserAPI_Impl>(const ComponentContext& c) {
  return c.root.shared_from_this();  // the root is its own first component
}
template <>
std::shared_ptr<bridge::ComponentAPI> Make<torrent::TorrentsAPI_Impl>(const ComponentContext& c) {
  return std::make_shared<torrent::TorrentsAPI_Impl>(c.root_dir, c.no_torrents, c.trusted_keys);
}
template <>
std::shared_ptr<bridge::ComponentAPI> Make<WindowAPI_Impl>(const ComponentContext& c) {
  return std::make_shared<WindowAPI_Impl>(c.window);
}
template <>
std::shared_ptr<bridge::ComponentAPI> Make<patch::PatcherAPI_Impl>(const ComponentContext& c) {
  return std::make_shared<patch::PatcherAPI_Impl>(c.root_dir);
}
template <>
std::shared_ptr<bridge::ComponentAPI> Make<FileAPI_Impl>(const ComponentContext& c) {
  return std::make_shared<FileAPI_Impl>(c.root_dir);
}
template <>
std::shared_ptr<bridge::ComponentAPI> Make<TestAPI_Impl>(const ComponentContext&) {
  return std::make_shared<TestAPI_Impl>();
}

// One list of the components drives both the prelude and their creation, so the page's functions
// and the dispatch order can never disagree.
template <typename... Cs>
struct ComponentList {
  static bridge::PreludeWriter Describe() {
    bridge::PreludeWriter writer;
    (writer.Component<Cs>(), ...);
    return writer;
  }
  // In list order: braced initialisers run left to right.
  static std::vector<std::shared_ptr<bridge::ComponentAPI>> Create(const ComponentContext& c) {
    return {Make<Cs>(c)...};
  }
};

using Components = ComponentList<BrowserAPI_Impl,            // launcher itself, download_to, cli
                                 torrent::TorrentsAPI_Impl,  // launcher.torrent
                                 WindowAPI_Impl,             // launcher.wnd and the old names
                                 patch::PatcherAPI_Impl,     // launcher.patch
                                 FileAPI_Impl,               // launcher.file
                                 TestAPI_Impl>;              // launcher.test

const bridge::PreludeWriter& Writer() {
  static const bridge::PreludeWriter writer = Components::Describe();
  return writer;
}

}  // namespace

const std::string& Prelude() {
  static const std::string prelude = Writer().Finish();
  return prelude;
}

const bridge::PreludeWriter& PreludeDescription() { return Writer(); }

std::span<const bridge::Entry<BrowserAPI_Impl>> BrowserAPI_Impl::Table() {
  using T = bridge::Rows<BrowserAPI_Impl>;
  using bridge::Kind;
  static const bridge::Entry<BrowserAPI_Impl> kTable[] = {
      T::Row<&BrowserAPI_Impl::DownloadTo>("file.download_to", "URL, fileName, sha256",
                                           "Download URL to file", Kind::sync),
      T::Row<&BrowserAPI_Impl::OsId>("os_id", "",
                                     "Returns promise of a string which is unique to OS",
                                     Kind::sync),
      T::Row<&BrowserAPI_Impl::Fingerprint>("fingerprint", "", "System fingerprint", Kind::sync),
      T::Row<&BrowserAPI_Impl::Restart>("restart", "", "Restarts launcher", Kind::noresult),
      T::Row<&BrowserAPI_Impl::RunClient>("run_client", "filePath, args",
                                          "Run file with given path and args", Kind::noresult),
      T::Row<&BrowserAPI_Impl::GetArguments>("cli.getArguments", "",
                                             "Returns an array of all arguments", Kind::sync),
  };
  return kTable;
}

BrowserAPI_Impl::BrowserAPI_Impl(window::MainWindow& window) : window_(window) {}
BrowserAPI_Impl::~BrowserAPI_Impl() = default;

void BrowserAPI_Impl::OnBrowserCreated(QWebEnginePage* page) {
  common::AssertUiThread();
  main_browser_ = std::make_shared<bridge::PageBrowser>(
      page, Writer(), bridge::OriginOf(common::StartUrl().toStdString()),
      [this](bridge::CallContext& call) {
        for (const auto& component : components_) {
          if (component->Dispatch(call)) return true;
        }
        return false;
      });

  bg_thread_owner_ = std::make_shared<bridge::BgThreadImpl>("bg_thread");

  root_dir_ = core::ExecutableDirectory() + "/" + common::LoadGameRoot().toStdString();
  if (chdir(root_dir_.c_str()) != 0) {
    // The game root may not exist yet; the page reports what fails later.
  }

  const std::vector<std::string> trusted_keys = common::LoadTrustedKeys();
  components_ = Components::Create({*this, window_, root_dir_,
                                    common::GlobalCommandLine().HasSwitch("no-torrents"),
                                    trusted_keys});
  for (const auto& component : components_) {
    component->Init(main_browser_.get(), bg_thread_owner_.get());
  }
}

bool BrowserAPI_Impl::PageEvent(std::u16string script, std::function<void()> ran) {
  common::AssertUiThread();
  if (!main_browser_) return false;
  main_browser_->ExecuteScript(std::move(script), bridge::kAnyDocument, std::move(ran));
  return true;
}

void BrowserAPI_Impl::CancelPendingDownload() {
  if (!pending_download_) return;
  ExecuteScript(u"console.log('WARNING: canceling URL request')");
  // Its completion clears pending_download_ only while it still holds the cancelled request.
  const std::shared_ptr<DownloadToFile> cancelled = std::move(pending_download_);
  cancelled->Cancel();
}

void BrowserAPI_Impl::DownloadTo(const std::u16string& url, const std::u16string& file_name,
                                 const std::u16string& sha256) {
  common::AssertUiThread();
  CancelPendingDownload();
  auto download = std::make_shared<DownloadToFile>();
  download->ExpectDigest(bridge::Narrow(sha256));
  core::ThrowIfFailed(download->Open(core::GameRoot(root_dir_), bridge::Narrow(file_name)),
                       "file.open");
  std::shared_ptr<bridge::CompletionCallback> completion = TakeCompletion();
  if (!network_) network_ = std::make_unique<QNetworkAccessManager>();
  pending_download_ = download;
  DownloadToFile* started = download.get();
  download->Start(*network_, QUrl(QString::fromStdU16String(url)),
                  [this, completion, started](const boost::system::error_code& code) {
                    if (completion) completion->FailWithCode(code);
                    if (pending_download_.get() == started) pending_download_.reset();
                  });
}

std::u16string BrowserAPI_Impl::OsId() {
  common::AssertUiThread();
  for (const auto& [name, value] : MachineFingerprint()) {
    if (name == "svsn") return bridge::Widen(std::to_string(value));
  }
  return u"0";
}

bridge::RawScript BrowserAPI_Impl::Fingerprint() {
  common::AssertUiThread();
  return bridge::RawScript{FingerprintScript(MachineFingerprint())};
}

void BrowserAPI_Impl::RunClient(const std::u16string& file_path, const std::u16string& args) {
  common::AssertUiThread();
  const core::GameRoot root(root_dir_);
  const std::string name = bridge::Narrow(file_path);
  // The program is looked at through the one open the root rule made.
  core::UniqueFd program;
  const core::Outcome opened = root.Open(name, {}, O_RDONLY, 0, program);
  if (opened.refusal != core::Refusal::none) core::ThrowRefused("run_client");
  std::string path;
  core::ThrowIfFailed(root.Resolve(name, {}, path), "run_client");
  const bool native = !program.valid() || ClientProcess::IsNativeProgram(program.get());
  const std::vector<std::string> argv = ClientProcess::Command(
      path, QString::fromStdU16String(args), native ? QString() : common::LoadClientRunner(), native);
  // A native ELF program is started from the descriptor the check opened, so the file checked
  // is the file that runs. Scripts and runners open the program by its name themselves.
  const bool from_descriptor = native && program.valid() && ClientProcess::IsElf(program.get());
  clients_.push_back(std::make_unique<ClientProcess>(
      argv, /*search_path=*/!native,
      [this](ClientProcess* ended) {
        ExecuteScript(u"launcher.on_exit_client()");
        std::erase_if(clients_, [ended](const auto& c) { return c.get() == ended; });
      },
      from_descriptor ? program.get() : -1));
}

std::vector<std::u16string> BrowserAPI_Impl::GetArguments() {
  common::AssertUiThread();
  // The arguments exactly as the launcher was started with them, before Qt took its own out.
  std::vector<std::u16string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(bridge::Widen(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  if (args.empty()) {
    for (const QString& arg : QCoreApplication::arguments()) args.push_back(arg.toStdU16String());
  }
  return args;
}

void BrowserAPI_Impl::Restart() {
  common::AssertUiThread();
  core::RequestRestart();
  // The normal shutdown follows; the same command line starts again at its very end.
  window_.Close();
}

void BrowserAPI_Impl::Shutdown() {
  common::AssertUiThread();
  CancelPendingDownload();
  network_.reset();
  for (const auto& component : components_) component->Stop();
  if (bg_thread_owner_) bg_thread_owner_->StopAndJoin();
  bg_thread_owner_.reset();
  // The root is in its own list; dropping the list drops only that extra reference.
  components_.clear();
  // The window's callbacks run page script through the window component.
  window_.notify_menu_callback = nullptr;
  window_.move_stop_callback = nullptr;
  // The clients run on; only their watchers go.
  clients_.clear();
  main_browser_.reset();
}

}  // namespace api
