#pragma once

class QOpenGLContext;

namespace shell {

// The engine's OpenGL contexts share with one application-wide context. Creating it loads the
// OpenGL driver, tens of milliseconds that the application object would otherwise spend on
// construction, before any window can appear. Made before the application object, this holder
// stands in for that context so that nobody creates it then; Create() makes it real later,
// before the engine starts.
class GlShareContext {
 public:
  GlShareContext();
  // The context stays: the engine may draw with it until the process ends.
  ~GlShareContext() = default;

  GlShareContext(const GlShareContext&) = delete;
  GlShareContext& operator=(const GlShareContext&) = delete;

  // Needs the application object, and comes before the engine's first view. Without OpenGL, or
  // with an OpenGL that draws on the CPU itself, the engine and the web view draw in software.
  void Create();

 private:
  QOpenGLContext* context_ = nullptr;  // lives as long as the process
};

}  // namespace shell
