#pragma once

#include <memory>

#include "bridge/browser_api.h"

namespace api {

// The bridge root of the launcher, inert until its OnBrowserCreated.
std::shared_ptr<bridge::BrowserAPI> CreateBrowserAPI();

}  // namespace api
