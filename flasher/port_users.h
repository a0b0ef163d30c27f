// Which programs have the serial port open, for the advice after the tool found it held.
#pragma once

#include "advice.h"

#include <QList>
#include <QString>

// The processes of this user, other than this one, with a file descriptor open on the file at
// `port`, each once, in the order of their process numbers; found as fuser(1) finds them, by
// comparing the file behind each /proc/PID/fd entry with the port's device and inode. Other
// users' processes cannot be looked into, and are left out. Empty when the port is no file here.
QList<PortUser> programs_using(const QString& port);
