// One flash run: catalogue lookup, download, the flashing tool and its output, then the window
// back to idle. The pieces that need no I/O are declared here too, for the tests.
#pragma once

#include "advice.h"
#include "catalogue.h"
#include "echo.h"
#include "firmware_source.h"
#include "stop_flag.h"
#include "window_operations.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <chrono>
#include <functional>
#include <optional>

// What one flash run works with, fixed when the run starts: the window operations it asks for,
// the network settings, where the image goes, the flag that says the user is quitting, and the
// program's own standard streams.
struct RunContext {
  WindowOperations window;
  NetworkSettings network = default_network_settings();
  QString temp_dir;               // empty: the system's temporary directory
  StopFlag stop;                  // set when the user quits during the run
  Echo* echo = nullptr;           // where the tool's lines are echoed; none: nowhere
  Echo* standard_error = nullptr; // where the program's own lines are written too; none: nowhere
  // The adapters offered at start-up, which the advice after a failure names.
  QStringList ports_found;
  // How long the tool is given to end after SIGTERM before it is killed, when the run stops it.
  std::chrono::milliseconds stop_grace{3000};
  // How long "<tool> version" may take before the tool is taken for one that cannot run. A
  // Python tool's first start from a cold disk can take some seconds.
  std::chrono::milliseconds tool_check_limit{10000};
  // Told, just before the tool is started, that from now on the board may be written to; the
  // run looks at `stop` only after that, so that a quit either comes first and no tool starts,
  // or comes later and meets a run whose tool has started. False: the run ends there instead.
  std::function<bool()> tool_starting = [] { return true; };
};

// What the catalogue lookup and the download need of a run.
inline SourceContext source_context(const RunContext& run) {
  return {.show_error = run.window.show_error,
          .show_line =
              [&window = run.window](const QString& line) {
                window.append_lines({{line + QLatin1Char('\n'), std::nullopt}});
              },
          .network = run.network,
          .temp_dir = run.temp_dir,
          .stop = run.stop,
          .user_home = {}};
}

// Splits a byte stream into lines. A line feed, a carriage return and line feed, and a lone
// carriage return each end a line; every line is handed on ending in a single line feed. What
// waits for its line end is bounded: a line longer than longest_piece bytes is handed on in
// pieces as it comes, each but its last without a line end, and never cut inside a UTF-8
// character. A tool that writes without end and never ends a line must not make the run hold
// all it writes.
class LineReader {
public:
  // As long as the output area's longest paragraph, so that the area shows each piece as it is.
  static constexpr qsizetype longest_piece = 4096;

  // The lines, and pieces of lines, completed by `bytes`. A line ended by a carriage return is
  // handed on at once, without waiting to see whether a line feed follows in the next read.
  QList<QByteArray> feed(QByteArrayView bytes);
  // The rest of the stream's last line, which had no line end; empty when there is none.
  QByteArray finish();

private:
  void hand_on_pieces(QList<QByteArray>& lines);

  QByteArray partial_;
  bool after_carriage_return_ = false;
};

// What the program echoes of the tool's output: each line with white space removed at both ends,
// a line that arrives in pieces as a whole. White space at the end of a piece is held back until
// what follows shows whether the line ends there, a piece's length at most.
class LineEcho {
public:
  // The bytes to echo for `pieces`: lines, each ending in a line feed, and pieces of a line.
  QByteArray echo(const QStringList& pieces);
  // Ends a line that the output left open; empty when none is.
  QByteArray finish();

private:
  bool in_line_ = false; // a piece of the line has been seen, and its end not yet
  bool started_ = false; // something but white space of the line has been echoed
  QString held_space_;
};

// The bar's value for a line of the tool's output, or nothing when the line reports no write
// address. One mebibyte is 100, whatever the image or the board.
std::optional<double> progress_percentage(QStringView line);

// The flashing tool's argument vector, the program name first: `tool`, the name it was found by.
QStringList build_command(const QString& port_name, const BoardInfo& board,
                          const QString& firmware_path,
                          const QString& tool = QStringLiteral("esptool.py"));

// Runs one flash; always ends with the window reset, whichever way it ends.
void flash_firmware(const QString& board_name, const QString& port_name, const RunContext& run);

// Says on `standard_error` how many lines `echo` has left out since it was last asked,
// if any. Lines that still wait to go out are not among them. Either may be none.
void report_dropped_echo(Echo* echo, Echo* standard_error);
