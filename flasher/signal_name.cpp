// The signal's number and description, in one wording for every message that names one.
#include "signal_name.h"

#include <string.h>

QString signal_name(int number) {
  const char* const description = sigdescr_np(number);
  return QStringLiteral("signal %1 (%2)")
      .arg(number)
      .arg(QString::fromLocal8Bit(description != nullptr ? description : "unknown signal"));
}
