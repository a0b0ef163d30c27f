// The flashing tool as a child process: found on the search path, judged by running it before
// anything is downloaded, and run in a process group of its own, so that whatever it starts
// ends with it.
#pragma once

#include "stop_flag.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <sys/types.h>

// The flashing tool as found on the search path.
struct FlashingTool {
  QString name; // as the command line and the program's own lines name it
  QString path; // the file that is started
};

// A child process in a process group of its own, all of which ends with it: a wrapper script
// that does not exec (some ways of installing the tool make one) would otherwise leave the real
// tool running, holding the serial port.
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
  // most a short while after the SIGKILL for a process stuck in the kernel; true when anything
  // of the group was still alive to be ended.
  bool end();

private:
  bool anything_left();
  bool wait_until_gone(std::chrono::milliseconds limit);

  QProcess process_;
  std::chrono::milliseconds grace_;
  pid_t group_ = 0;
};

// What the run learnt of the tool before downloading anything.
struct ToolLookup {
  std::optional<FlashingTool> tool;
  QString problem; // why none can run, in plain words, when `tool` is empty
};

// Judges the tool by running "<tool> version", which every esptool release answers with status
// 0, and which needs the tool's interpreter and every module it imports. Every executable file
// named esptool.py along the search path is a candidate, in the path's order, then every one
// named esptool: an installation that cannot run early on the path does not hide one that can
// later on it. The check of the first starts when this is made, so that it runs while the
// catalogue is fetched; verdict() collects it, and tries the next while one cannot run.
class ToolCheck {
public:
  // `limit`: how long each check may take from its start; `stop`: set when the user quits.
  ToolCheck(std::chrono::milliseconds limit, StopFlag stop);
  ToolCheck(const ToolCheck&) = delete;
  ToolCheck& operator=(const ToolCheck&) = delete;
  ~ToolCheck();

  // Neither name is on the search path: verdict() says so at once.
  bool none_found() const { return candidates_.isEmpty(); }
  // The first candidate whose check exits with status 0; otherwise the words of every one
  // tried, each naming its file. Empty, with no problem, when the user quit while it waited.
  ToolLookup verdict();

private:
  void start_check();
  // Why the running check shows the tool cannot run; empty when it ran fine.
  QString judge();

  QList<FlashingTool> candidates_;
  qsizetype next_ = 0; // the candidate being checked, or to check next
  std::unique_ptr<ToolProcess> check_;
  QDeadlineTimer deadline_;
  std::chrono::milliseconds limit_;
  StopFlag stop_;
};

// The last few lines of what a tool wrote, for a message box: each trimmed, with control
// characters shown as escapes (a carriage return that a script's first line ends in must be
// seen, not obeyed). Empty when it wrote nothing but white space.
QString last_words(const QByteArray& output);
