/*
 * Settles one page call by building a launcher._end_call script and handing it to the browser for
 * the calling document; TakeOver moves that duty elsewhere.
 */
#include "bridge/completion.h"

#include "bridge/script_value.h"

namespace bridge {

CompletionCallback::CompletionCallback(int call_id, std::shared_ptr<Browser> target,
                                       DocumentKey document)
    : call_id_(call_id), target_browser_(std::move(target)), document_(std::move(document)) {}

void CompletionCallback::Settle(std::u16string_view result, std::u16string_view error) {
  // A taken-over callback has no target, so settling it does nothing.
  if (!target_browser_) return;
  script_ = ScriptCall(u"launcher._end_call",
                       {ScriptValue(static_cast<std::int32_t>(call_id_)), std::u16string(result),
                        std::u16string(error)});
  target_browser_->ExecuteScript(script_, document_);
}

void CompletionCallback::Succeed(std::u16string_view result) { Settle(result, u"undefined"); }

void CompletionCallback::Fail(std::u16string_view error_text) { Settle(u"undefined", error_text); }

void CompletionCallback::FailWithCode(const std::error_code& code) {
  Settle(u"undefined", ErrorCodeText(code));
}

void CompletionCallback::FailWithCode(const boost::system::error_code& code) {
  Settle(u"undefined", ErrorCodeText(code));
}

std::shared_ptr<CompletionCallback> CompletionCallback::TakeOver() {
  auto taken =
      std::make_shared<CompletionCallback>(call_id_, std::move(target_browser_), document_);
  taken->script_ = std::move(script_);
  // The emptied callback keeps its document key but reports call id -1.
  call_id_ = -1;
  target_browser_.reset();
  return taken;
}

}  // namespace bridge
