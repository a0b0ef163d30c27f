// The look through /proc for the programs that hold a port open.
#include "port_users.h"

#include <QFile>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, CloseDirectory>;

Directory open_directory(const QByteArray& path) {
  return Directory(::opendir(path.constData()));
}

bool is_number(const char* name) {
  return *name != '\0' && std::all_of(name, name + std::strlen(name),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool has_open(const QByteArray& fd_folder, const struct stat& port) {
  const Directory fds = open_directory(fd_folder);
  if (!fds)
    return false; // another user's process, or one that has just ended
  while (const dirent* entry = ::readdir(fds.get())) {
    if (!is_number(entry->d_name))
      continue;
    // stat follows the link to the open file itself, whatever name it was opened by.
    struct stat open_file {};
    if (::stat((fd_folder + '/' + entry->d_name).constData(), &open_file) == 0 &&
        open_file.st_dev == port.st_dev && open_file.st_ino == port.st_ino)
      return true;
  }
  return false;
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
  const Directory processes = open_directory("/proc");
  if (!processes)
    return {};
  const qint64 own_pid = ::getpid();
  while (const dirent* entry = ::readdir(processes.get())) {
    if (!is_number(entry->d_name))
      continue;
    const qint64 pid = QByteArray(entry->d_name).toLongLong();
    const QByteArray folder = QByteArray("/proc/") + entry->d_name;
    if (pid != own_pid && has_open(folder + "/fd", port_status))
      users.append({command_name(folder), pid});
  }
  std::sort(users.begin(), users.end(),
            [](const PortUser& a, const PortUser& b) { return a.pid < b.pid; });
  return users;
}
