// The flash run on its worker thread, and the pure pieces it is made of.
#include "flash_run.h"

#include "advice.h"
#include "flashing_tool.h"
#include "port.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <algorithm>

namespace {

// The write address that the progress bar shows as 100 %.
constexpr double firmware_size = 1048576.0;

// The most lines handed to the window in one request. A pipeful of short lines (some 2,500)
// keeps the GUI thread busy for tens of milliseconds; this many take it a few.
constexpr qsizetype max_lines_per_request = 200;

// How often a silent tool is checked on, so that a request to stop is seen promptly.
constexpr int poll_interval_ms = 100;

// How following the tool's output ended. An open last line is closed before the run adds a
// line of its own, so that the two never join.
struct Following {
  bool stopped = false;
  bool within_line = false;  // the last line shown had no line end
  FailureReader output = {}; // what the lines shown say of how the flash went
};

// Echoes and shows the lines of one read, up to a line with "Done"; true when there was one.
// They go to the window together, a few hundred per request: a tool that writes fast must not
// wait for the GUI thread once per line, while a slow one still has each line shown as soon as
// it is read.
bool show_read(const QList<QByteArray>& read, FailureReader& failures, const RunContext& run) {
  QList<OutputLine> lines;
  lines.reserve(read.size());
  QByteArray echo;
  bool done = false;
  for (const QByteArray& bytes : read) {
    QString line = QString::fromLocal8Bit(bytes);
    echo += line.trimmed().toLocal8Bit();
    echo += '\n';
    done = line.contains(QLatin1String("Done"));
    failures.see(line);
    const std::optional<double> percent = progress_percentage(line);
    lines.append({std::move(line), percent});
    if (done)
      break;
  }
  if (lines.isEmpty())
    return false;
  if (run.echo)
    run.echo->write(echo);
  for (qsizetype at = 0; at < lines.size(); at += max_lines_per_request)
    run.window.append_lines(lines.mid(at, max_lines_per_request));
  return done;
}

// Shows the tool's output line by line until a line with "Done", or until the output ends.
Following follow_output(QProcess& process, const RunContext& run) {
  bool output_ended = false;
  // The process outlives this function and goes on emitting while the run waits for it to exit,
  // so the connection to this frame's flag must end with the frame.
  const QMetaObject::Connection watch = QObject::connect(&process, &QProcess::readChannelFinished,
                                                         [&output_ended] { output_ended = true; });
  const auto unwatch = qScopeGuard([&watch] { QObject::disconnect(watch); });
  LineReader reader;
  FailureReader failures;
  for (;;) {
    if (run.stop.requested())
      return {.stopped = true};
    if (process.bytesAvailable() > 0) {
      if (show_read(reader.feed(process.readAll()), failures, run))
        return {.output = failures};
      continue;
    }
    if (output_ended || process.state() == QProcess::NotRunning)
      break;
    process.waitForReadyRead(poll_interval_ms);
  }
  const QByteArray last = reader.finish();
  if (last.isEmpty())
    return {.output = failures};
  show_read({last}, failures, run);
  return {.within_line = true, .output = failures};
}

// Waits for the tool to exit. Whatever it still writes is read and dropped a pipeful at a time,
// so that it can never block on a full pipe and nothing piles up here.
void wait_for_exit(ToolProcess& tool, const RunContext& run) {
  QProcess& process = tool.process();
  while (process.state() != QProcess::NotRunning) {
    if (run.stop.requested()) {
      tool.end();
      return;
    }
    if (!process.waitForReadyRead(poll_interval_ms))
      process.waitForFinished(poll_interval_ms);
    process.readAll();
  }
}

// What the lines after the tool's exit speak of, as the user named them.
struct Flashed {
  QString tool;       // the name the tool was found by
  QString board_name; // as typed
  QString port_name;  // as typed
  QString image;      // the image file the tool was given
  // The tool exited, but something it started was still running and had to be ended: a
  // wrapper that put the real tool in the background may have reported a flash not finished.
  bool left_running = false;
};

// The program's own lines once the tool has exited, below its output and on standard error:
// after a success, that the board is flashed; after a failure, that it failed and why, with a
// line of advice where the output shows a cause that a user can mend. The bar stays. The port
// is looked at only for a failure at the port, and never opened.
void report_exit(const QProcess& process, const Following& following, const Flashed& flashed,
                 const RunContext& run) {
  const Failure& failure = following.output.failure();
  const bool exited_0 = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  QStringList own;
  if (exited_0 && flashed.left_running) {
    own.append(left_running_line(flashed.tool));
  } else if (exited_0) {
    own.append(success_line(flashed.board_name, QFileInfo(flashed.image).size(),
                            following.output.verified()));
  } else {
    own.append(
        closing_line(flashed.tool, process.exitStatus(), process.exitCode(), failure.reason));
    PortLook look;
    if (failure.cause == FailureCause::port_not_opened ||
        failure.cause == FailureCause::permission_denied)
      look = look_at_port(flashed.port_name);
    else if (failure.cause == FailureCause::port_busy)
      look.users = programs_using(flashed.port_name);
    if (const QString advice =
            advice_line(failure, flashed.board_name, flashed.port_name, look, run.ports_found);
        !advice.isEmpty())
      own.append(advice);
  }
  QList<OutputLine> lines;
  QByteArray notes;
  for (const QString& line : own) {
    lines.append({line + QLatin1Char('\n'), std::nullopt});
    notes += line.toLocal8Bit() + '\n';
  }
  if (following.within_line)
    lines.front().text.prepend(QLatin1Char('\n'));
  run.window.append_lines(lines);
  if (run.notes)
    run.notes->write(notes);
}

void show_start_error(const QString& reason, const RunContext& run) {
  run.window.show_error(QStringLiteral("Error"),
                        QStringLiteral("Could not start the flashing tool: ") + reason);
}

void run_tool(const FlashingTool& tool, const QString& board_name, const QString& port_name,
              const QStringList& command, const RunContext& run) {
  ToolProcess running(run.stop_grace);
  QProcess& process = running.process();
  process.setInputChannelMode(QProcess::ForwardedInputChannel);
  // One pipe for both streams, read in the order the tool wrote them: esptool 5 writes its
  // errors to standard error and its progress to standard output.
  process.setProcessChannelMode(QProcess::MergedChannels);
  // The file found, not the name again: the search path is looked through once, before the run
  // fetches anything.
  running.start(tool.path, command.mid(1));
  if (!process.waitForStarted(-1)) {
    show_start_error(
        QStringLiteral("%1 could not be started (%2).").arg(tool.path, process.errorString()), run);
    return;
  }
  const Following following = follow_output(process, run);
  if (following.stopped) {
    running.end();
    return;
  }
  wait_for_exit(running, run);
  // What the tool left running of its own, a wrapper's child that outlived it, goes with it.
  const bool left_running = running.end();
  if (!run.stop.requested())
    report_exit(process, following,
                {tool.name, board_name, port_name, command.last(), left_running}, run);
  report_dropped_echo(run.echo, run.notes);
}

// `check` has been started before the run's first window operation, and runs while the
// catalogue is fetched; it is judged before the image is downloaded.
void run_steps(const QString& board_name, const QString& port_name, ToolCheck& check,
               const RunContext& run) {
  // First, so that a machine without the tool is told at once, with nothing fetched.
  if (check.none_found())
    return show_start_error(check.verdict().problem, run);
  const auto entry = get_firmware_data(board_name, source_context(run));
  if (!entry) {
    run.window.show_error(QStringLiteral("Error"),
                          QStringLiteral("Firmware not found for the selected board."));
    return;
  }
  const BoardEntryCheck board = read_board_entry(*entry, board_name);
  if (!board.info) {
    run.window.show_error(QStringLiteral("Error"), board.problem);
    return;
  }
  const ToolLookup lookup = check.verdict();
  if (run.stop.requested())
    return;
  if (!lookup.tool)
    return show_start_error(lookup.problem, run);
  const ImageTarget target{.board = board_name,
                           .chip = board.info->chip,
                           .flash_size = board.info->flash_size,
                           .flash_size_given = board.info->flash_size_given};
  // Held until this run ends, after its tool has exited: the image stays the run's own.
  const std::optional<FirmwareImage> image =
      download_firmware(board.info->url, target, source_context(run));
  if (!image) {
    run.window.show_error(QStringLiteral("Error"), QStringLiteral("Firmware path not found"));
    return;
  }
  if (run.stop.requested())
    return;
  const QString& firmware_path = image->path();
  run_tool(*lookup.tool, board_name, port_name,
           build_command(port_name, *board.info, firmware_path, lookup.tool->name), run);
}

} // namespace

