// The output area; see output_area.h.
#include "output_area.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextDocument>
#include <cmath>

namespace {

// Appends `line` to `text` whole when it is short enough, else cut into paragraphs of at most
// OutputArea::longest_paragraph characters, each after a space where one lies near the end of a
// piece, and never between the two halves of a surrogate pair.
void append_cut_into_paragraphs(QString& text, const QString& line) {
  constexpr qsizetype longest = OutputArea::longest_paragraph;
  qsizetype from = 0;
  while (line.size() - from > longest + 1) { // its own line end may follow the limit
    qsizetype cut = from + longest;
    const qsizetype space = line.lastIndexOf(QLatin1Char(' '), cut - 1);
    if (space >= cut - longest / 4)
      cut = space + 1;
    else if (line.at(cut - 1).isHighSurrogate())
      --cut;
    text += QStringView(line).mid(from, cut - from);
    text += QLatin1Char('\n');
    from = cut;
  }
  text += QStringView(line).mid(from);
}

} // namespace

OutputArea::OutputArea(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  // Whole words, so that the tool's reason and the advice read plainly; a word longer than the
  // area is broken where it must be.
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Nobody can edit the output, so an undo history would only double what each line costs.
  setUndoRedoEnabled(false);
  // Read and copied with the keyboard too, and left again with Tab.
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setTabChangesFocus(true);
  setAccessibleName(QStringLiteral("Flashing tool output"));
}

void OutputArea::append_lines(const QList<OutputLine>& lines) {
  // One insertion for the lot: the area's cost is per insertion far more than per line.
  QString text;
  for (const OutputLine& line : lines)
    append_cut_into_paragraphs(text, line.text);
  moveCursor(QTextCursor::End);
  insertPlainText(text);
  ensureCursorVisible();
}

void OutputArea::showEvent(QShowEvent* event) {
  // Matching and loading the fixed-width font is the dearest thing the area asks for, and the
  // window starts with the area hidden: so it is done when a run first shows the area, not
  // before the window's first paint.
  if (!fitted_) {
    fitted_ = true;
    fit_to_font();
  }
  QPlainTextEdit::showEvent(event);
}

// The fixed-width font, and room for 48 columns by 10 lines of it.
void OutputArea::fit_to_font() {
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  const QFontMetrics metrics(font());
  const int margins =
      2 * (frameWidth() + static_cast<int>(std::ceil(document()->documentMargin())));
  setFixedSize(metrics.horizontalAdvance(QString(48, QLatin1Char('0'))) + margins +
                   verticalScrollBar()->sizeHint().width(),
               metrics.lineSpacing() * 10 + margins);
}
