// The fixed set of window changes that a flash run may ask for. The window carries each one out
// on the GUI thread and returns only when it is done; tests pass recorders instead.
#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <optional>

// One line of the tool's output as the window shows it, with the bar value that it reports.
struct OutputLine {
  QString text;
  std::optional<double> percent;
};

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
  // Appends several lines in one go and then sets the bar to each of their values in turn, as
  // append_output and set_progress would line by line, but with one scroll and one redraw of
  // the bar at the end. A tool that writes fast then costs one wait per read instead of one or
  // two per line. Optional: without it a run asks line by line.
  std::function<void(const QList<OutputLine>& lines)> append_lines;
};