QList<QByteArray> LineReader::feed(QByteArrayView bytes) {
  QList<QByteArray> lines;
  const char* next = bytes.data();
  const char* const end = next + bytes.size();
  // A line feed right after a carriage return that ended the last read belongs to that line.
  if (next != end && std::exchange(after_carriage_return_, false) && *next == '\n')
    ++next;
  while (next != end) {
    const char* line_end = std::find_if(next, end, [](char c) { return c == '\n' || c == '\r'; });
    partial_.append(next, line_end - next);
    if (line_end == end)
      break;
    partial_.append('\n');
    lines.append(std::exchange(partial_, QByteArray()));
    next = line_end + 1;
    if (*line_end == '\r') {
      if (next == end)
        after_carriage_return_ = true;
      else if (*next == '\n')
        ++next;
    }
  }
  return lines;
}

QByteArray LineReader::finish() {
  after_carriage_return_ = false;
  return std::exchange(partial_, QByteArray());
}

std::optional<double> progress_percentage(QStringView line) {
  if (!line.contains(QLatin1String("Writing at")))
    return std::nullopt;
  static const QRegularExpression write_address(QStringLiteral("Writing at 0x([0-9a-f]+)"));
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  const QRegularExpressionMatch match = write_address.matchView(line);
#else
  const QRegularExpressionMatch match = write_address.match(line);
#endif
  if (!match.hasMatch())
    return std::nullopt;
  // Summed in floating point, so that no run of digits can overflow.
  double address = 0;
  for (const QChar digit : match.capturedView(1)) {
    const char16_t c = digit.unicode();
    address = address * 16 + (c <= u'9' ? c - u'0' : c - u'a' + 10);
  }
  return address / firmware_size * 100.0;
}

