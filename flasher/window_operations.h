// The fixed set of window changes that a flash run may ask for. The window carries each one out
// on the GUI thread and returns only when it is done; tests pass recorders instead.
#pragma once

#include <QString>
#include <functional>

struct WindowOperations {
  std::function<void(bool enabled)> set_button_enabled;
  std::function<void()> hide_output;
  std::function<void()> clear_output;
  // Shows the progress bar, then the output area, so that the bar always lies above it.
  std::function<void()> show_progress_and_output;
  // A percentage from 0 upward; anything above 100 shows as a full bar.
  std::function<void(double percent)> set_progress;
  // Appends at the end of the output area and scrolls to it.
  std::function<void(const QString& text)> append_output;
  std::function<void()> reset_ui;
  // A modal error box; returns once the user has dismissed it.
  std::function<void(const QString& title, const QString& message)> show_error;
};
