// The flashing tool as a child process, run in a process group of its own, so that whatever it
// starts ends with it.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <sys/types.h>

// The flashing tool as found on the search path.
struct FlashingTool {
  QString name; // as the command line and the program's own lines name it
  QString path; // the file that is started
};

// A child process in a process group of its own. Ending it ends the whole group: a wrapper
// script that does not exec (as some ways of installing the tool make) would otherwise leave
// the tool it started running on its own, holding the serial port. Whatever is left of the group
// when this goes, after the child itself has exited, is ended too.
class ToolProcess {
public:
  // `grace` is how long the group is given to end after SIGTERM before it is killed.
  explicit ToolProcess(std::chrono::milliseconds grace);
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  QProcess& process() { return process_; }
  // Starts `program` in a new process group, with NO_COLOR set. Whether it could be started,
  // process().waitForStarted() tells, with Qt's reason in process().errorString().
  void start(const QString& program, const QStringList& arguments);
  // SIGTERM (and SIGCONT, for a member that was stopped) to the group, then SIGKILL once the
  // grace period has passed with any of it still alive. Returns once the group is gone, or at
  // most a short while after the SIGKILL for a process stuck in the kernel.
  void end();

private:
  bool anything_left();
  bool wait_until_gone(std::chrono::milliseconds limit);

  QProcess process_;
  std::chrono::milliseconds grace_;
  pid_t group_ = 0;
};
