// The program's looks at the port as an ordinary user sees the system, for tests that run as
// root, who may look into everything: started as root, it drops to the uid and gid given before
// it does anything else.
//   as_another_user UID look-at-port PORT
//     prints what look_at_port finds, one "name value" a line
//   as_another_user UID programs-using PORT
//     starts a program of its own that holds PORT open, then prints "own PID" for it and
//     "program NAME PID" for each program that programs_using names
//   as_another_user UID advice-when-denied PORT
//     prints the line of advice a run gives when the tool was denied PORT
// Exits 0 once it has printed, 2 on a wrong command line, 3 when it cannot become that user.
#include "advice.h"
#include "port.h"

#include <QProcess>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <unistd.h>

namespace {

bool become(uid_t user) {
  if (::geteuid() != 0)
    return ::geteuid() == user;
  return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0 &&
         ::geteuid() == user && ::getegid() == user;
}

void look_at(const QString& port) {
  const PortState state = look_at_port(port);
  std::printf("look %d\nclosed_folder %s\nas_root %d\nmay_read_and_write %d\ngroup %s\n",
              static_cast<int>(state.look), qPrintable(state.closed_folder), state.as_root,
              state.may_read_and_write, qPrintable(state.group));
}

void advise_when_denied(const QString& port) {
  const Failure denied{.cause = FailureCause::permission_denied,
                       .reason = QStringLiteral("[Errno 13] Permission denied: '%1'").arg(port)};
  std::printf("%s\n", qPrintable(advice_line(denied, QStringLiteral("NodeMCU"), port,
                                             look_at_port(port), {})));
}

int list_users(const QString& port) {
  QProcess holder;
  holder.setStandardInputFile(port);
  holder.start(QStringLiteral("sleep"), {QStringLiteral("30")});
  if (!holder.waitForStarted(10000))
    return 3;
  std::printf("own %lld\n", holder.processId());
  for (const PortUser& user : programs_using(port))
    std::printf("program %s %lld\n", qPrintable(user.program), user.pid);
  holder.kill();
  holder.waitForFinished(10000);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s UID look-at-port|programs-using|advice-when-denied PORT\n",
                 argv[0]);
    return 2;
  }
  if (!become(static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10)))) {
    std::perror("cannot become that user");
    return 3;
  }
  const QString port = QString::fromLocal8Bit(argv[3]);
  if (std::strcmp(argv[2], "look-at-port") == 0) {
    look_at(port);
    return 0;
  }
  if (std::strcmp(argv[2], "programs-using") == 0)
    return list_users(port);
  if (std::strcmp(argv[2], "advice-when-denied") == 0) {
    advise_when_denied(port);
    return 0;
  }
  std::fprintf(stderr, "%s: unknown command %s\n", argv[0], argv[2]);
  return 2;
}
