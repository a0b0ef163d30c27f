// The flashing tool's lookup, its check before a run, and its process group.
#include "flashing_tool.h"

#include "proc_walk.h"
#include "signal_name.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSet>
#include <QStandardPaths>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <paths.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The names the flashing tool goes by, in the order they are looked for: the program's own,
// which is unambiguous, then the one that distributions install and that esptool 5 prefers.
const QString tool_names[] = {QStringLiteral("esptool.py"), QStringLiteral("esptool")};

// How often a process that is being waited for is looked at, so that a request to stop, or the
// end of a process that is not this program's child, is seen promptly.
constexpr std::chrono::milliseconds poll_interval{20};
constexpr std::chrono::milliseconds group_poll_interval{10};
// How long the rest of a group is waited for after SIGKILL, which none can ignore but a
// process stuck in a driver can take its time to obey.
constexpr std::chrono::milliseconds after_kill_limit{2000};
// What is kept of a check's output for the message box: its last lines are what say why.
constexpr qsizetype kept_output = 64 * 1024;
constexpr qsizetype kept_lines = 3;
constexpr qsizetype longest_line = 300;

int milliseconds_left(const QDeadlineTimer& deadline, std::chrono::milliseconds at_most) {
  return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, at_most.count()));
}

// Whether the process /proc/`pid` is a member of `group` that is alive, from its stat file.
bool is_live_member(const char* pid, pid_t group) {
  const QByteArray path = QByteArray("/proc/") + pid + "/stat";
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char stat[512];
  const ssize_t length = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (length <= 0)
    return false;
  stat[length] = '\0';
  // "pid (name) state ppid pgrp ...", where the name may hold spaces and parentheses.
  const char* const after_name = std::strrchr(stat, ')');
  char state = 0;
  int parent = 0, process_group = 0;
  return after_name != nullptr &&
         std::sscanf(after_name + 1, " %c %d %d", &state, &parent, &process_group) == 3 &&
         process_group == group && state != 'Z' && state != 'X';
}

// Whether a process of the group is alive: a zombie is not. Where nothing reaps the orphans of
// a group (the init of some containers does not), a zombie that stays forever would otherwise
// be waited for at every stop.
bool group_has_live_member(pid_t group) {
  if (::kill(-group, 0) != 0)
    return false; // none left, or none this user may end
  bool alive = false;
  const bool listed = for_each_numbered_entry("/proc", [&alive, group](const char* pid) {
    alive = is_live_member(pid, group);
    return !alive;
  });
  return alive || !listed;
}

// The folders of the search path as Qt's own lookup reads them: PATH split at each colon with
// empty entries left out (a shell would take one for the working folder), and the C library's
// default where PATH is not set at all.
QStringList search_path_folders() {
  QByteArray path = qgetenv("PATH");
  if (path.isNull()) {
#if defined(_PATH_DEFPATH)
    path = _PATH_DEFPATH;
#elif defined(_CS_PATH)
    path.resize(static_cast<qsizetype>(::confstr(_CS_PATH, nullptr, 0)));
    ::confstr(_CS_PATH, path.data(), static_cast<size_t>(path.size()) + 1);
#endif
  }
  QStringList folders;
  for (const QString& entry :
       QString::fromLocal8Bit(path).split(QDir::listSeparator(), Qt::SkipEmptyParts))
    folders.append(QDir::cleanPath(entry));
  return folders;
}

// Every file that may be the tool, in the order they are tried: each executable file named
// esptool.py along the search path, then each named esptool. Each folder is searched by Qt's
// own rule for what is an executable file; a file that the search path reaches twice under one
// name (a folder listed twice, or /bin beside /usr/bin where one is a link to the other) is
// tried once.
QList<FlashingTool> tools_on_search_path() {
  const QStringList folders = search_path_folders();
  QList<FlashingTool> found;
  for (const QString& name : tool_names) {
    QSet<QPair<dev_t, ino_t>> seen;
    for (const QString& folder : folders) {
      const QString path = QStandardPaths::findExecutable(name, {folder});
      struct stat status {};
      if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0)
        continue;
      if (!seen.contains({status.st_dev, status.st_ino})) {
        seen.insert({status.st_dev, status.st_ino});
        found.append({name, path});
      }
    }
  }
  return found;
}

} // namespace

ToolProcess::ToolProcess(std::chrono::milliseconds grace) : grace_(grace) {}

ToolProcess::~ToolProcess() {
  end();
}

void ToolProcess::start(const QString& program, const QStringList& arguments) {
  auto environment = QProcessEnvironment::systemEnvironment();
  // Without this, recent esptool releases started from a terminal write colour and cursor
  // codes into the pipe and hold progress lines back.
  environment.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
  process_.setProcessEnvironment(environment);
  // The group is made in the child before it execs, so that it exists before the tool can start
  // anything of its own; its number is the child's pid.
  process_.setChildProcessModifier([] { ::setpgid(0, 0); });
  process_.start(program, arguments);
  group_ = static_cast<pid_t>(process_.processId());
}

bool ToolProcess::anything_left() {
  return process_.state() != QProcess::NotRunning || group_has_live_member(group_);
}

