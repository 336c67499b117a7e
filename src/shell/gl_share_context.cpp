#include "shell/gl_share_context.h"

#include <QGuiApplication>
#include <QOpenGLContext>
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
  context_->create();
}

}  // namespace shell
