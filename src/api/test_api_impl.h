#pragma once

#include <span>
#include <string>
#include <string_view>

#include "bridge/api_table.h"

namespace api {

// launcher.test: one function per path of the call transport, each kind succeeding and failing.
class TestAPI_Impl final : public bridge::api_base<TestAPI_Impl, bridge::ComponentAPI> {
 public:
  static constexpr std::string_view kFragment = "";
  static std::span<const bridge::Entry<TestAPI_Impl>> Table();

 private:
  void Alert(const std::u16string& text);
  std::u16string Echo(const std::u16string& text);
  void Error(const std::u16string& text);
  void Bug1();
};

}  // namespace api
