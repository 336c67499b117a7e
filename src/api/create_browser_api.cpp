/*
 * Builds the launcher's bridge root, a shared BrowserAPI_Impl bound to `window`.
 */
#include "api/create_browser_api.h"

#include "api/browser_api_impl.h"

namespace api {

std::shared_ptr<bridge::BrowserAPI> CreateBrowserAPI(window::MainWindow& window) {
  return std::make_shared<BrowserAPI_Impl>(window);
}

}  // namespace api
