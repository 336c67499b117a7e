/*
 * Tests how a component's handler table dispatches named calls from the page. Arguments are
 * converted to each handler's parameter types, results and failures return as launcher._end_call
 * scripts recorded by a FakeBrowser, and async handlers run on the background thread. Probe has a
 * handler for each parameter type and kind, and the Dispatching fixture connects it to the fake
 * browser and a BgThreadImpl. Calls settle through CompletionCallback objects, which a handler may
 * take over.
 */
#include "bridge/api_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "support/fake_browser.h"

namespace bridge {
namespace {

using testing::FakeBrowser;

// A free function as a handler: its result, the count of UTF-16 units, is sent back as a number.
std::int32_t Length(const std::u16string& text) { return static_cast<std::int32_t>(text.size()); }

// A component with one handler of every parameter type and each kind.
class Probe final : public api_base<Probe, ComponentAPI> {
 public:
  static constexpr std::string_view kFragment = "";
  static std::span<const Entry<Probe>> Table() {
    using T = Rows<Probe>;
    // Each row gives the call name, the parameter letters, matching Describe's int32, bool,
    // double, text and list, and the kind; rows may share a handler, so one method serves both
    // sync and async.
    static const Entry<Probe> kTable[] = {
        T::Row<&Probe::Describe>("probe.describe", "i, b, d, t, l", "", Kind::sync),
        T::Row<&Probe::Describe>("probe.describe_async", "i, b, d, t, l", "", Kind::async),
        T::Row<&Probe::Fail>("probe.fail", "t", "", Kind::sync),
        T::Row<&Probe::Fail>("probe.fail_noresult", "t", "", Kind::noresult),
        T::Row<&Probe::Later>("probe.later", "", "", Kind::sync),
        T::Row<&Probe::Count>("probe.count", "", "", Kind::noresult),
        T::Row<&Length>("probe.free", "t", "", Kind::sync),
    };
    return kTable;
  }

  std::shared_ptr<CompletionCallback> taken;
  int count = 0;

 private:
  std::u16string Describe(std::int32_t i, bool b, double d, const std::u16string& t,
                          std::vector<std::u16string> l) {
    // The double is multiplied by 10 and truncated, so 1.5 shows as 15 and an empty 0 as 0.
    std::u16string out = Widen(std::to_string(i)) + (b ? u"/true/" : u"/false/") +
                         Widen(std::to_string(static_cast<int>(d * 10))) + u"/" + t + u"/";
    for (const auto& item : l) out += item + u",";
    return out;
  }
  void Fail(const std::u16string& text) { throw std::runtime_error(Narrow(text)); }
  // Keeps the completion past the handler's return, so the test can settle it afterwards.
  void Later() { taken = TakeCompletion(); }
  void Count() { ++count; }
};

class Dispatching : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_->Init(browser_.get(), &bg_);
    // One test sets g_quitting; clearing it here and in TearDown keeps that test from silencing
    // the next one.
    g_quitting = false;
  }
  void TearDown() override { g_quitting = false; }

