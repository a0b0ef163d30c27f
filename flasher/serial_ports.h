// The serial ports offered in the port list at start-up: those that look like USB serial
// adapters, by the naming rule of the system the program runs on. The program runs on Linux;
// the rules of Windows and macOS are kept as pure functions of a name (filter_ports), which
// build and are tested everywhere.
#pragma once

#include <QList>
#include <QString>

enum class PortSystem { Linux, Windows, MacOS, Other };

// The system this build runs on.
PortSystem running_port_system();

struct SerialPort {
  QString name;    // the device name the system opens the port by
  QString details; // what the system knows of the device, for a tooltip; may be empty
};

// Every serial port that the system reports, in the order it reports them, by its /dev path.
// Nothing is opened. Linux code.
QList<SerialPort> enumerate_serial_ports();

// The ports among `ports` whose names `system` offers, in their order.
QList<SerialPort> filter_ports(const QList<SerialPort>& ports, PortSystem system);

// The offered ports of the running system among `enumerated`, in their order.
QList<SerialPort> get_serial_ports(const QList<SerialPort>& enumerated = enumerate_serial_ports());
