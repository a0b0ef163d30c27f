// What the output area costs for the output that strains its layout most, for bench/run: one
// line of a mebibyte without a space, or a flood of short lines, handed to the area as a run
// hands them (a few hundred lines a time) and drawn. The program's area, which wraps at word
// boundaries and cuts long lines into paragraphs, is timed beside the reference: the same
// window with the area as it was before, wrapped anywhere, every line given whole.
//   bench_output_area long-line|flood program|reference SIZE
// SIZE is the line's length in characters, or the number of lines. Prints
// "ms <milliseconds> chars <characters shown>", the best of a few fills, and fails if the area
// lost any of the text.
#include "window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// As many lines as the run hands the window in one request.
constexpr qsizetype lines_per_request = 200;
// How often the area is filled, emptied in between.
constexpr int fills = 5;

// esptool 5's progress lines, with spaces, which give the word wrapping something to do.
QList<OutputLine> flood(qsizetype count) {
  QList<OutputLine> lines;
  for (qsizetype i = 0; i < count; ++i) {
    const qsizetype done = i * 1048576 / count;
    const int bar = static_cast<int>(30 * i / count);
    lines.append({QStringLiteral("Writing at 0x%1 [%2>%3] %4% %5/1048576 bytes... \n")
                      .arg(done, 8, 16, QLatin1Char('0'))
                      .arg(QString(bar, QLatin1Char('=')), QString(29 - bar, QLatin1Char(' ')))
                      .arg(100.0 * static_cast<double>(i) / static_cast<double>(count), 5, 'f', 1)
                      .arg(done),
                  std::nullopt});
  }
  return lines;
}

// The area's own way before it wrapped at word boundaries: every line as it came, wrapped
// anywhere, which costs time in proportion to the text.
void append_as_before(QPlainTextEdit* area, const QList<OutputLine>& lines) {
  QString text;
  for (const OutputLine& line : lines)
    text += line.text;
  area->moveCursor(QTextCursor::End);
  area->insertPlainText(text);
  area->ensureCursorVisible();
}

} // namespace

int main(int argc, char** argv) {
  const bool long_line = argc == 4 && std::strcmp(argv[1], "long-line") == 0;
  const bool reference = argc == 4 && std::strcmp(argv[2], "reference") == 0;
  const qsizetype size = argc == 4 ? std::atoll(argv[3]) : 0;
  if (size <= 0 || (!long_line && std::strcmp(argv[1], "flood") != 0) ||
      (!reference && std::strcmp(argv[2], "program") != 0)) {
    std::fprintf(stderr, "usage: %s long-line|flood program|reference SIZE\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  const auto window =
      build_window(default_network_settings(), {}, [] { return QList<SerialPort>{}; });
  const WindowOperations operations = window_operations(*window);
  QPlainTextEdit* area = window->output_text;
  window->root.show();
  operations.show_progress_and_output();
  if (reference)
    area->setWordWrapMode(QTextOption::WrapAnywhere);
  // The window drawn and the area's font loaded, as when a run has begun.
  QTimer::singleShot(300, &app, &QApplication::quit);
  QApplication::exec();

  const QList<OutputLine> lines =
      long_line ? QList<OutputLine>{{QString(size, QLatin1Char('x')) + '\n', std::nullopt}}
                : flood(size);
  // The best of a few fills of the emptied area: what the machine's scheduling adds to one
  // fill is left out.
  double best_ms = 0;
  for (int fill = 0; fill < fills; ++fill) {
    operations.clear_output();
    QElapsedTimer clock;
    clock.start();
    for (qsizetype at = 0; at < lines.size(); at += lines_per_request) {
      const QList<OutputLine> request = lines.mid(at, lines_per_request);
      if (reference)
        append_as_before(area, request);
      else
        operations.append_lines(request);
    }
    // Drawn now: the paragraphs in view are laid out for it.
    area->viewport()->repaint();
    const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    best_ms = fill == 0 ? ms : std::min(best_ms, ms);
  }

  QString given;
  for (const OutputLine& line : lines)
    given += line.text;
  const QString shown = area->toPlainText();
  if (QString(shown).remove('\n') != given.remove('\n')) {
    std::fprintf(stderr, "the output area lost text: %lld characters shown, %lld given\n",
                 static_cast<long long>(shown.size()), static_cast<long long>(given.size()));
    return 1;
  }
  std::printf("ms %.3f chars %lld\n", best_ms, static_cast<long long>(shown.size()));
  return 0;
}
