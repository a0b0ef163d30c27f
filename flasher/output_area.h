// The output area: where a run's lines are shown, read-only, in the fixed-width font, with the
// end kept in view.
#pragma once

#include "window_operations.h"

#include <QList>
#include <QPlainTextEdit>

class OutputArea final : public QPlainTextEdit {
public:
  explicit OutputArea(QWidget* parent = nullptr);

  // Appends the lines' text at the end, in one insertion, and scrolls to it. A line longer than
  // longest_paragraph characters is shown in several paragraphs, none of it left out; text
  // without a line end is continued by the next, within the same bound.
  void append_lines(const QList<OutputLine>& lines);

  // The longest paragraph the area is given. Wrapping at word boundaries costs time that grows
  // with the square of a paragraph's length when it has no space, and the area lays out only
  // the paragraphs in view, so a long line in bounded pieces stays cheap.
  static constexpr qsizetype longest_paragraph = 4096;

protected:
  void showEvent(QShowEvent* event) override;

private:
  void fit_to_font();
  // Where the scroll bar stands when the area's last line of text is the bottom one in view.
  int end_position() const;

  bool fitted_ = false;
  // Whether the view shows the area's end, as the user left it.
  bool at_end_ = true;
};
