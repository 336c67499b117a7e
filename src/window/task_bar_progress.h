#pragma once

#include <optional>

#include <QString>

namespace window {

// Progress on the launcher's task-bar or dock entry, published with the LauncherEntry signal
// ("com.canonical.Unity.LauncherEntry", "Update") that KDE Plasma's task manager, Dash to Dock,
// Plank and others read for the desktop file the signal names. Without a session bus nothing is
// sent. UI thread only.
class TaskBarProgress {
 public:
  // `desktop_file`: the entry's file name, such as "games.kelm.launcher.desktop".
  explicit TaskBarProgress(const QString& desktop_file);
  // Hides a bar still shown: docks keep the last state they were told.
  ~TaskBarProgress();
  TaskBarProgress(const TaskBarProgress&) = delete;
  TaskBarProgress& operator=(const TaskBarProgress&) = delete;

  // 0 to 1 shows the bar filled that far; anything else (negative, above 1, NaN) hides it.
  void Set(double progress);

 private:
  void Publish(std::optional<double> progress);

  QString app_uri_;
  std::optional<double> shown_;  // what docks were told last; nullopt: hidden
  bool published_ = false;       // whether anything was told yet
};

}  // namespace window
