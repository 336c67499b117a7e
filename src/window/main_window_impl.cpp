#include "window/main_window_impl.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace window {

MainWindowImpl::MainWindowImpl() : widget_(std::make_unique<QWidget>()) {
  widget_->setWindowTitle(QString::fromUtf8(kWindowTitle));
  widget_->setFixedSize(kWindowWidth, kWindowHeight);
  auto* layout = new QVBoxLayout(widget_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    widget_->move(area.x() + (area.width() - kWindowWidth) / 2,
                  area.y() + (area.height() - kWindowHeight) / 2);
  }
}

MainWindowImpl::~MainWindowImpl() = default;

void MainWindowImpl::SetBrowserView(QWidget* view) { widget_->layout()->addWidget(view); }

void MainWindowImpl::SetTitle(const QString& title) { widget_->setWindowTitle(title); }

void MainWindowImpl::Show() { widget_->show(); }

QWidget* MainWindowImpl::Widget() { return widget_.get(); }

}  // namespace window
