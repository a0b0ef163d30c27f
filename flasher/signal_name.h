// How the program's messages name a signal that ended a process.
#pragma once

#include <QString>

// "signal 9 (Killed)": the number, as QProcess gives it for a crash (on Unix, the exit code of a
// process that a signal ended is the signal's number), and the system's description of it.
QString signal_name(int number);
