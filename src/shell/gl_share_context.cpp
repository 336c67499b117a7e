#include "shell/gl_share_context.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSurfaceFormat>

// Exported by Qt GUI, and how its own modules install the shared context; not in its headers.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace shell {

GlShareContext::GlShareContext() : context_(new QOpenGLContext) {
  // A context is already there: the application and the engine's start-up routine leave it be.
  qt_gl_set_global_share_context(context_);
}

void GlShareContext::Create() {
  if (context_->isValid()) return;
  context_->setFormat(QSurfaceFormat::defaultFormat());
  context_->setScreen(QGuiApplication::primaryScreen());
  if (context_->create()) return;
  // No usable OpenGL (a missing or broken driver): the web view's Qt Quick scene would crash
  // trying to draw with it, so it draws in software, as the engine then does too.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace shell
