// The serial ports offered in the port list at start-up: those that look like USB serial
// adapters, by the naming rule of the system the program runs on.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

enum class PortSystem { Linux, Windows, MacOS, Other };

// The system this build runs on.
PortSystem running_port_system();

// Whether the device name `name` looks like a USB serial adapter on `system`.
bool is_offered_port(const QString& name, PortSystem system);

// The names among `names` that `system` offers, in their order.
QStringList filter_ports(const QStringList& names, PortSystem system);

struct SerialPort {
  QString name;    // the device name the system opens the port by
  QString details; // what the system knows of the device, for a tooltip; may be empty
};

// The offered ports of the running system, in enumeration order. Nothing is opened or probed.
QList<SerialPort> get_serial_ports();
