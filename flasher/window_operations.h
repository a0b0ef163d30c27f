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
  // Appends lines at the end of the output area and scrolls to it, then sets the bar to each of
  // their values in turn, with one redraw of the bar at the end. A run hands over all the lines
  // of one read at a time, so a tool that writes fast costs one wait per read, not per line.
  std::function<void(const QList<OutputLine>& lines)> append_lines;
  std::function<void()> reset_ui;
  // Has a screen reader present `text`, the lines that end the run, without moving the focus.
  // Asked for just before reset_ui, which presents it as its own last step, so that nothing the
  // window does at the end of the run (the focus given back to the button) cuts it off.
  std::function<void(const QString& text)> announce;
  // A modal error box; returns once the user has dismissed it.
  std::function<void(const QString& title, const QString& message)> show_error;
};
