// The system's own words for a failed call, as the error boxes give them.
#pragma once

#include <QString>
#include <cstring>

// What errno value `error` means, in the user's language.
inline QString system_reason(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}
