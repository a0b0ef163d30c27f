// The serial ports offered in the port list at start-up.
#pragma once

#include <QStringList>

// The device names of the system's serial ports that look like USB serial adapters.
QStringList get_serial_ports();
