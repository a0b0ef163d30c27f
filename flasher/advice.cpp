// The closing line after a failed flash, and the advice that follows it.
#include "advice.h"

#include <QLatin1StringView>
#include <cstring>

namespace {

// What one line of the tool's output may be a sign of.
enum class Sign { none, writing, port_not_opened, board_silent, serial_exception };

struct Wording {
  QLatin1StringView text;
  Sign sign;
};

// How esptool 3.x, 4.x and 5.x word what the advice is about, as their recorded sessions show
// (tests/esptool-output/). The first that a line contains counts. Every line read is matched,
// so the search keeps to the exact case, which costs a fraction of a case-blind one.
const Wording wordings[] = {
    // pySerial's own words, which every release passes on: 3.x as the last line of a traceback
    // ("serial.serialutil.SerialException: [Errno 13] could not open port /dev/ttyUSB0: ..."),
    // 4.x and 5.x in brackets below their own line; capitalised for an address.
    {QLatin1StringView("could not open port"), Sign::port_not_opened},
    {QLatin1StringView("Could not open port"), Sign::port_not_opened},
    // 4.x and 5.x: "A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or
    // doesn't exist."
    {QLatin1StringView("the port is busy or doesn't exist"), Sign::port_not_opened},
    // Every release: "A fatal error occurred: Failed to connect to ESP8266: No serial data
    // received." ("... to Espressif device" where the chip is not named).
    {QLatin1StringView("Failed to connect to ESP"), Sign::board_silent},
    {QLatin1StringView("Failed to connect to Espressif"), Sign::board_silent},
    // 4.x and 5.x: "A serial exception error occurred: read failed: socket disconnected"; 3.x
    // ends with pySerial's exception itself ("serial.serialutil.SerialException: ...").
    {QLatin1StringView("A serial exception error occurred"), Sign::serial_exception},
    {QLatin1StringView("SerialException"), Sign::serial_exception},
    // The progress lines of every release; the same words move the bar.
    {QLatin1StringView("Writing at 0x"), Sign::writing},
};

Sign sign_of(QStringView line) {
  for (const Wording& wording : wordings)
    if (line.contains(wording.text))
      return wording.sign;
  return Sign::none;
}

} // namespace

QString closing_line(const QString& tool, QProcess::ExitStatus status, int code) {
  // On Unix, QProcess reports the number of the signal that ended the process as its exit code.
  if (status == QProcess::CrashExit) {
    const char* const description = sigdescr_np(code);
    return QStringLiteral("%1 was ended by signal %2 (%3).")
        .arg(tool)
        .arg(code)
        .arg(QString::fromLocal8Bit(description ? description : "unknown signal"));
  }
  if (code != 0)
    return QStringLiteral("%1 failed (exit status %2); its messages above say why.")
        .arg(tool)
        .arg(code);
  return {};
}

void FailureReader::see(QStringView line) {
  switch (sign_of(line)) {
  case Sign::none:
    return;
  case Sign::writing:
    writing_began_ = true;
    return;
  case Sign::port_not_opened:
    // Both of 4.x's lines say that the port could not be opened; one of them may say why.
    if (line.contains(QLatin1StringView("Permission denied")))
      cause_ = FailureCause::permission_denied;
    else if (cause_ != FailureCause::permission_denied)
      cause_ = FailureCause::port_not_opened;
    return;
  case Sign::board_silent:
    // A board that stops answering in the middle of the write has lost its link, whatever
    // the tool's attempt to reconnect then says.
    cause_ = writing_began_ ? FailureCause::link_dropped : FailureCause::board_silent;
    return;
  case Sign::serial_exception:
    if (writing_began_)
      cause_ = FailureCause::link_dropped;
    return;
  }
}

namespace {

QString permission_advice(const QString& port, const PortLook& look) {
  if (look.group.isEmpty())
    return QStringLiteral("You may not read and write %1: join the group that owns it (ls -l %1 "
                          "shows it) with sudo usermod -aG GROUP \"$USER\", then log out and in "
                          "again.")
        .arg(port);
  if (!look.group_may_read_and_write)
    return QStringLiteral("You may not read and write %1, and neither may its group %2, so "
                          "joining a group does not help: ask the computer's administrator for "
                          "access.")
        .arg(port, look.group);
  return QStringLiteral("You may not read and write %1, which belongs to the group %2: join that "
                        "group with sudo usermod -aG %2 \"$USER\", then log out and in again.")
      .arg(port, look.group);
}

QString nothing_at_the_port_advice(const QString& port, const QStringList& ports_found) {
  const QString found =
      ports_found.isEmpty()
          ? QStringLiteral("(none was found at start-up)")
          : QStringLiteral("and pick its port (found at start-up: %1)").arg(ports_found.join(", "));
  return QStringLiteral("There is no device %1: check that the adapter is plugged in %2. An "
                        "adapter plugged in after the program started is listed only after a "
                        "restart, but its port can be typed now.")
      .arg(port, found);
}

} // namespace

QString advice_line(FailureCause cause, const QString& port, const PortLook& look,
                    const QStringList& ports_found) {
  switch (cause) {
  case FailureCause::other:
    return {};
  case FailureCause::permission_denied:
    return permission_advice(port, look);
  case FailureCause::port_not_opened:
    // The tool does not say why; the port does. One that may be used was busy, or is no
    // serial port: nothing to add to the tool's words.
    if (!look.is_path)
      return {};
    if (!look.exists)
      return nothing_at_the_port_advice(port, ports_found);
    if (!look.may_read_and_write)
      return permission_advice(port, look);
    return {};
  case FailureCause::board_silent:
    return QStringLiteral("The board did not answer: put it in download mode (hold FLASH or BOOT, "
                          "or GPIO0 low, while pressing RESET or while plugging it in), check that "
                          "%1, and try another cable, as some USB cables carry power only.")
        .arg(port.isEmpty() ? QStringLiteral("the board's port is picked")
                            : QStringLiteral("%1 is the board's port").arg(port));
  case FailureCause::link_dropped:
    return QStringLiteral("The connection to the board was lost during the write: check the "
                          "cable and the board's power, then flash again; until a flash "
                          "succeeds, the board's old firmware may be gone.");
  }
  return {};
}
