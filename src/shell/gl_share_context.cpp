#include "shell/gl_share_context.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSurfaceFormat>

// Exported by Qt GUI, and how its own modules install the shared context; not in its headers.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace shell {
namespace {

// Whether `context` draws with a rasteriser on the CPU (Mesa's llvmpipe and softpipe, a virtual
// machine's fallback). Such a driver runs every OpenGL call through generated code on threads of
// its own, which costs more CPU per frame and tens of megabytes more than Qt Quick's own software
// renderer drawing the same scene.
bool RasterisesOnCpu(QOpenGLContext* context) {
  QOffscreenSurface surface;
  surface.setFormat(context->format());
  surface.setScreen(context->screen());
  surface.create();
  if (!surface.isValid() || !context->makeCurrent(&surface)) return false;
  const auto* text = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
  const QByteArray renderer = QByteArray(text != nullptr ? text : "").toLower();
  context->doneCurrent();
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"}) {
    if (renderer.contains(name)) return true;
  }
  return false;
}

}  // namespace

GlShareContext::GlShareContext() : context_(new QOpenGLContext) {
  // A context is already there: the application and the engine's start-up routine leave it be.
  qt_gl_set_global_share_context(context_);
}

void GlShareContext::Create() {
  if (context_->isValid()) return;
  context_->setFormat(QSurfaceFormat::defaultFormat());
  context_->setScreen(QGuiApplication::primaryScreen());
  // No usable OpenGL (a missing or broken driver): the web view's Qt Quick scene would crash
  // trying to draw with it, so it draws in software, as the engine then does too. Where OpenGL
  // itself draws on the CPU, Qt Quick's software renderer does the same work for less.
  if (context_->create() && !RasterisesOnCpu(context_)) return;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace shell
