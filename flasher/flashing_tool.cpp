// The flashing tool's process group.
#include "flashing_tool.h"

#include <QProcessEnvironment>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// How often a process that is being waited for is looked at, so that a request to stop, or the
// end of a process that is not this program's child, is seen promptly.
constexpr std::chrono::milliseconds poll_interval{100};
constexpr std::chrono::milliseconds group_poll_interval{10};
// How long the rest of a group is waited for after SIGKILL, which none can ignore but a
// process stuck in a driver can take its time to obey.
constexpr std::chrono::milliseconds after_kill_limit{2000};

int milliseconds_left(const QDeadlineTimer& deadline, std::chrono::milliseconds at_most) {
  return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, at_most.count()));
}

// Whether a process of the group is alive, from /proc: a zombie is not. Where nothing reaps
// the orphans of a group (the init of some containers does not), a zombie that stays forever
// would otherwise be waited for at every stop.
bool group_has_live_member(pid_t group) {
  if (::kill(-group, 0) != 0)
    return false; // none left, or none this user may end
  DIR* const proc = ::opendir("/proc");
  if (proc == nullptr)
    return true;
  bool alive = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
      continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    char stat[512];
    const ssize_t length = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (length <= 0)
      continue;
    stat[length] = '\0';
    // "pid (name) state ppid pgrp ...", where the name may hold spaces and parentheses.
    const char* const after_name = std::strrchr(stat, ')');
    char state = 0;
    int parent = 0, process_group = 0;
    if (after_name != nullptr &&
        std::sscanf(after_name + 1, " %c %d %d", &state, &parent, &process_group) == 3 &&
        process_group == group && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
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

void ToolProcess::end() {
  if (group_ == 0 || !anything_left())
    return;
  ::kill(-group_, SIGTERM);
  ::kill(-group_, SIGCONT);
  if (wait_until_gone(grace_))
    return;
  ::kill(-group_, SIGKILL);
  process_.waitForFinished(-1);
  wait_until_gone(after_kill_limit);
}
