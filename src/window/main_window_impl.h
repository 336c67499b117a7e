#pragma once

#include <memory>

#include "window/main_window.h"

namespace window {

class MainWindowImpl final : public MainWindow {
 public:
  MainWindowImpl();
  ~MainWindowImpl() override;

  void SetBrowserView(QWidget* view) override;
  void SetTitle(const QString& title) override;
  void Show() override;
  QWidget* Widget() override;

 private:
  std::unique_ptr<QWidget> widget_;  // UI thread
};

}  // namespace window
