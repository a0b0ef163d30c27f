// What the program says when the flashing tool has ended: the closing line of a failure, with
// the tool's own reason, and one line of advice for the failures a beginner meets most, or the
// line that says a flash worked; all read from the tool's own output. No I/O here: what the run
// knows of the port is handed in.
#pragma once

#include "port.h"
#include "tool_output.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QStringView>

// What the tool's output says went wrong, as far as the advice cares.
enum class FailureCause {
  other,             // none of the below; no advice
  port_not_opened,   // the port could not be opened, for a reason the output does not give
  permission_denied, // the port could not be opened: permission denied
  port_busy,         // the port could not be opened: another program holds it
  board_silent,      // the port opened, but the board did not answer
  link_dropped,      // the link failed after writing had begun
  wrong_chip,        // the board is another chip than the tool was told
  image_too_big,     // the image is larger than the flash the tool was told of
  serial_noise,      // what came from the board was garbled on the way
};

// What went wrong, with what the advice for the cause names.
struct Failure {
  FailureCause cause = FailureCause::other;
  // The tool's own words for why it failed: its last fatal error or serial exception, without
  // the words that introduce it, or the last line of a Python traceback; empty when it gave none.
  QString reason;
  // For wrong_chip, as the tool spells them: the chip that answered, and the one it was told.
  QString chip_found;
  QString chip_expected;
  // For image_too_big: the image's length and the flash's size, in bytes.
  qint64 image_bytes = 0;
  qint64 flash_bytes = 0;
};

// Reads the tool's output line by line, each line as shown, for what it says of the outcome.
// The last sign of a failure in the output decides, as the tool's fatal error comes last.
class FailureReader {
public:
  // `piece` is a line, or a piece of a line longer than LineReader::longest_piece.
  void read_line(QStringView piece);
  const Failure& failure() const { return failure_; }
  // Whether the tool said that it wrote the image ("Wrote ..."), or that what it wrote reads
  // back as written.
  bool wrote() const { return wrote_ || verified_; }
  // Whether the tool said that the data it wrote reads back as written.
  bool verified() const { return verified_; }

private:
  bool writing_began_ = false;
  bool in_traceback_ = false; // below "Traceback (most recent call last):", among its frames
  bool wrote_ = false;
  bool verified_ = false;
  Failure failure_;
  CutJoin join_;
};

// The program's own words when the tool failed, or nothing when it succeeded; `tool` is the
// name it was found by. The tool's reason is repeated, so that it stays in view beside the
// advice when the tool's messages have scrolled away; without one, the line points at them.
QString closing_line(const QString& tool, QProcess::ExitStatus status, int code,
                     const QString& reason = {});

// The line after a flash that worked: the board as the user named it, the image's size,
// whether the tool verified what it wrote, and what to do when the board does not restart. The
// tool resets the board through the adapter's RTS line, which some adapters do not wire to it.
QString success_line(const QString& board, qint64 image_bytes, bool verified);

// In place of the success line when the tool exited with status 0 but its output shows no write:
// a tool that only printed its usage, say.
QString no_write_line(const QString& tool);

// In place of the success line when the tool exited with status 0 but something it had started
// was still running and had to be ended: a wrapper that runs the real tool in the background
// says nothing of how the flash went.
QString left_running_line(const QString& tool);

// The line of advice for a failed run, or nothing. `board` and `port` are as the user typed
// them; `ports_found` the adapters offered at start-up.
QString advice_line(const Failure& failure, const QString& board, const QString& port,
                    const PortState& port_state, const QStringList& ports_found);

// The line of advice when the run was started with no port named.
QString no_port_advice();
