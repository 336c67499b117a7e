/*
 * Implements launcher.test. Echo returns its text and Error throws it, and the table registers
 * both under each of the three kinds, so every transport path runs once succeeding and once
 * failing.
 */
#include "api/test_api_impl.h"

#include <boost/system/error_code.hpp>
#include <stdexcept>

namespace api {

using bridge::Kind;

std::span<const bridge::Entry<TestAPI_Impl>> TestAPI_Impl::Table() {
  using T = bridge::Rows<TestAPI_Impl>;
  static const bridge::Entry<TestAPI_Impl> kTable[] = {
      T::Row<&TestAPI_Impl::Alert>("test.alert_noresult", "str", "", Kind::noresult),
      T::Row<&TestAPI_Impl::Echo>("test.echo_sync", "str", "", Kind::sync),
      T::Row<&TestAPI_Impl::Echo>("test.echo_async", "str", "", Kind::async),
      T::Row<&TestAPI_Impl::Error>("test.error_noresult", "str", "", Kind::noresult),
      T::Row<&TestAPI_Impl::Error>("test.error_sync", "str", "", Kind::sync),
      T::Row<&TestAPI_Impl::Error>("test.error_async", "str", "", Kind::async),
      T::Row<&TestAPI_Impl::Bug1>("test.bug1", "", "", Kind::noresult),
  };
  return kTable;
}

// Runs alert(text) in the page; as a noresult row it settles nothing.
void TestAPI_Impl::Alert(const std::u16string& text) {
  ExecuteScript(bridge::ScriptCall(u"alert", {bridge::ScriptValue(text)}));
}

std::u16string TestAPI_Impl::Echo(const std::u16string& text) { return text; }

// Under noresult the message reaches the page console; under sync and async it fails the
// completion.
void TestAPI_Impl::Error(const std::u16string& text) {
  throw std::runtime_error(bridge::Narrow(text));
}

void TestAPI_Impl::Bug1() {
  // Only touches the system category's name; nothing is shown or returned.
  [[maybe_unused]] const char* name = boost::system::system_category().name();
}

}  // namespace api