  bool Call(std::string name, int id, Args args) {
    // Each call carries a CompletionCallback holding its id, and the fake browser records the
    // script each one sends.
    CallContext call{std::move(name), std::move(args),
                     std::make_shared<CompletionCallback>(id, browser_)};
    return probe_->Dispatch(call);
  }
  // Waits until the background thread has run everything posted so far.
  void Drain() {
    std::promise<void> done;
    // The background thread runs its posts in order, so once this post has run, every earlier
    // async call has settled.
    bg_.Post([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }

  std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
  BgThreadImpl bg_{"bg_thread"};
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST_F(Dispatching, ConvertsEveryParameterTypeAndSettles) {
  // 3.0 arrives as a double and is converted for the int32 parameter; the quote in the text comes
  // back escaped inside the result string.
  const Args args = {3.0, true, 1.5, std::u16string(u"a\"b"),
                     std::vector<std::u16string>{u"x", u"y"}};
  ASSERT_TRUE(Call("probe.describe", 7, args));
  EXPECT_EQ(browser_->Scripts(),
            std::vector<std::u16string>{u"launcher._end_call(7,\"3/true/15/a\\\"b/x,y,\",undefined)"});
}

TEST_F(Dispatching, MissingOrMistypedArgumentsTakeEmptyValues) {
  // Only two arguments are given: the first is empty and the second is a text where a bool is
  // wanted, so all five parameters take empty values, giving 0/false/0//.
  ASSERT_TRUE(Call("probe.describe", 1, {std::monostate{}, std::u16string(u"t")}));
  EXPECT_EQ(browser_->Scripts().back(), u"launcher._end_call(1,\"0/false/0//\",undefined)");
}

TEST_F(Dispatching, UnknownNamesAreNotThisComponents) {
  EXPECT_FALSE(Call("probe.nothing", 1, {}));
  EXPECT_FALSE(Call("Probe.describe", 1, {}));  // names are case-sensitive
  EXPECT_TRUE(browser_->Scripts().empty());
}

TEST_F(Dispatching, FailuresBecomeErrorTexts) {
  ASSERT_TRUE(Call("probe.fail", 4, {std::u16string(u"it's")}));
  // The exception's message becomes the third argument, with its apostrophe escaped.
  EXPECT_EQ(browser_->Scripts().back(), u"launcher._end_call(4,undefined,\"it\\'s\")");
  // A failing noresult call defines $err and prints it; a succeeding one sends nothing.
  ASSERT_TRUE(Call("probe.fail_noresult", -1, {std::u16string(u"bad")}));
  EXPECT_EQ(browser_->Scripts().back(), u"var $err = \"bad\"; console.error($err);");
  const auto before = browser_->Scripts().size();
  ASSERT_TRUE(Call("probe.count", -1, {}));
  EXPECT_EQ(probe_->count, 1);
  EXPECT_EQ(browser_->Scripts().size(), before);
}

TEST_F(Dispatching, TextsWithUnpairedSurrogatesFailTheCall) {
  struct Case {
    const char* name;
    Args args;
    std::u16string script;
  };
  // A lone surrogate in any parameter text, even inside a list, ends the call with this fixed
  // error instead of the handler's own result.
  const std::u16string kRefused = u"\"text with an unpaired surrogate\"";
  const Case cases[] = {
      {"probe.fail", {std::u16string(u"a\xD800")}, u"launcher._end_call(1,undefined," + kRefused + u")"},
      {"probe.fail", {std::u16string(u"\xDC00\xD800")}, u"launcher._end_call(1,undefined," + kRefused + u")"},
      {"probe.describe",
       {0.0, false, 0.0, std::u16string(), std::vector<std::u16string>{u"ok", u"\xDBFF"}},
       u"launcher._end_call(1,undefined," + kRefused + u")"},
      {"probe.fail_noresult", {std::u16string(u"\xD800")}, u"var $err = " + kRefused + u"; console.error($err);"},
      // A whole pair is one character.
      {"probe.free", {std::u16string(u"\xD83D\xDE00")}, u"launcher._end_call(1,2,undefined)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Call(c.name, 1, c.args)) << c.name;
    EXPECT_EQ(browser_->Scripts().back(), c.script) << c.name;
  }
}

TEST_F(Dispatching, SettlementsAndFailuresGoToTheCallingDocument) {
  CallContext call{"probe.fail", {std::u16string(u"x")},
                   std::make_shared<CompletionCallback>(1, browser_, "d1")};
  ASSERT_TRUE(probe_->Dispatch(call));
  CallContext noresult{"probe.fail_noresult", {std::u16string(u"x")},
                       std::make_shared<CompletionCallback>(-1, browser_, "d2")};
  ASSERT_TRUE(probe_->Dispatch(noresult));
  CallContext later{"probe.later", {}, std::make_shared<CompletionCallback>(2, browser_, "d3")};
  ASSERT_TRUE(probe_->Dispatch(later));
  probe_->taken->Succeed(u"1");
  // Each settlement goes to the document key its callback was made with, and so does the
  // completion taken over and settled after dispatch.
  EXPECT_EQ(browser_->Documents(), (std::vector<DocumentKey>{"d1", "d2", "d3"}));
}

TEST_F(Dispatching, FreeFunctionsAsHandlers) {
  ASSERT_TRUE(Call("probe.free", 2, {std::u16string(u"four")}));
  EXPECT_EQ(browser_->Scripts().back(), u"launcher._end_call(2,4,undefined)");
}

TEST_F(Dispatching, AsyncCallsSettleInOrderFromTheBackgroundThread) {
  for (int id = 0; id < 50; ++id) {
    // The id doubles as the int argument; the check below looks only at the call ids.
    ASSERT_TRUE(Call("probe.describe_async", id, {double(id), false, 0.0, std::u16string(), {}}));
  }
  Drain();
  const auto scripts = browser_->Scripts();
  ASSERT_EQ(scripts.size(), 50u);
  for (int id = 0; id < 50; ++id) {
    EXPECT_TRUE(scripts[id].starts_with(u"launcher._end_call(" + Widen(std::to_string(id)) + u","));
  }
}

TEST_F(Dispatching, AsyncCallsAfterQuittingNeverSettle) {
  // With g_quitting set, the async call is still accepted, but its result is never sent.
  g_quitting = true;
  ASSERT_TRUE(Call("probe.describe_async", 1, {}));
  Drain();
  EXPECT_TRUE(browser_->Scripts().empty());
}

TEST_F(Dispatching, TakenCompletionSettlesOnceLater) {
  ASSERT_TRUE(Call("probe.later", 9, {}));
  EXPECT_TRUE(browser_->Scripts().empty());  // the dispatcher's own callback was emptied
  ASSERT_TRUE(probe_->taken);
  EXPECT_EQ(probe_->taken->call_id(), 9);
  // A generic-category code of 404 becomes the text 'n/a:generic:404', in the same form net codes
  // take with their category name.
  probe_->taken->FailWithCode(std::error_code(404, std::generic_category()));
  EXPECT_EQ(browser_->Scripts(),
            std::vector<std::u16string>{u"launcher._end_call(9,undefined,'n/a:generic:404')"});
}

TEST(CompletionCallback, EmptiedCallbacksSettleNothing) {
  auto browser = std::make_shared<FakeBrowser>();
  CompletionCallback first(3, browser);
  // TakeOver moves the call id to the new callback and leaves first with -1, so first's Succeed
  // sends nothing.
  auto second = first.TakeOver();
  first.Succeed(u"1");
  EXPECT_EQ(first.call_id(), -1);
  EXPECT_TRUE(browser->Scripts().empty());
  second->FailWithCode(std::error_code());  // a code of 0 is no error
  EXPECT_EQ(browser->Scripts(),
            std::vector<std::u16string>{u"launcher._end_call(3,undefined,undefined)"});
}

}  // namespace
}  // namespace bridge
