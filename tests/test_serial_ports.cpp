// Which serial ports are offered: each system's naming rule as a table, and the running
// system's enumeration.
#include "serial_ports.h"

#include <QTest>

Q_DECLARE_METATYPE(PortSystem)

class TestSerialPorts : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void rules_data();
  void rules();
  void running_system_offers_only_what_its_rule_passes();
};

void TestSerialPorts::rules_data() {
  QTest::addColumn<PortSystem>("system");
  QTest::addColumn<QStringList>("names");
  QTest::addColumn<QStringList>("offered");

  const auto on_linux = PortSystem::Linux;
  QTest::newRow("linux: USB and ACM adapters in, built-in UART out")
      << on_linux << QStringList{"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyS1"}
      << QStringList{"/dev/ttyUSB0", "/dev/ttyACM0"};
  QTest::newRow("linux: the marker anywhere in the name")
      << on_linux << QStringList{"/dev/serial/by-id/usb-ttyUSB-x", "/dev/ttyUSB12"}
      << QStringList{"/dev/serial/by-id/usb-ttyUSB-x", "/dev/ttyUSB12"};
  QTest::newRow("linux: case matters")
      << on_linux << QStringList{"/dev/ttyusb0", "/dev/TTYACM0"} << QStringList{};
  QTest::newRow("linux: enumeration order kept")
      << on_linux << QStringList{"/dev/ttyACM3", "/dev/ttyUSB1", "/dev/ttyACM0"}
      << QStringList{"/dev/ttyACM3", "/dev/ttyUSB1", "/dev/ttyACM0"};
  QTest::newRow("linux: other systems' names out")
      << on_linux << QStringList{"COM3", "/dev/cu.usbserial-1410"} << QStringList{};

  const auto on_windows = PortSystem::Windows;
  QTest::newRow("windows: COM1 and COM2 are never offered")
      << on_windows << QStringList{"COM1", "COM2", "COM3", "COM12"} << QStringList{"COM3", "COM12"};
  QTest::newRow("windows: the number is compared, not the text")
      << on_windows << QStringList{"COM03", "COM002", "COM0", "COM10", "COM256"}
      << QStringList{"COM03", "COM10", "COM256"};
  QTest::newRow("windows: a rest that is not a decimal number")
      << on_windows << QStringList{"COM", "COM3a", "COM-3", "COM+3", "COM 3", "COMx", "COM\u0663"}
      << QStringList{};
  QTest::newRow("windows: a huge number does not overflow")
      << on_windows << QStringList{"COM99999999999999999999"}
      << QStringList{"COM99999999999999999999"};
  QTest::newRow("windows: case matters and COM must begin the name")
      << on_windows << QStringList{"com3", "Com4", "XCOM5", "\\\\.\\COM6"} << QStringList{};
  QTest::newRow("windows: enumeration order kept")
      << on_windows << QStringList{"COM9", "COM1", "COM4"} << QStringList{"COM9", "COM4"};

  const auto on_macos = PortSystem::MacOS;
  QTest::newRow("macos: call-out devices in, their tty twins out")
      << on_macos
      << QStringList{"/dev/tty.usbserial-1410", "/dev/cu.usbserial-1410", "/dev/cu.usbmodem14201",
                     "/dev/tty.usbmodem14201", "/dev/cu.Bluetooth-Incoming-Port"}
      << QStringList{"/dev/cu.usbserial-1410", "/dev/cu.usbmodem14201"};
  QTest::newRow("macos: case matters")
      << on_macos << QStringList{"/dev/cu.USBserial-1", "/dev/CU.usbmodem1"} << QStringList{};

  QTest::newRow("another system offers nothing")
      << PortSystem::Other << QStringList{"/dev/ttyUSB0", "COM3", "/dev/cu.usbserial-1"}
      << QStringList{};
  QTest::newRow("no ports at all") << on_linux << QStringList{} << QStringList{};
}

void TestSerialPorts::rules() {
  QFETCH(PortSystem, system);
  QFETCH(QStringList, names);
  QFETCH(QStringList, offered);
  QCOMPARE(filter_ports(names, system), offered);
}

void TestSerialPorts::running_system_offers_only_what_its_rule_passes() {
  const QList<SerialPort> ports = get_serial_ports();
  for (const SerialPort& port : ports)
    QVERIFY2(is_offered_port(port.name, running_port_system()), qPrintable(port.name));
  if (ports.isEmpty())
    QSKIP("no USB serial adapter is attached to this machine, so no offered port can be checked");
#ifdef Q_OS_LINUX
  for (const SerialPort& port : ports)
    QVERIFY2(port.name.startsWith(QLatin1String("/dev/")), qPrintable(port.name));
#endif
}

QTEST_GUILESS_MAIN(TestSerialPorts)
#include "test_serial_ports.moc"
