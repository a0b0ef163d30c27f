// The port's path, its owning group and the programs that hold it, read from the file system
// and /proc.
#include "port.h"

#include "accounts.h"
#include "proc_walk.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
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

bool user_may_read_and_write(const QByteArray& path) {
  return ::access(path.constData(), R_OK | W_OK) == 0;
}

PortState look_at_port(const QString& port_name, bool (*may_read_and_write)(const QByteArray&)) {
  PortState state;
  state.is_path = !port_name.isEmpty() && !port_name.contains(QLatin1String("://"));
  if (!state.is_path)
    return state;
  const QByteArray path = QFile::encodeName(port_name);
  struct stat status {};
  if (::stat(path.constData(), &status) != 0) {
    // Anything but a missing path (a folder on the way that may not be searched) leaves the
    // port's existence unknown, and the advice then does not say it is missing.
    state.exists = errno != ENOENT && errno != ENOTDIR;
    return state;
  }
  state.exists = true;
  state.may_read_and_write = may_read_and_write(path);
  const std::optional<QByteArray> group = group_name(status.st_gid);
  state.group = group ? QString::fromLocal8Bit(*group) : QString::number(status.st_gid);
  state.group_may_read_and_write =
      status.st_gid != 0 && (status.st_mode & S_IRGRP) && (status.st_mode & S_IWGRP);
  return state;
}