QStringList build_command(const QString& port_name, const BoardInfo& board,
                          const QString& firmware_path, const QString& tool) {
  return {tool,
          QStringLiteral("--port"),
          port_name,
          QStringLiteral("--baud"),
          QStringLiteral("115200"),
          QStringLiteral("--chip"),
          board.chip,
          QStringLiteral("write_flash"),
          QStringLiteral("--flash_size"),
          board.flash_size,
          QStringLiteral("--flash_mode"),
          board.flash_mode,
          QStringLiteral("--flash_freq"),
          board.flash_freq,
          QStringLiteral("0x00000"),
          firmware_path};
}

void flash_firmware(const QString& board_name, const QString& port_name,
                    const RunContext& context) {
  // Every message box of the run also leaves its words in the output area, so that once the
  // box is dismissed the window still says what went wrong.
  RunContext run = context;
  run.window.show_error = [&window = context.window](const QString& title, const QString& message) {
    window.append_lines({{message + QLatin1Char('\n'), std::nullopt}});
    window.show_error(title, message);
  };
  const WindowOperations& window = run.window;
  {
    // Started first, so that what the tool takes to start hides behind the run's first steps;
    // a check that the run did not wait for ends with this block, before the window is idle.
    ToolCheck check(run.tool_check_limit, run.stop);
    window.set_button_enabled(false);
    window.hide_output();
    window.clear_output();
    window.show_progress_and_output();
    window.set_progress(0);
    run_steps(board_name, port_name, check, run);
  }
  window.reset_ui();
}

void report_dropped_echo(Echo* echo, Echo* notes) {
  if (echo == nullptr || notes == nullptr)
    return;
  if (const qint64 dropped = echo->take_dropped_lines(); dropped > 0)
    notes->write(QStringLiteral("velkor-flasher: %1 %2 of the flashing tool's output not "
                                "echoed: standard output was not being read.\n")
                     .arg(dropped)
                     .arg(dropped == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
                     .toLocal8Bit());
}
