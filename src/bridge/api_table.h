#pragma once

// Function tables: each component declares its script functions once, in one ordered table, and
// three walks read it: the prelude writer, the argument check of the page-side transport, and the
// dispatch of incoming calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/bg_thread.h"
#include "bridge/browser_api.h"
#include "bridge/completion.h"
#include "bridge/script_value.h"
#include "common/ui_thread.h"
#include "core/quitting.h"

namespace bridge {

// How a function's outcome reaches the page.
enum class Kind {
  noresult,  // resolved at once; runs on the UI thread; failures go to the console
  sync,      // runs on the UI thread; settles with the result
  async,     // runs on the background thread; settles with the result
};

// One argument as the page-side transport sends it, already converted by the parameter's type.
using Arg = std::variant<std::monostate, bool, double, std::u16string, std::vector<std::u16string>>;
using Args = std::vector<Arg>;

// One incoming call.
struct CallContext {
  std::string name;
  Args args;  // the function's arguments only (behind name and call id)
  std::shared_ptr<CompletionCallback> completion;
};

// A handler with its arguments bound: runs it and writes the result as a script value; throws
// what the handler throws.
using BoundCall = std::function<std::u16string()>;

template <typename Impl>
struct Entry {
  std::string_view name;   // dotted path below launcher
  std::string_view proto;  // the parameter names as the page sees them
  std::string_view help;
  Kind kind;
  std::string_view types;  // one letter per handler parameter: i, b, d, t (text), l (list)
  BoundCall (*bind)(Impl& self, const Args& args);
};

namespace detail {

template <typename T>
struct Param;

template <>
struct Param<std::int32_t> {
  static constexpr char kLetter = 'i';
  static std::int32_t From(const Arg& a) {
    if (const double* d = std::get_if<double>(&a)) {
      // The page side already applied ToInt32; this only narrows the carrier type.
      return static_cast<std::int32_t>(static_cast<std::int64_t>(*d));
    }
    if (const bool* b = std::get_if<bool>(&a)) return *b ? 1 : 0;
    return 0;
  }
};

template <>
struct Param<bool> {
  static constexpr char kLetter = 'b';
  static bool From(const Arg& a) {
    if (const bool* b = std::get_if<bool>(&a)) return *b;
    if (const double* d = std::get_if<double>(&a)) return *d != 0;
    return false;
  }
};

template <>
struct Param<double> {
  static constexpr char kLetter = 'd';
  static double From(const Arg& a) {
    if (const double* d = std::get_if<double>(&a)) return *d;
    if (const bool* b = std::get_if<bool>(&a)) return *b ? 1 : 0;
    return 0;
  }
};

// A page text with half a surrogate pair has no UTF-8 form; turning it into a stand-in
// character would change what it names (a "?" matches any character in a file search).
void RequireWellFormed(std::u16string_view text);

template <>
struct Param<std::u16string> {
  static constexpr char kLetter = 't';
  static std::u16string From(const Arg& a) {
    if (const auto* s = std::get_if<std::u16string>(&a)) {
      RequireWellFormed(*s);
      return *s;
    }
    return {};
  }
};

template <>
struct Param<std::vector<std::u16string>> {
  static constexpr char kLetter = 'l';
  static std::vector<std::u16string> From(const Arg& a) {
    if (const auto* l = std::get_if<std::vector<std::u16string>>(&a)) {
      for (const std::u16string& s : *l) RequireWellFormed(s);
      return *l;
    }
    return {};
  }
};

template <typename... Ps>
struct Letters {
  static constexpr char kText[] = {Param<std::decay_t<Ps>>::kLetter..., '\0'};
};

template <typename R, typename F, typename Tuple>
std::u16string CallAndWrite(F&& f, Tuple& values) {
  if constexpr (std::is_void_v<R>) {
    std::apply(std::forward<F>(f), values);
    return ScriptValue();
  } else {
    return ScriptValue(std::apply(std::forward<F>(f), values));
  }
}

template <typename... Ps, std::size_t... I>
std::tuple<std::decay_t<Ps>...> Convert(const Args& args, std::index_sequence<I...>) {
  static const Arg kMissing;
  return {Param<std::decay_t<Ps>>::From(I < args.size() ? args[I] : kMissing)...};
}

template <auto Handler>
struct Binder;

template <typename C, typename R, typename... Ps, R (C::*Handler)(Ps...)>
struct Binder<Handler> {
  static constexpr std::string_view kTypes = Letters<Ps...>::kText;
  template <typename Impl>
  static BoundCall Bind(Impl& self, const Args& args) {
    auto values = Convert<Ps...>(args, std::index_sequence_for<Ps...>{});
    C& object = self;
    return [&object, values]() mutable {
      return CallAndWrite<R>([&object](auto&... v) { return (object.*Handler)(v...); }, values);
    };
  }
};

template <typename R, typename... Ps, R (*Handler)(Ps...)>
struct Binder<Handler> {
  static constexpr std::string_view kTypes = Letters<Ps...>::kText;
  template <typename Impl>
  static BoundCall Bind(Impl&, const Args& args) {
    auto values = Convert<Ps...>(args, std::index_sequence_for<Ps...>{});
    return [values]() mutable {
      return CallAndWrite<R>([](auto&... v) { return Handler(v...); }, values);
    };
  }
};

}  // namespace detail

// Table rows of one component:
//   using T = Rows<WindowAPI_Impl>;
//   T::Row<&WindowAPI_Impl::MoveTo>("wnd.moveTo", "x, y", "help", Kind::noresult)
template <typename Impl>
struct Rows {
  template <auto Handler>
  static constexpr Entry<Impl> Row(std::string_view name, std::string_view proto,
                                   std::string_view help, Kind kind) {
    return Entry<Impl>{name, proto, help, kind, detail::Binder<Handler>::kTypes,
                       &detail::Binder<Handler>::template Bind<Impl>};
  }
};

// Binds a component implementation to its base and runs its table. `Impl` supplies
//   static std::span<const Entry<Impl>> Table();
//   static constexpr std::string_view kFragment;  // fixed script written before its entries
template <typename Impl, typename Base>
class api_base : public Base {
 public:
  bool Dispatch(CallContext& call) override {
    common::AssertUiThread();
    current_call_ = &call;
    bool found = false;
    for (const Entry<Impl>& entry : Impl::Table()) {
      if (entry.name == call.name) {
        Run(entry, call);
        found = true;
        break;
      }
    }
    current_call_ = nullptr;
    return found;
  }

