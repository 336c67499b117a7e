#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace boost::system {
class error_code;
}

namespace bridge {

// Names one document of the main frame: the key its transport sends with every call. Empty: the
// document that called last, whichever it is when the script is handed over.
using DocumentKey = std::string;
// For events that carry nothing of any page's (a quick-run request): whichever trusted document
// is in the main frame.
inline const DocumentKey kAnyDocument = "*";

// The main browser as the bridge sees it: somewhere to run script text in the page's main frame.
class Browser {
 public:
  virtual ~Browser() = default;
  // Runs `script` in the main frame, after everything handed over before it, if `document` is
  // still the one there and trusted; otherwise drops it. Any thread; does nothing once the
  // program is quitting.
  virtual void ExecuteScript(std::u16string script, const DocumentKey& document) = 0;
  // A page event: for the document that called last.
  void ExecuteScript(std::u16string script) { ExecuteScript(std::move(script), DocumentKey()); }
};

// Settles one page call. Any thread may settle it, once; a callback that has been taken over is
// empty and settles nothing.
class CompletionCallback {
 public:
  // Settles call `call_id` of `document`.
  CompletionCallback(int call_id, std::shared_ptr<Browser> target, DocumentKey document = {});

  // launcher._end_call(id,result,undefined)
  void Succeed(std::u16string_view result);
  // launcher._end_call(id,undefined,error)
  void Fail(std::u16string_view error_text);
  // Fail with the error-code text; a code of value 0 settles as success with undefined.
  void FailWithCode(const std::error_code& code);
  void FailWithCode(const boost::system::error_code& code);

  // Moves the call into a new callback and leaves this one empty.
  [[nodiscard]] std::shared_ptr<CompletionCallback> TakeOver();

  [[nodiscard]] int call_id() const { return call_id_; }
  [[nodiscard]] const DocumentKey& document() const { return document_; }

 private:
  void Settle(std::u16string_view result, std::u16string_view error);

  int call_id_;
  std::shared_ptr<Browser> target_browser_;
  DocumentKey document_;  // the calling document; its successors never see the settlement
  std::u16string script_;
};

}  // namespace bridge
