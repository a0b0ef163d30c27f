// The program's own lines after the flashing tool has ended, and the reading of the tool's
// output they are made from.
#include "advice.h"

#include "digit_grouping.h"
#include "signal_name.h"

#include <QLatin1StringView>
#include <QRegularExpression>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace {

// A step of a write that went well, as the tool's output shows it.
enum class WriteStep { writing, wrote, verified };

// What a phrase of the tool's output means: a step of the write, or a cause of failure. A line
// that names a cause may give what its advice names (two chips, two sizes), which `details` reads
// from the line; a line whose details cannot be read counts for nothing.
struct Phrase {
  QLatin1StringView text;
  std::variant<WriteStep, FailureCause> meaning;
  // What the phrase means once the write has begun, where that differs: a board that stops
  // answering then has lost its link. A cause of FailureCause::other tells nothing.
  std::optional<FailureCause> once_writing = std::nullopt;
  bool (*details)(QStringView line, Failure& failure) = nullptr;
};

// The two texts that `pattern` captures in `line`, or nothing when it does not match.
std::optional<std::pair<QString, QString>> captured_pair(QStringView line,
                                                         const QRegularExpression& pattern) {
  const QRegularExpressionMatch match = pattern.match(line.toString());
  if (!match.hasMatch())
    return std::nullopt;
  return std::pair(match.captured(1), match.captured(2));
}

bool read_chips(QStringView line, Failure& failure) {
  static const QRegularExpression chips(
      QStringLiteral("This chip is ([^\\s,]+),? not ([^\\s.,]+)"));
  const auto found = captured_pair(line, chips);
  if (found)
    std::tie(failure.chip_found, failure.chip_expected) = *found;
  return found.has_value();
}

bool read_sizes(QStringView line, Failure& failure) {
  static const QRegularExpression sizes(
      QStringLiteral("\\(length ([0-9]+)\\) .* will not fit in ([0-9]+) bytes"));
  const auto found = captured_pair(line, sizes);
  if (found) {
    failure.image_bytes = found->first.toLongLong();
    failure.flash_bytes = found->second.toLongLong();
  }
  return found.has_value();
}

// How esptool 3.x, 4.x and 5.x word what the advice is about (tests/esptool-output/). Of the
// phrases a line contains, the longest decides, so that a phrase that is part of another needs no
// guard. Every line read is matched, so the case must match too: a case-blind search would cost
// far more.
const Phrase known_phrases[] = {
    // pySerial's own words, which every release passes on: 3.x as the last line of a traceback
    // ("serial.serialutil.SerialException: [Errno 13] could not open port /dev/ttyUSB0: ..."),
    // 4.x and 5.x in brackets below their own line; capitalised for an address.
    {QLatin1StringView("could not open port"), FailureCause::port_not_opened},
    {QLatin1StringView("Could not open port"), FailureCause::port_not_opened},
    // The same with the system's error number for a permission denied (EACCES).
    {QLatin1StringView("[Errno 13] could not open port"), FailureCause::permission_denied},
    // 4.x and 5.x: "A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or
    // doesn't exist."
    {QLatin1StringView("the port is busy or doesn't exist"), FailureCause::port_not_opened},
    // 4.x and 5.x lock the port, and say so in brackets below that line when another program
    // holds it: "([Errno 11] Could not exclusively lock port /dev/ttyUSB0: [Errno 11] Resource
    // temporarily unavailable)". 3.x does not lock it.
    {QLatin1StringView("Could not exclusively lock port"), FailureCause::port_busy},
    // Every release: "A fatal error occurred: Failed to connect to ESP8266: No serial data
    // received." ("... to Espressif device" where the chip is not named).
    {QLatin1StringView("Failed to connect to ESP"), FailureCause::board_silent,
     FailureCause::link_dropped},
    {QLatin1StringView("Failed to connect to Espressif"), FailureCause::board_silent,
     FailureCause::link_dropped},
    // 4.x and 5.x: "A serial exception error occurred: read failed: socket disconnected"; 3.x
    // ends with pySerial's exception itself ("serial.serialutil.SerialException: ...").
    {QLatin1StringView("A serial exception error occurred"), FailureCause::other,
     FailureCause::link_dropped},
    {QLatin1StringView("SerialException"), FailureCause::other, FailureCause::link_dropped},
    // "A fatal error occurred: This chip is ESP32, not ESP8266. Wrong --chip argument?", the
    // comma since 4.x, "--chip" until 5.x.
    {QLatin1StringView("This chip is "), FailureCause::wrong_chip, std::nullopt, read_chips},
    // "A fatal error occurred: File firmware.bin (length 1048580) at offset 0 will not fit
    // in 1048576 bytes of flash. ...", the path quoted and the offset in hexadecimal in 5.x.
    {QLatin1StringView(" will not fit in "), FailureCause::image_too_big, std::nullopt, read_sizes},
    // Every release, for bytes from the board that are no answer: "A fatal error occurred:
    // Invalid head of packet (0x41): Possible serial noise or corruption."
    {QLatin1StringView("Invalid head of packet"), FailureCause::serial_noise},
    // The progress lines of every release; the same words move the bar.
    {QLatin1StringView("Writing at 0x"), WriteStep::writing},
    // Every release, once the image is written: "Wrote 65536 bytes (65562 compressed) at
    // 0x00000000 in 0.0 seconds ...", 5.x without the compressed size.
    {QLatin1StringView("Wrote "), WriteStep::wrote},
    // Every release, once the written data reads back as written.
    {QLatin1StringView("Hash of data verified."), WriteStep::verified},
};

