#pragma once

#include <memory>

namespace bridge {
class BrowserAPI;
}

namespace api {

// The root of the script bridge with its components; null when none is built in.
std::shared_ptr<bridge::BrowserAPI> CreateBrowserAPI();

}  // namespace api