bool ToolProcess::wait_until_gone(std::chrono::milliseconds limit) {
  const QDeadlineTimer deadline(limit);
  for (;;) {
    if (!anything_left())
      return true;
    if (deadline.hasExpired())
      return false;
    // The child itself is waited for by Qt; the rest of the group are not this program's
    // children, and there is nothing to wait on for them but a look now and then.
    if (process_.state() != QProcess::NotRunning)
      process_.waitForFinished(milliseconds_left(deadline, poll_interval));
    else
      std::this_thread::sleep_for(group_poll_interval);
  }
}

bool ToolProcess::end() {
  if (group_ == 0 || !anything_left())
    return false;
  ::kill(-group_, SIGTERM);
  ::kill(-group_, SIGCONT);
  if (wait_until_gone(grace_))
    return true;
  ::kill(-group_, SIGKILL);
  process_.waitForFinished(-1);
  wait_until_gone(after_kill_limit);
  return true;
}

ToolCheck::ToolCheck(std::chrono::milliseconds limit, StopFlag stop)
    : candidates_(tools_on_search_path()), limit_(limit), stop_(stop) {
  // The file found is what is started, by its path, so that the search path is read once.
  start_check();
}

ToolCheck::~ToolCheck() = default;

void ToolCheck::start_check() {
  check_.reset();
  if (next_ >= candidates_.size())
    return;
  // A check is ended at once when it must be: it has nothing to tidy up.
  check_ = std::make_unique<ToolProcess>(std::chrono::milliseconds(0));
  QProcess& process = check_->process();
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  deadline_ = QDeadlineTimer(limit_);
  // Not waited for here: whether it started is learnt with the rest, once it is judged.
  check_->start(candidates_[next_].path, {QStringLiteral("version")});
}

QString ToolCheck::judge() {
  const FlashingTool& tool = candidates_[next_];
  QProcess& process = check_->process();
  QByteArray output;
  const auto keep_output = [&output, &process] {
    output += process.readAll();
    if (output.size() > kept_output)
      output.remove(0, output.size() - kept_output);
  };
  bool in_time = true;
  for (;;) {
    // Once the time is up this only looks: a check that ended while the catalogue was fetched
    // is seen to have ended, not taken for one that is late.
    process.waitForFinished(milliseconds_left(deadline_, poll_interval));
    keep_output();
    if (process.state() == QProcess::NotRunning)
      break;
    if (stop_.requested()) {
      check_.reset();
      return {};
    }
    if (deadline_.hasExpired()) {
      in_time = false;
      check_->end();
      keep_output();
      break;
    }
  }
  if (process.error() == QProcess::FailedToStart)
    return QStringLiteral("%1 could not be started (%2).").arg(tool.path, process.errorString());
  const QProcess::ExitStatus status = process.exitStatus();
  const int code = process.exitCode();
  check_.reset(); // and with it whatever the check left running
  QString how;
  if (!in_time)
    how = QStringLiteral("did not end within %1 seconds, so it was stopped")
              .arg(std::chrono::duration<double>(limit_).count());
  else if (status == QProcess::CrashExit)
    how = QStringLiteral("was ended by %1").arg(signal_name(code));
  else if (code != 0)
    how = QStringLiteral("ended with exit status %1").arg(code);
  else
    return {};
  const QString words = last_words(output);
  return QStringLiteral("%1 cannot run: \"%2 version\" %3.").arg(tool.path, tool.name, how) +
         (words.isEmpty() ? QStringLiteral(" It wrote nothing.") : " It wrote:\n" + words);
}

ToolLookup ToolCheck::verdict() {
  if (candidates_.isEmpty())
    return {std::nullopt,
            QStringLiteral("neither %1 nor %2 was found on the search path (PATH). Install "
                           "esptool: sudo apt-get install esptool on Debian 13 and later, pipx "
                           "install esptool on Debian 12.")
                .arg(tool_names[0], tool_names[1])};
  QStringList problems;
  while (next_ < candidates_.size()) {
    const QString problem = judge();
    if (stop_.requested())
      return {};
    if (problem.isEmpty())
      return {candidates_[next_], {}};
    problems.append(problem);
    ++next_;
    start_check();
  }
  return {std::nullopt, problems.join(QLatin1Char('\n')) +
                            QStringLiteral("\nInstall esptool again (if pipx installed it: pipx "
                                           "reinstall esptool).")};
}

QString last_words(const QByteArray& output) {
  QStringList lines;
  for (QString line : QString::fromLocal8Bit(output).split(QLatin1Char('\n'))) {
    if (line.endsWith(QLatin1Char('\r')))
      line.chop(1);
    QString shown;
    for (const QChar c : line) {
      if (c == QLatin1Char('\r'))
        shown += QStringLiteral("\\r");
      else if ((c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7f)
        shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
      else
        shown += c;
    }
    shown = shown.trimmed();
    if (shown.size() > longest_line)
      shown = shown.left(longest_line) + QStringLiteral("...");
    if (!shown.isEmpty())
      lines.append(shown);
  }
  return lines.mid(std::max<qsizetype>(0, lines.size() - kept_lines)).join(QLatin1Char('\n'));
}
