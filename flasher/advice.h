// What the program says when the flashing tool has failed: the closing line, and one line of
// advice for the failures a beginner meets most, read from the tool's own output. No I/O here:
// what the run knows of the port is handed in.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QStringView>

// The program's own words when the tool failed, or nothing when it succeeded; `tool` is the
// name the tool was found by. The tool's own messages above say what went wrong; this says that
// it did, which a tool that ends in the middle of its progress lines, or writes its errors where
// they are easily missed, does not.
QString closing_line(const QString& tool, QProcess::ExitStatus status, int code);

// What the tool's output says went wrong, as far as the advice cares.
enum class FailureCause {
  other,             // none of the below; no advice
  port_not_opened,   // the port could not be opened, for a reason the output does not give
  permission_denied, // the port could not be opened: permission denied
  board_silent,      // the port opened, but the board did not answer
  link_dropped,      // the link failed after writing had begun
};

// Reads the tool's output line by line, each line as shown, and tells the cause of a failure.
// The last sign of a failure in the output decides, as the tool's fatal error comes last.
class FailureReader {
public:
  void see(QStringView line);
  FailureCause cause() const { return cause_; }

private:
  bool writing_began_ = false;
  FailureCause cause_ = FailureCause::other;
};

// The port as the run found it after the failure, by looking at its path without opening it.
struct PortLook {
  bool is_path = false; // a path on this system, rather than empty or an address ("socket://")
  bool exists = false;
  bool may_read_and_write = false; // for this user
  QString group; // the owning group's name (its number if it has none); empty when unknown
  bool group_may_read_and_write = false; // and is not root's group, which no user should join
};

// The line of advice for a failed run, or nothing. `port` is the port as the user typed it;
// `ports_found` the adapters offered at start-up.
QString advice_line(FailureCause cause, const QString& port, const PortLook& look,
                    const QStringList& ports_found);
