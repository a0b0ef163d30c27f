// Counts as the program's messages write them, with their thousands grouped.
#pragma once

#include <QLocale>
#include <QString>

// "1,048,576": the English grouping of every message, whatever the user's locale.
inline QString grouped(qint64 value) {
  return QLocale(QLocale::English, QLocale::UnitedStates).toString(value);
}
