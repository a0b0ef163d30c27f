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

// The first folder on the way to `path` that this user may not search, found as the failed look
// found it: by stat(2) of the folder's own entry ".", which needs leave to search the folder and
// every one before it. Empty when every one may be searched now.
QString first_closed_folder(const QByteArray& path) {
  const auto closed = [](const QByteArray& folder) {
    struct stat status {};
    return ::stat((folder + "/.").constData(), &status) != 0 && errno == EACCES;
  };
  QByteArray folder = path.startsWith('/') ? QByteArray("/") : QByteArray(".");
  if (closed(folder))
    return QFile::decodeName(folder);
  for (const QByteArray& name :
       path.left(std::max<qsizetype>(path.lastIndexOf('/'), 0)).split('/')) {
    if (name.isEmpty() || name == ".")
      continue;
    folder = folder == "." ? name : folder + (folder == "/" ? "" : "/") + name;
    if (closed(folder))
      return QFile::decodeName(folder);
  }
  return {};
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
  state.as_root = ::geteuid() == 0;
  const QByteArray path = QFile::encodeName(port_name);
  struct stat status {};
  if (::stat(path.constData(), &status) != 0) {
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
      state.look = PortLook::missing;
      break;
    case EACCES:
      state.look = PortLook::closed_off;
      state.closed_folder = first_closed_folder(path);
      break;
    case ENAMETOOLONG:
      state.look = PortLook::name_too_long;
      break;
    case ELOOP:
      state.look = PortLook::link_loop;
      break;
    default:
      state.look = PortLook::unknown;
      break;
    }
    return state;
  }
  state.look = PortLook::found;
  state.may_read_and_write = may_read_and_write(path);
  const std::optional<QByteArray> group = group_name(status.st_gid);
  state.group = group ? QString::fromLocal8Bit(*group) : QString::number(status.st_gid);
  state.roots_group = status.st_gid == 0;
  state.group_may_read_and_write =
      !state.roots_group && (status.st_mode & S_IRGRP) && (status.st_mode & S_IWGRP);
  return state;
}
