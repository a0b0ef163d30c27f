// The output area; see output_area.h.
#include "output_area.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

namespace {

// Appends `line` to `text`, cutting it into paragraphs so that none is longer than
// OutputArea::longest_paragraph characters: each cut after a space where one lies in the last
// quarter of a paragraph, and never between the two halves of a surrogate pair. `open` is how
// many characters the paragraph that `text` ends in already has, and is kept up to date: the
// run hands on a line without end in pieces, which go on the area's last paragraph.
void append_cut_into_paragraphs(QString& text, QStringView line, qsizetype& open) {
  constexpr qsizetype longest = OutputArea::longest_paragraph;
  while (!line.isEmpty()) {
    const qsizetype room = std::max<qsizetype>(0, longest - open);
    // Searched only as far as the paragraph may go, its own line end included: each search of
    // the rest of a long line would make it cost the square of its length.
    const qsizetype line_end =
        line.first(std::min(line.size(), room + 1)).indexOf(QLatin1Char('\n'));
    if (line_end >= 0 || line.size() <= room) {
      const qsizetype taken = line_end >= 0 ? line_end + 1 : line.size();
      text += line.first(taken);
      open = line_end >= 0 ? 0 : open + taken;
      line = line.sliced(taken);
      continue;
    }
    qsizetype cut = room;
    // Only the last quarter is searched for a space, for the same reason.
    const qsizetype from = std::max<qsizetype>(0, cut - longest / 4);
    if (const qsizetype space = line.sliced(from, cut - from).lastIndexOf(QLatin1Char(' '));
        space >= 0)
      cut = from + space + 1;
    else if (cut > 0 && line.at(cut - 1).isHighSurrogate())
      --cut;
    text += line.first(cut);
    text += QLatin1Char('\n');
    open = 0;
    line = line.sliced(cut);
  }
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
  // A wrapped paragraph is laid out after it is appended, which lengthens the scroll range once
  // the area has scrolled: the end stays in view unless the user scrolled away from it.
  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this,
          [this](int value) { at_end_ = value >= end_position(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    if (at_end_)
      verticalScrollBar()->setValue(end_position());
  });
}

void OutputArea::append_lines(const QList<OutputLine>& lines) {
  // One insertion for the lot: the area's cost is per insertion far more than per line.
  QString text;
  qsizetype open = document()->lastBlock().length() - 1; // without its paragraph separator
  for (const OutputLine& line : lines)
    append_cut_into_paragraphs(text, line.text, open);
  moveCursor(QTextCursor::End);
  insertPlainText(text);
  at_end_ = true;
  verticalScrollBar()->setValue(end_position());
}

int OutputArea::end_position() const {
  // The area scrolls by lines. The empty paragraph after the last line end is not worth one of
  // the ten lines in view: the last line of text is the bottom one.
  const QScrollBar* bar = verticalScrollBar();
  const bool ends_empty = document()->blockCount() > 1 && document()->lastBlock().length() <= 1;
  return std::max(bar->minimum(), bar->maximum() - (ends_empty ? 1 : 0));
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
