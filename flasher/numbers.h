// Numbers as the program's own messages write them.
#pragma once

#include <QLocale>
#include <QString>

// A count with its thousands grouped, as a reader takes it in at a glance ("1,048,576"), in the
// English of every message, whatever the user's locale.
inline QString grouped(qint64 value) {
  return QLocale(QLocale::English, QLocale::UnitedStates).toString(value);
}
