// The flash run on its worker thread: its steps in order, and the following of the tool's
// output.
#include "flash_run.h"

#include "advice.h"
#include "flashing_tool.h"
#include "port.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

namespace {

// The most lines handed to the window in one request, so that a pipeful of short lines does not
// hold the GUI thread in one go.
constexpr qsizetype max_lines_per_request = 200;

// What a tool that writes fast writes in a burst is gathered for one round of the window, up to
// as much as one request carries of a line without end, or for a moment at most: taken a
// pipeful a time, it would cost a round of the window, and a layout of the area, per 64 KiB.
// A tool that writes a line now and then has it shown a millisecond later.
constexpr qsizetype max_gathered = max_lines_per_request * LineReader::longest_piece;
constexpr int gather_poll_ms = 1;
constexpr std::chrono::milliseconds gather_limit{10};

// How often a silent tool is checked on, so that a request to stop is seen promptly.
constexpr int poll_interval_ms = 20;

// What following the tool's output came to.
struct FollowedOutput {
  bool stopped = false;
  bool ended_mid_line = false; // the last line shown had no line end
  FailureReader outcome = {};  // what the lines shown say of how the flash went
};

// What following the tool's output carries from one read to the next.
struct Following {
  FailureReader outcome;
  ProgressReader progress;
  LineEcho echo;
  bool open_line = false; // the last text shown did not end its line
};

// The lines of one read as text, in the system's encoding, which the tool writes in.
QStringList decode(const QList<QByteArray>& read) {
  QStringList lines;
  lines.reserve(read.size());
  for (const QByteArray& bytes : read)
    lines.append(QString::fromLocal8Bit(bytes));
  return lines;
}

// Drops the lines after the first that holds "Done", which ends the tool's useful output; true
// when there is one.
bool cut_after_done(QStringList& lines) {
  for (qsizetype at = 0; at < lines.size(); ++at)
    if (lines[at].contains(QLatin1String("Done"))) {
      lines.resize(at + 1);
      return true;
    }
  return false;
}

// Echoes on the program's standard output, in one write.
void write_echo(const QByteArray& bytes, Echo* echo) {
  if (echo != nullptr && !bytes.isEmpty())
    echo->write(bytes);
}

QList<OutputLine> with_progress(const QStringList& lines, ProgressReader& progress) {
  QList<OutputLine> shown;
  shown.reserve(lines.size());
  for (const QString& line : lines)
    shown.append({line, progress.read(line)});
  return shown;
}

// In batches: a tool that writes fast must not wait for the GUI thread once per line, while a
// slow one still has each line shown as soon as it is read.
void show_lines(const QList<OutputLine>& lines, const WindowOperations& window) {
  for (qsizetype at = 0; at < lines.size(); at += max_lines_per_request)
    window.append_lines(lines.mid(at, max_lines_per_request));
}

// What the tool has written, and goes on writing within a moment, up to a bound.
QByteArray gather(QProcess& process) {
  QByteArray read = process.readAll();
  const QDeadlineTimer deadline(gather_limit);
  while (read.size() < max_gathered && !deadline.hasExpired() &&
         process.waitForReadyRead(gather_poll_ms))
    read += process.readAll();
  return read;
}

// Echoes, shows and reads for the outcome the lines and pieces of lines of one read, up to one
// with "Done"; true when there was one.
bool handle_read(const QList<QByteArray>& read, Following& following, const RunContext& run) {
  QStringList lines = decode(read);
  const bool done = cut_after_done(lines);
  for (const QString& line : lines)
    following.outcome.read_line(line);
  write_echo(following.echo.echo(lines), run.echo);
  if (!lines.isEmpty())
    following.open_line = !lines.last().endsWith(QLatin1Char('\n'));
  show_lines(with_progress(lines, following.progress), run.window);
  return done;
}

// Shows the tool's output line by line until a line with "Done", or until the output ends.
FollowedOutput follow_output(QProcess& process, const RunContext& run) {
  bool output_ended = false;
  // The process outlives this function and goes on emitting while the run waits for it to exit,
  // so the connection to this frame's flag must end with the frame.
  const QMetaObject::Connection watch = QObject::connect(&process, &QProcess::readChannelFinished,
                                                         [&output_ended] { output_ended = true; });
  const auto unwatch = qScopeGuard([&watch] { QObject::disconnect(watch); });
  LineReader reader;
  Following following;
  // A line the output left open is ended on standard output, however the following ends.
  const auto end_echo = qScopeGuard([&] { write_echo(following.echo.finish(), run.echo); });
  for (;;) {
    if (run.stop.requested())
      return {.stopped = true};
    if (process.bytesAvailable() > 0) {
      if (handle_read(reader.feed(gather(process)), following, run))
        return {.ended_mid_line = following.open_line, .outcome = following.outcome};
      continue;
    }
    if (output_ended || process.state() == QProcess::NotRunning)
      break;
    process.waitForReadyRead(poll_interval_ms);
  }
  if (const QByteArray last = reader.finish(); !last.isEmpty())
    handle_read({last}, following, run);
  return {.ended_mid_line = following.open_line, .outcome = following.outcome};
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

// What the program's closing lines name, as the user named it, and how the tool left.
struct FlashDetails {
  QString tool;       // the name the tool was found by
  QString board_name; // as typed
  QString port_name;  // as typed
  QString image;      // the image file the tool was given
  // The tool exited, but something it started was still running and had to be ended: a
  // wrapper that put the real tool in the background may have reported a flash not finished.
  bool left_running = false;
};

enum class Ending { flashed, left_running, failed };

Ending ending_of(const QProcess& process, bool left_running) {
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    return Ending::failed;
  return left_running ? Ending::left_running : Ending::flashed;
}

// What the advice needs of the port: looked at only for a failure at the port, never opened.
PortState port_for_advice(FailureCause cause, const QString& port_name) {
  PortState state;
  if (cause == FailureCause::port_not_opened || cause == FailureCause::permission_denied)
    state = look_at_port(port_name);
  else if (cause == FailureCause::port_busy)
    state.users = programs_using(port_name);
  return state;
}

// The program's own lines once the tool has exited: after a success, that the board is
// flashed; after a failure, that it failed and why, with a line of advice where the output
// shows a cause that a user can mend.
QStringList closing_lines(const QProcess& process, const FollowedOutput& output,
                          const FlashDetails& flash, const RunContext& run) {
  switch (ending_of(process, flash.left_running)) {
  case Ending::left_running:
    return {left_running_line(flash.tool)};
  case Ending::flashed:
    if (!output.outcome.wrote())
      return {no_write_line(flash.tool)};
    return {
        success_line(flash.board_name, QFileInfo(flash.image).size(), output.outcome.verified())};
  case Ending::failed:
    break;
  }
  const Failure& failure = output.outcome.failure();
  QStringList lines{
      closing_line(flash.tool, process.exitStatus(), process.exitCode(), failure.reason)};
  if (const QString advice =
          advice_line(failure, flash.board_name, flash.port_name,
                      port_for_advice(failure.cause, flash.port_name), run.ports_found);
      !advice.isEmpty())
    lines.append(advice);
  return lines;
}

// The lines that end a run: below what the area already shows, where the bar stays, on standard
// error, and to a screen reader. A last line of the tool's that had no line end is ended first,
// so that the two never join.
void show_ending_lines(const QStringList& lines, bool after_open_line, const RunContext& run) {
  if (lines.isEmpty())
    return;
  QList<OutputLine> shown;
  QByteArray written;
  for (const QString& line : lines) {
    shown.append({line + QLatin1Char('\n'), std::nullopt});
    written += line.toLocal8Bit() + '\n';
  }
  if (after_open_line)
    shown.front().text.prepend(QLatin1Char('\n'));
  run.window.append_lines(shown);
  if (run.standard_error)
    run.standard_error->write(written);
  if (run.window.announce)
    run.window.announce(lines.join(QLatin1Char('\n')));
}

// The line of advice after a failure before the tool, below the boxes' words.
void advise(const EarlyFailure& failure, const RunContext& run) {
  if (run.stop.requested())
    return;
  const QString advice = early_advice(failure, QDateTime::currentDateTime());
  if (!advice.isEmpty())
    show_ending_lines({advice}, false, run);
}

void show_start_error(const QString& reason, const RunContext& run) {
  run.window.show_error(QStringLiteral("Error"),
                        QStringLiteral("Could not start the flashing tool: ") + reason);
}

void run_tool(const FlashingTool& tool, const QString& board_name, const QString& port_name,
              const QStringList& command, const RunContext& run) {
  if (!run.tool_starting() || run.stop.requested())
    return;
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
  const FollowedOutput output = follow_output(process, run);
  if (output.stopped) {
    running.end();
    return;
  }
  wait_for_exit(running, run);
  // What the tool left running of its own, a wrapper's child that outlived it, goes with it.
  const bool left_running = running.end();
  if (!run.stop.requested())
    show_ending_lines(
        closing_lines(process, output,
                      {tool.name, board_name, port_name, command.last(), left_running}, run),
        output.ended_mid_line, run);
  report_dropped_echo(run.echo, run.standard_error);
}

// `check` has been started before the run's first window operation, and runs while the
// catalogue is fetched; it is judged before the image is downloaded.
void run_steps(const QString& board_name, const QString& port_name, ToolCheck& check,
               const RunContext& run) {
  // First, so that a machine without the tool is told at once, with nothing fetched.
  if (check.none_found())
    return show_start_error(check.verdict().problem, run);
  // Nothing to flash through: esptool could not open a port of white space either.
  if (port_name.trimmed().isEmpty()) {
    run.window.show_error(QStringLiteral("Error"),
                          QStringLiteral("No port was given for the board."));
    return show_ending_lines({no_port_advice()}, false, run);
  }
  EarlyFailure failure;
  const auto entry = get_firmware_data(board_name, source_context(run), &failure);
  if (!entry) {
    run.window.show_error(QStringLiteral("Error"),
                          QStringLiteral("Firmware not found for the selected board."));
    return advise(failure, run);
  }
  const BoardEntryCheck board = read_board_entry(*entry, board_name);
  if (!board.info) {
    run.window.show_error(QStringLiteral("Error"), board.problem);
    return advise({.step = EarlyFailure::Step::entry, .board = board_name}, run);
  }
  const ToolLookup lookup = check.verdict();
  if (run.stop.requested())
    return;
  if (!lookup.tool)
    return show_start_error(lookup.problem, run);
  const ImageTarget target{.board = board_name,
                           .chip = board.info->chip,
                           .flash_size = board.info->flash_size,
                           .flash_size_given = board.info->flash_size_given,
                           .sha256 = board.info->sha256};
  // Held until this run ends, after its tool has exited: the image stays the run's own.
  const std::optional<FirmwareImage> image =
      download_firmware(board.info->url, target, source_context(run), &failure);
  if (!image) {
    run.window.show_error(QStringLiteral("Error"), QStringLiteral("Firmware path not found"));
    return advise(failure, run);
  }
  if (run.stop.requested())
    return;
  const QString& firmware_path = image->path();
  run_tool(*lookup.tool, board_name, port_name,
           build_command(port_name, *board.info, firmware_path, lookup.tool->name), run);
}

} // namespace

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

void report_dropped_echo(Echo* echo, Echo* standard_error) {
  if (echo == nullptr || standard_error == nullptr)
    return;
  if (const qint64 dropped = echo->take_dropped_lines(); dropped > 0)
    standard_error->write(QStringLiteral("velkor-flasher: %1 %2 of the flashing tool's output not "
                                         "echoed: standard output was not being read.\n")
                              .arg(dropped)
                              .arg(dropped == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
                              .toLocal8Bit());
}
