// The walk through a folder of /proc: the processes in /proc, the open files in /proc/PID/fd.
#pragma once

#include <QByteArray>
#include <functional>

// Calls `visit` with the name of each entry of `folder` that is a number, in the order the
// folder lists them, until it returns false. False when the folder cannot be opened: another
// user's process, or one that has just ended.
bool for_each_numbered_entry(const QByteArray& folder,
                             const std::function<bool(const char* name)>& visit);
