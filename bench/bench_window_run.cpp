// One whole flash run in the real window, for bench/run: the button is clicked and the run
// followed until the window is idle again, while a timer on the GUI thread measures how late
// it fires (and, for a second before the click, how late it fires in the idle window), and the
// peak resident memory is taken from the click on. Then checks that the output area holds
// exactly the tool's output and the program's closing line, and that the bar took every
// value the tool reported, and writes the figures to RESULT_FILE.
//   bench_window_run CATALOGUE_URL CA_FILE TEMP_DIR PLAYED_OUTPUT RESULT_FILE [BOARD]
// With BOARD, a board that the catalogue spells only otherwise: the run ends before the tool,
// its boxes answered as they open, and the bench checks instead that its last line is the
// advice that names the catalogue's spellings, no longer than advice_bound.
// The stand-in esptool.py must be first on PATH, playing PLAYED_OUTPUT; none of it contains
// "Done". A line longer than the area's longest paragraph is shown in paragraphs, so where the
// output has one, the area's text is compared with its line ends left out, and no paragraph may
// be longer.
#include "advice.h"
#include "output_area.h"
#include "step_lines.h"
#include "window.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <curl/curl.h>
#include <malloc.h>

namespace {

// Far above any run the bench makes; a run that takes this long has hung.
constexpr int run_limit_ms = 120000;
constexpr int tick_ms = 1;
// Before the click the same timer runs this long in the idle window: what the machine's own
// scheduling costs the event loop, the floor for the stall during the run.
constexpr int idle_ms = 1000;
// Far above the longest advice the program writes, far below what naming every spelling of a
// catalogue that holds thousands would take.
constexpr qsizetype advice_bound = 1000;

size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when there is none.
qint64 status_kib(const QByteArray& field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(field + ':'))
      return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

// From now on, VmHWM counts only what is resident from now on.
bool reset_peak_memory() {
  QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
  return clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1;
}

qsizetype longest_line(const QString& text) {
  qsizetype longest = 0;
  for (const QStringView line : QStringView(text).split(QLatin1Char('\n')))
    longest = std::max(longest, line.size());
  return longest;
}

// The bar values the run must set, in order: one for each write address, then 0 from the
// reset at the end, where the bar moved. Consecutive values differ, or the bar would not report
// each one.
QList<int> expected_bar_values(const QString& output) {
  static const QRegularExpression address(QStringLiteral("Writing at 0x([0-9a-f]+)"));
  QList<int> values;
  for (auto match = address.globalMatch(output); match.hasNext();) {
    const double percent = match.next().captured(1).toULongLong(nullptr, 16) / 1048576.0 * 100;
    values.append(static_cast<int>(std::clamp(percent, 0.0, 100.0)));
  }
  if (!values.isEmpty())
    values.append(0);
  return values;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: %s CATALOGUE_URL CA_FILE TEMP_DIR PLAYED_OUTPUT RESULT_FILE [BOARD]\n",
                 argv[0]);
    return 2;
  }
  const QString misspelt_board = argc == 7 ? QString::fromLocal8Bit(argv[6]) : QString();
  QApplication app(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  QFile played(QString::fromLocal8Bit(argv[4]));
  if (!played.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", argv[4]);
    return 2;
  }
  const QString expected_text = QString::fromLocal8Bit(played.readAll());
  const QList<int> expected_values = expected_bar_values(expected_text);

  NetworkSettings network = default_network_settings();
  network.catalogue_url = QString::fromLocal8Bit(argv[1]);
  network.ca_file = QString::fromLocal8Bit(argv[2]);
  auto window = build_window(network, QString::fromLocal8Bit(argv[3]));
  window->board_dropdown->setEditText(misspelt_board.isEmpty() ? QStringLiteral("Bench")
                                                               : misspelt_board);
  window->port_dropdown->setEditText(QStringLiteral("/dev/null"));
  QList<int> bar_values;
  QObject::connect(window->progress, &QProgressBar::valueChanged,
                   [&bar_values](int value) { bar_values.append(value); });

  QElapsedTimer run_time;
  QElapsedTimer since_tick;
  qint64 longest_stall_ns = 0;
  qint64 longest_idle_stall_ns = 0;
  bool clicked = false;
  size_t heap_before = 0;
  qint64 resident_at_click_kib = -1;
  bool timed_out = false;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(tick_ms);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 late = since_tick.nsecsElapsed() - tick_ms * 1000000LL;
    since_tick.start();
    if (!clicked) {
      longest_idle_stall_ns = std::max(longest_idle_stall_ns, late);
      if (run_time.elapsed() < idle_ms)
        return;
      // The window is idle; now the run.
      heap_before = heap_in_use();
      resident_at_click_kib = reset_peak_memory() ? status_kib("VmRSS") : -1;
      clicked = true;
      run_time.start();
      since_tick.start();
      window->flash_button->click();
      return;
    }
    longest_stall_ns = std::max(longest_stall_ns, late);
    // A box is answered from the tick inside its own event loop, as a user would close it.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
      box->accept();
    const bool idle = window->flash_button->isEnabled() && !window->session.run_in_progress();
    if (idle || run_time.elapsed() > run_limit_ms) {
      timed_out = !idle;
      ticker.stop();
      QApplication::quit();
    }
  });

  window->root.show();
  // Started once the window is up and its first paint is done, so only the run is measured.
  QTimer::singleShot(200, [&] {
    run_time.start();
    since_tick.start();
    ticker.start();
  });
  QApplication::exec();
  const double seconds = static_cast<double>(run_time.nsecsElapsed()) / 1e9;
  const qint64 peak_kib = status_kib("VmHWM");
  const double peak_above_idle_mb =
      resident_at_click_kib < 0 || peak_kib < 0
          ? -1
          : static_cast<double>(peak_kib - resident_at_click_kib) * 1024 / 1e6;

  // The program's own lines of the steps before the tool, the tool's output, then the line that
  // says the tool ended with status 0, having shown no write.
  const QString shown = window->output_text->toPlainText();
  const QString ended = no_write_line(QStringLiteral("esptool.py")) + '\n';
  // A last line without a line end is ended before the program's own.
  const QString expected_shown =
      expected_text + (expected_text.endsWith(QLatin1Char('\n')) || expected_text.isEmpty()
                           ? ended
                           : QLatin1Char('\n') + ended);
  const qsizetype lines = expected_text.count(QLatin1Char('\n'));
  const double bytes_per_line =
      lines > 0 ? (static_cast<double>(heap_in_use()) - static_cast<double>(heap_before)) /
                      static_cast<double>(lines)
                : 0;
  // Past the program's own lines of the steps before the tool.
  bool text_ok = shown.startsWith(catalogue_fetch_line(QString::fromLocal8Bit(argv[1])));
  if (!misspelt_board.isEmpty()) {
    const QString advice = shown.section(QLatin1Char('\n'), -2, -2);
    text_ok = text_ok && advice.startsWith(QLatin1String("The catalogue spells it \"")) &&
              advice.size() <= advice_bound;
  } else if (longest_line(expected_shown) <= OutputArea::longest_paragraph) {
    text_ok = text_ok && shown.endsWith(expected_shown);
  } else {
    text_ok = text_ok && longest_line(shown) <= OutputArea::longest_paragraph &&
              QString(shown)
                  .remove(QLatin1Char('\n'))
                  .endsWith(QString(expected_shown).remove(QLatin1Char('\n')));
  }
  const bool bar_ok = !misspelt_board.isEmpty() || bar_values == expected_values;
  if (!text_ok)
    std::fprintf(stderr, "the output area differs from the tool's output (%lld of %lld chars)\n",
                 static_cast<long long>(shown.size()),
                 static_cast<long long>(expected_shown.size()));
  if (!bar_ok)
    std::fprintf(stderr, "the bar took %lld values, %lld expected\n",
                 static_cast<long long>(bar_values.size()),
                 static_cast<long long>(expected_values.size()));
  if (timed_out)
    std::fprintf(stderr, "the run did not end within %d s\n", run_limit_ms / 1000);

  QFile result(QString::fromLocal8Bit(argv[5]));
  if (!result.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return 2;
  result.write(QStringLiteral("seconds %1 lines %2 lines_per_s %3 longest_stall_ms %4 "
                              "heap_bytes_per_line %5 bar_values %6 idle_stall_ms %7 "
                              "peak_above_idle_mb %8\n")
                   .arg(seconds, 0, 'f', 6)
                   .arg(lines)
                   .arg(static_cast<double>(lines) / seconds, 0, 'f', 1)
                   .arg(static_cast<double>(longest_stall_ns) / 1e6, 0, 'f', 3)
                   .arg(bytes_per_line, 0, 'f', 1)
                   .arg(bar_values.size())
                   .arg(static_cast<double>(longest_idle_stall_ns) / 1e6, 0, 'f', 3)
                   .arg(peak_above_idle_mb, 0, 'f', 1)
                   .toUtf8());
  window.reset();
  curl_global_cleanup();
  return text_ok && bar_ok && !timed_out ? 0 : 1;
}