// The longest of the known phrases that `line` contains, or none.
const Phrase* phrase_in(QStringView line) {
  const Phrase* found = nullptr;
  for (const Phrase& phrase : known_phrases)
    if ((found == nullptr || phrase.text.size() > found->text.size()) && line.contains(phrase.text))
      found = &phrase;
  return found;
}

// What introduces the tool's reason on the line that gives it, in 4.x and 5.x, and in 3.x for
// the failures it reports itself.
const QLatin1StringView reason_intros[] = {
    QLatin1StringView("A fatal error occurred: "),
    QLatin1StringView("A serial exception error occurred: "),
};
// 3.x ends other failures with Python's own report, whose last line gives the reason.
const QLatin1StringView traceback_start("Traceback (most recent call last):");

} // namespace

QString closing_line(const QString& tool, QProcess::ExitStatus status, int code,
                     const QString& reason) {
  if (status == QProcess::CrashExit)
    return QStringLiteral("%1 was ended by %2.").arg(tool, signal_name(code));
  if (code == 0)
    return {};
  if (reason.isEmpty())
    return QStringLiteral("%1 failed (exit status %2); its messages above say why.")
        .arg(tool)
        .arg(code);
  const bool ends_a_sentence = reason.endsWith(QLatin1Char('.')) ||
                               reason.endsWith(QLatin1Char('!')) ||
                               reason.endsWith(QLatin1Char('?'));
  return QStringLiteral("%1 failed (exit status %2): %3%4")
      .arg(tool)
      .arg(code)
      .arg(reason, ends_a_sentence ? QString() : QStringLiteral("."));
}

QString success_line(const QString& board, qint64 image_bytes, bool verified) {
  return QStringLiteral("%1 flashed: %2 bytes %3. The board restarts with it; if it does not, "
                        "press its RESET button, or unplug it and plug it in again.")
      .arg(board, grouped(image_bytes),
           verified ? QStringLiteral("written and verified") : QStringLiteral("written"));
}

QString no_write_line(const QString& tool) {
  return QStringLiteral("%1 ended with status 0 but showed no write to the board: read its "
                        "messages above.")
      .arg(tool);
}

QString left_running_line(const QString& tool) {
  return QStringLiteral("%1 ended with status 0, but left a program of its own running, which "
                        "was stopped: the flash may not have finished. Flash again, and if this "
                        "comes back, install esptool so that it runs in the foreground.")
      .arg(tool);
}

void FailureReader::read_line(QStringView piece) {
  // A piece of a long line is read with the end of the piece before it, so that what the cut
  // splits is found whole; what that end alone holds was read with that piece.
  const CutJoin::Joined joined = join_.join(piece);
  const QStringView line = joined.text;
  bool gives_reason = false;
  for (const QLatin1StringView intro : reason_intros)
    if (const qsizetype at = line.indexOf(intro); at >= 0) {
      failure_.reason = line.mid(at + intro.size()).trimmed().toString();
      gives_reason = true;
      break;
    }
  if (gives_reason) {
    in_traceback_ = false;
  } else if (!joined.starts_line) {
    // Within a line: neither the start of a traceback nor its last line.
  } else if (line.startsWith(traceback_start)) {
    in_traceback_ = true;
  } else if (in_traceback_ && !line.isEmpty() && !line.front().isSpace()) {
    // The frames are indented; the first line that is not is the exception and its message.
    failure_.reason = line.trimmed().toString();
    in_traceback_ = false;
  }

  const Phrase* phrase = phrase_in(line);
  if (phrase == nullptr)
    return;
  if (const auto* step = std::get_if<WriteStep>(&phrase->meaning)) {
    writing_began_ = writing_began_ || *step == WriteStep::writing;
    wrote_ = wrote_ || *step == WriteStep::wrote;
    verified_ = verified_ || *step == WriteStep::verified;
    return;
  }
  FailureCause cause = std::get<FailureCause>(phrase->meaning);
  if (writing_began_ && phrase->once_writing)
    cause = *phrase->once_writing;
  if (cause == FailureCause::other || (phrase->details && !phrase->details(line, failure_)))
    return;
  failure_.cause = cause;
}

