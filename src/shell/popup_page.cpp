/*
 * Refuses every navigation of a popup page until Release() has been called.
 */
#include "shell/popup_page.h"

namespace shell {

bool PopupPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  return released_ && QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
}

}  // namespace shell