  void Init(Browser* browser, BgThread* bg_thread) override {
    browser_ = browser;
    bg_thread_ = bg_thread;
  }

 protected:
  // Takes the running call's completion over; the handler then settles it itself. Only while a
  // handler of this component runs on the UI thread.
  std::shared_ptr<CompletionCallback> TakeCompletion() {
    return current_call_ ? current_call_->completion->TakeOver() : nullptr;
  }

  // Runs a page event such as launcher.wnd.on_move_stop(x,y).
  void ExecuteScript(std::u16string script) const {
    if (browser_ != nullptr) browser_->ExecuteScript(std::move(script));
  }

  CallContext* current_call_ = nullptr;  // UI thread, only while Dispatch runs
  Browser* browser_ = nullptr;           // set by Init; read from any thread until shutdown
  BgThread* bg_thread_ = nullptr;

 private:
  void Run(const Entry<Impl>& entry, CallContext& call) {
    BoundCall bound;
    try {
      bound = entry.bind(static_cast<Impl&>(*this), call.args);
    } catch (...) {
      // Arguments that do not convert fail the call like its handler would.
      bound = [failure = std::current_exception()]() -> std::u16string {
        std::rethrow_exception(failure);
      };
    }
    switch (entry.kind) {
      case Kind::noresult:
        try {
          bound();
        } catch (...) {
          if (browser_ != nullptr) {
            browser_->ExecuteScript(u"var $err = " + ErrorText(std::current_exception()) +
                                        u"; console.error($err);",
                                    call.completion ? call.completion->document() : DocumentKey());
          }
        }
        return;
      case Kind::sync:
        Settle(bound, *call.completion);
        return;
      case Kind::async:
        if (g_quitting || bg_thread_ == nullptr) return;
        bg_thread_->Post([self = this->shared_from_this(), completion = call.completion,
                          bound = std::move(bound)] { Settle(bound, *completion); });
        return;
    }
  }

  static void Settle(const BoundCall& bound, CompletionCallback& completion) {
    std::u16string result;
    try {
      result = bound();
    } catch (...) {
      completion.Fail(ErrorText(std::current_exception()));
      return;
    }
    completion.Succeed(result);
  }
};

}  // namespace bridge
