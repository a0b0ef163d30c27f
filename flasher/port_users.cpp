// The look through /proc for the programs that hold a port open.
#include "port_users.h"

#include "proc_walk.h"

#include <QFile>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool has_open(const QByteArray& fd_folder, const struct stat& port) {
  bool found = false;
  for_each_numbered_entry(fd_folder, [&](const char* fd) {
    // stat follows the link to the open file itself, whatever name it was opened by.
    struct stat open_file {};
    found = ::stat((fd_folder + '/' + fd).constData(), &open_file) == 0 &&
            open_file.st_dev == port.st_dev && open_file.st_ino == port.st_ino;
    return !found;
  });
  return found;
}

QString command_name(const QByteArray& process_folder) {
  QFile comm(QString::fromLatin1(process_folder + "/comm"));
  if (!comm.open(QIODevice::ReadOnly))
    return QStringLiteral("unknown");
  return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

} // namespace

QList<PortUser> programs_using(const QString& port) {
  struct stat port_status {};
  if (port.isEmpty() || ::stat(QFile::encodeName(port).constData(), &port_status) != 0)
    return {};
  QList<PortUser> users;
  const qint64 this_process = ::getpid();
  for_each_numbered_entry("/proc", [&](const char* pid) {
    const QByteArray folder = QByteArray("/proc/") + pid;
    if (const qint64 number = QByteArray(pid).toLongLong();
        number != this_process && has_open(folder + "/fd", port_status))
      users.append({command_name(folder), number});
    return true;
  });
  std::sort(users.begin(), users.end(),
            [](const PortUser& a, const PortUser& b) { return a.pid < b.pid; });
  return users;
}