namespace {

// Joining a group gives root nothing: root may read and write any file, so what keeps the port
// from it is something else.
QString permission_advice(const QString& port, const PortState& port_state) {
  if (port_state.as_root)
    return QStringLiteral("%1 could not be opened although the program runs as root, whom file "
                          "permissions do not stop: a security policy, or a container without "
                          "the device, keeps it out.")
        .arg(port);
  if (port_state.group.isEmpty())
    return QStringLiteral("You may not read and write %1: join the group that owns it (ls -l %1 "
                          "shows it) with sudo usermod -aG GROUP \"$USER\", then log out and in "
                          "again.")
        .arg(port);
  if (port_state.roots_group)
    return QStringLiteral("You may not read and write %1, which belongs to the group %2, which no "
                          "user should join: ask the computer's administrator for access.")
        .arg(port, port_state.group);
  if (!port_state.group_may_read_and_write)
    return QStringLiteral("You may not read and write %1, and neither may its group %2, so "
                          "joining a group does not help: ask the computer's administrator for "
                          "access.")
        .arg(port, port_state.group);
  return QStringLiteral("You may not read and write %1, which belongs to the group %2: join that "
                        "group with sudo usermod -aG %2 \"$USER\", then log out and in again.")
      .arg(port, port_state.group);
}

QString found_at_start_up(const QStringList& ports_found) {
  return ports_found.isEmpty() ? QStringLiteral("(none was found at start-up)")
                               : QStringLiteral("and pick its port (found at start-up: %1)")
                                     .arg(ports_found.join(", "));
}

QString nothing_at_the_port_advice(const QString& port, const QStringList& ports_found) {
  return QStringLiteral("There is no device %1: check that the adapter is plugged in %2. An "
                        "adapter plugged in since start-up is not listed, but its port can be "
                        "typed.")
      .arg(port, found_at_start_up(ports_found));
}

// A name that no device can have: the advice is to check the name, not the adapter or a group.
QString impossible_name_advice(const QString& port, PortLook look, const QStringList& ports_found) {
  return QStringLiteral("%1 cannot be a device: %2. Check the name, and that the adapter is "
                        "plugged in %3.")
      .arg(port,
           look == PortLook::name_too_long
               ? QStringLiteral("the name is longer than the system allows")
               : QStringLiteral("its symbolic links lead round in a loop"),
           found_at_start_up(ports_found));
}

// A folder on the way that may not be searched: the port's own group is beside the point.
QString closed_folder_advice(const QString& port, const PortState& port_state) {
  const QString folder = port_state.closed_folder.isEmpty()
                             ? QStringLiteral("a folder on the way to it")
                             : QStringLiteral("the folder %1").arg(port_state.closed_folder);
  return QStringLiteral("%1 cannot be reached: you may not look into %2, so joining the port's "
                        "group does not help. Pick a port under /dev, or ask the computer's "
                        "administrator for access.")
      .arg(port, folder);
}

// The advice after the tool could not open the port, by what a look at its path shows.
QString port_advice(FailureCause cause, const QString& port, const PortState& port_state,
                    const QStringList& ports_found) {
  // An address, or no port at all: nothing to look at, and no file's permissions to mend.
  if (!port_state.is_path)
    return {};
  switch (port_state.look) {
  case PortLook::missing:
    // Denied, and gone since: the tool's reason stands, the group is no longer known.
    return cause == FailureCause::permission_denied ? permission_advice(port, port_state)
                                                    : nothing_at_the_port_advice(port, ports_found);
  case PortLook::closed_off:
    return closed_folder_advice(port, port_state);
  case PortLook::name_too_long:
  case PortLook::link_loop:
    return impossible_name_advice(port, port_state.look, ports_found);
  case PortLook::unknown:
    return {};
  case PortLook::found:
    break;
  }
  // One that may be used was busy, or is no serial port: nothing to add to the tool's words.
  if (cause == FailureCause::permission_denied || !port_state.may_read_and_write)
    return permission_advice(port, port_state);
  return {};
}

QString port_busy_advice(const QString& port, const QList<PortUser>& users) {
  QStringList named;
  for (const PortUser& user : users)
    named.append(QStringLiteral("%1, process %2").arg(user.program).arg(user.pid));
  return QStringLiteral("Another program is using %1 (%2): close %3, then flash again.")
      .arg(port,
           named.isEmpty() ? QStringLiteral("a serial monitor, or another flasher")
                           : named.join(QStringLiteral("; ")),
           named.size() > 1 ? QStringLiteral("them") : QStringLiteral("it"));
}

// What the advice for a failure is made from.
struct AdviceFacts {
  const Failure& failure;
  const QString& board;
  const QString& port;
  const PortState& port_state;
  const QStringList& ports_found;
};

// The tool may not say why the port could not be opened; the port's path does.
QString unopened_port_advice(const AdviceFacts& facts) {
  return port_advice(facts.failure.cause, facts.port, facts.port_state, facts.ports_found);
}

QString board_silent_advice(const AdviceFacts& facts) {
  return QStringLiteral("The board did not answer: put it in download mode (hold FLASH or BOOT, "
                        "or GPIO0 low, while pressing RESET or while plugging it in), check that "
                        "%1, and try another cable, as some USB cables carry power only.")
      .arg(facts.port.isEmpty() ? QStringLiteral("the board's port is picked")
                                : QStringLiteral("%1 is the board's port").arg(facts.port));
}

QString link_dropped_advice(const AdviceFacts&) {
  return QStringLiteral("The connection to the board was lost during the write: check the "
                        "cable and the board's power, then flash again; until a flash "
                        "succeeds, the board's old firmware may be gone.");
}

QString wrong_chip_advice(const AdviceFacts& facts) {
  // Every chip the tool knows is named "ESP...", hence "an".
  return QStringLiteral("%1 is an %2, not an %3: the firmware of %4 is for %3 boards. Check "
                        "that the board plugged in is the one picked.")
      .arg(facts.port.isEmpty() ? QStringLiteral("The board")
                                : QStringLiteral("The board at %1").arg(facts.port),
           facts.failure.chip_found, facts.failure.chip_expected, facts.board);
}

QString image_too_big_advice(const AdviceFacts& facts) {
  // The tool checks the image's size against the flash size it is told before it writes
  // anything; both come from the catalogue's entry (the size by default when the entry gives
  // none).
  return QStringLiteral(
             "The image (%1 bytes) is larger than the flash the catalogue gives for %2 (%3 "
             "bytes): the catalogue's entry is at fault. Nothing was written to the board.")
      .arg(grouped(facts.failure.image_bytes), facts.board, grouped(facts.failure.flash_bytes));
}

// The speed is fixed, so the line is what can be mended.
QString serial_noise_advice(const AdviceFacts&) {
  return QStringLiteral("What came from the board was garbled on the way: try a shorter or "
                        "better USB cable, plugged straight into another USB port of the "
                        "computer rather than a hub, then flash again.");
}

// The advice for each cause that has one; a cause without a row has none.
const struct {
  FailureCause cause;
  QString (*advice)(const AdviceFacts& facts);
} advice_for[] = {
    {FailureCause::permission_denied, unopened_port_advice},
    {FailureCause::port_not_opened, unopened_port_advice},
    {FailureCause::port_busy,
     [](const AdviceFacts& facts) { return port_busy_advice(facts.port, facts.port_state.users); }},
    {FailureCause::board_silent, board_silent_advice},
    {FailureCause::link_dropped, link_dropped_advice},
    {FailureCause::wrong_chip, wrong_chip_advice},
    {FailureCause::image_too_big, image_too_big_advice},
    {FailureCause::serial_noise, serial_noise_advice},
};

} // namespace

QString advice_line(const Failure& failure, const QString& board, const QString& port,
                    const PortState& port_state, const QStringList& ports_found) {
  for (const auto& row : advice_for)
    if (row.cause == failure.cause)
      return row.advice({failure, board, port, port_state, ports_found});
  return {};
}

QString no_port_advice() {
  return QStringLiteral(
      "Pick the adapter's port from the port list, or type it, then flash again.");
}
