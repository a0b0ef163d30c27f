// The serial port as the system sees it after the tool failed there: whether its path exists,
// who may read and write it, and which programs hold it open. The port is never opened here;
// only the flashing tool opens it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// A program that holds the port open.
struct PortUser {
  QString program; // its command name
  qint64 pid = 0;
};

// What stat(2) of the port's path found.
enum class PortLook {
  missing,       // nothing there, or a file where a folder should be (ENOENT, ENOTDIR)
  found,         // a file, looked at below
  closed_off,    // a folder on the way may not be searched by this user (EACCES)
  name_too_long, // no file can have that name here (ENAMETOOLONG)
  link_loop,     // its symbolic links lead round in a loop (ELOOP)
  unknown,       // any other failure, which says nothing of the port
};

// The port as the run found it after the failure, by looking at its path without opening it.
struct PortState {
  bool is_path = false; // a path on this system, rather than empty or an address ("socket://")
  PortLook look = PortLook::missing;
  QString closed_folder; // with closed_off: the first folder on the way this user may not search
  bool as_root = false;  // the program runs as root, whom joining a group gives nothing
  bool may_read_and_write = false; // for this user
  QString group; // the owning group's name (its number if it has none); empty when unknown
  bool roots_group = false; // the group is root's (number 0), which no user should join
  bool group_may_read_and_write = false; // and is not root's group
  QList<PortUser> users; // the programs of this user that have it open, as far as they are seen
};

// Whether this user may read and write the file at `path`, by access(2).
bool user_may_read_and_write(const QByteArray& path);

// What the port's path shows after a failure at the port: stat(2) for whether it is there (and
// if not, why), and for its owning group; `may_read_and_write` for this user's leave. The port is
// never opened; only the tool opens it.
PortState
look_at_port(const QString& port_name,
             bool (*may_read_and_write)(const QByteArray& path) = user_may_read_and_write);

// The processes of this user, other than this one, with a file descriptor open on the file at
// `port`, each once, in the order of their process numbers; found as fuser(1) finds them, by
// comparing the file behind each /proc/PID/fd entry with the port's device and inode. Other
// users' processes cannot be looked into, and are left out. Empty when the port is no file here.
QList<PortUser> programs_using(const QString& port);
