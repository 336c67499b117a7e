#pragma once

#include <memory>

#include "bridge/browser_api.h"

namespace window {
class MainWindow;
}

namespace api {

// The bridge root of the launcher, inert until its OnBrowserCreated; its window functions drive
// `window`, which outlives it.
std::shared_ptr<bridge::BrowserAPI> CreateBrowserAPI(window::MainWindow& window);

}  // namespace api
