// Serial port detection. The enumeration is Linux code, as the whole program is: it asks Qt's
// QSerialPortInfo, which asks udev (or sysfs). The naming rules of Windows and macOS are pure
// functions of a name, built and tested everywhere, for a port of the rest.
#include "serial_ports.h"

#include <QSerialPortInfo>

namespace {

// "COM" and a decimal number of at least 3: COM1 and COM2 are the machine's own ports.
bool is_usb_com_port(const QString& name) {
  if (!name.startsWith(QLatin1String("COM")))
    return false;
  QStringView number = QStringView(name).mid(3);
  if (number.isEmpty())
    return false;
  for (const QChar c : number)
    if (c < u'0' || c > u'9')
      return false;
  while (number.size() > 1 && number.front() == u'0')
    number = number.mid(1);
  // Compared as a number, so COM03 is 3 and a long run of digits cannot overflow.
  return number.size() > 1 || number.front() >= u'3';
}

QString hex_id(quint16 id) {
  return QString::number(id, 16).rightJustified(4, u'0').toUpper();
}

QString describe(const QSerialPortInfo& info) {
  QStringList lines;
  if (!info.description().isEmpty())
    lines.append(info.description());
  if (!info.manufacturer().isEmpty())
    lines.append(info.manufacturer());
  if (info.hasVendorIdentifier() && info.hasProductIdentifier())
    lines.append(QStringLiteral("USB ID %1:%2")
                     .arg(hex_id(info.vendorIdentifier()), hex_id(info.productIdentifier())));
  if (!info.serialNumber().isEmpty())
    lines.append(QStringLiteral("Serial number %1").arg(info.serialNumber()));
  return lines.join(QLatin1Char('\n'));
}

// The name the system opens the port by: the /dev path, which systemLocation() gives
// (portName() drops the /dev/). A port to Windows would want portName()'s COMn here, as
// systemLocation() there is the \\.\COMn device namespace form.
QString device_name(const QSerialPortInfo& info) {
  return info.systemLocation();
}

bool is_offered_port(const QString& name, PortSystem system) {
  switch (system) {
  case PortSystem::Linux:
    return name.contains(QLatin1String("ttyUSB")) || name.contains(QLatin1String("ttyACM"));
  case PortSystem::Windows:
    return is_usb_com_port(name);
  case PortSystem::MacOS:
    // Only the call-out (cu.) twin: opening the tty. one waits for a carrier that never comes.
    return name.contains(QLatin1String("cu.usbserial")) ||
           name.contains(QLatin1String("cu.usbmodem"));
  case PortSystem::Other:
    return false;
  }
  return false;
}

} // namespace

PortSystem running_port_system() {
#if defined(Q_OS_LINUX)
  return PortSystem::Linux;
#elif defined(Q_OS_WIN)
  return PortSystem::Windows;
#elif defined(Q_OS_MACOS)
  return PortSystem::MacOS;
#else
  return PortSystem::Other;
#endif
}

QList<SerialPort> enumerate_serial_ports() {
  QList<SerialPort> ports;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
    ports.append({device_name(info), describe(info)});
  return ports;
}

QList<SerialPort> filter_ports(const QList<SerialPort>& ports, PortSystem system) {
  QList<SerialPort> offered;
  for (const SerialPort& port : ports)
    if (is_offered_port(port.name, system))
      offered.append(port);
  return offered;
}

QList<SerialPort> get_serial_ports(const QList<SerialPort>& enumerated) {
  return filter_ports(enumerated, running_port_system());
}
