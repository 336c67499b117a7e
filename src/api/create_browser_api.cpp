#include "api/create_browser_api.h"

#include "bridge/browser_api.h"

namespace api {

// No components yet: the page runs without the native API.
std::shared_ptr<bridge::BrowserAPI> CreateBrowserAPI() { return nullptr; }

}  // namespace api
