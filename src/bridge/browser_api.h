#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bridge/completion.h"

class QWebEnginePage;

namespace bridge {

class BgThread;
struct CallContext;

// One group of script functions.
class ComponentAPI : public std::enable_shared_from_this<ComponentAPI> {
 public:
  virtual ~ComponentAPI() = default;

  // Runs the call if this component has an entry of its name; false when it has none.
  virtual bool Dispatch(CallContext& call) = 0;
  // Hands over the main browser and the background thread; neither is owned.
  virtual void Init(Browser* browser, BgThread* bg_thread) = 0;
  // Stops the component's own activity before shutdown.
  virtual void Stop() {}
};

// The root of the bridge: owns the components and the background thread.
class BrowserAPI : public ComponentAPI {
 public:
  // Starts the API for the main browser: background thread, game root, components, the script
  // prelude in every frame and the call channel. UI thread.
  virtual void OnBrowserCreated(QWebEnginePage* page) = 0;
  // Runs a page event, such as launcher.on_quick_run(1);, through the one ordered path of every
  // script to the page; `ran` is called once it ran or was dropped. False without a page. UI
  // thread.
  virtual bool PageEvent(std::u16string script, std::function<void()> ran) = 0;
  // Stops everything, in order: pending download, each component, the background thread.
  // Called after g_quitting is set. UI thread.
  virtual void Shutdown() = 0;
};

}  // namespace bridge
