// Serial port detection. Until detection exists the list is empty; the user types the port.
#include "serial_ports.h"

QStringList get_serial_ports() {
  return {};
}
