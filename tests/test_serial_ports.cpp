// Which serial ports are offered: each system's naming rule as a table, the running system's
// rule applied to an enumeration, and the names the system's own enumeration gives.
#include "serial_ports.h"

#include <QFile>
#include <QTest>
#include <sys/stat.h>

// Registering PortSystem as a metatype lets it serve as a QTest data column, so rules_data can add
// it and rules can QFETCH it.
Q_DECLARE_METATYPE(PortSystem)

namespace {

// Each port's details are derived from its own name, so names_of can tell whether the filter kept
// every name paired with its own details.
QList<SerialPort> ports_named(const QStringList& names) {
  QList<SerialPort> ports;
  for (const QString& name : names)
    ports.append({name, QStringLiteral("details of ") + name});
  return ports;
}

// The names, after checking that each port kept its own details.
QStringList names_of(const QList<SerialPort>& ports) {
  // A port whose details don't match its name gets a suffix, so a failing QCOMPARE shows which
  // port lost its pairing.
  QStringList names;
  for (const SerialPort& port : ports)
    names.append(port.details == QStringLiteral("details of ") + port.name
                     ? port.name
                     : port.name + QStringLiteral(" (with another port's details)"));
  return names;
}

} // namespace

class TestSerialPorts : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void rules_data();
  void rules();
  void running_system_rule_picks_from_the_enumeration();
  void enumeration_gives_device_names();
};

// Each row gives a system, the names enumerated in order, and the names expected to be offered,
// also in order.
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
  // Taken with the next row, the numeric value after COM must be at least 3: COM2 and COM002 both
  // have the value 2 and are left out, while COM03 has the value 3 and is offered.
  QTest::newRow("windows: COM1 and COM2 are never offered")
      << on_windows << QStringList{"COM1", "COM2", "COM3", "COM12"} << QStringList{"COM3", "COM12"};
  QTest::newRow("windows: the number is compared, not the text")
      << on_windows << QStringList{"COM03", "COM002", "COM0", "COM10", "COM256"}
      << QStringList{"COM03", "COM10", "COM256"};
  // Any rest after COM other than plain decimal digits is left out: an empty rest, a letter, a
  // sign, a space or a non-ASCII character.
  QTest::newRow("windows: a rest that is not a decimal number")
      << on_windows << QStringList{"COM", "COM3a", "COM-3", "COM+3", "COM 3", "COMx", "COM\u0663"}
      << QStringList{};
  // This twenty-digit value is beyond the range of a 64-bit integer, yet it is still expected to
  // be offered, so reading it must not wrap around or fail.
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

  // An unknown system offers none of these names, even though each one passes some other system's
  // rule.
  QTest::newRow("another system offers nothing")
      << PortSystem::Other << QStringList{"/dev/ttyUSB0", "COM3", "/dev/cu.usbserial-1"}
      << QStringList{};
  QTest::newRow("no ports at all") << on_linux << QStringList{} << QStringList{};
}

void TestSerialPorts::rules() {
  QFETCH(PortSystem, system);
  QFETCH(QStringList, names);
  QFETCH(QStringList, offered);
  // Comparing QStringLists checks both the count and the order, so a row fails if the filter
  // drops, adds or reorders ports.
  QCOMPARE(names_of(filter_ports(ports_named(names), system)), offered);
}

void TestSerialPorts::running_system_rule_picks_from_the_enumeration() {
  // The list mixes Linux, Windows and macOS names, so the expected result differs by platform and
  // shows which rule get_serial_ports applied.
  const QStringList enumerated = {"/dev/ttyS0",  "/dev/ttyUSB0",         "COM1",
                                  "COM3",        "/dev/tty.usbserial-1", "/dev/cu.usbserial-1",
                                  "/dev/ttyACM0"};
#if defined(Q_OS_LINUX)
  const QStringList offered = {"/dev/ttyUSB0", "/dev/ttyACM0"};
#elif defined(Q_OS_WIN)
  const QStringList offered = {"COM3"};
#elif defined(Q_OS_MACOS)
  const QStringList offered = {"/dev/cu.usbserial-1"};
#else
  // A platform outside these three expects nothing, which matches the Other row in rules_data.
  const QStringList offered;
#endif
  QCOMPARE(names_of(get_serial_ports(ports_named(enumerated))), offered);
}

void TestSerialPorts::enumeration_gives_device_names() {
  // Whatever this machine has (a built-in UART, a virtual machine's ports, or none at all), each
  // port is named by the path the flashing tool opens: a character device under /dev, not Qt's
  // short port name (ttyS0, ttyUSB0).
  for (const SerialPort& port : enumerate_serial_ports()) {
    QVERIFY2(port.name.startsWith(QLatin1String("/dev/")), qPrintable(port.name));
    // The stat buffer is zero-initialized before the call fills it.
    struct stat status {};
    // QFile::encodeName converts the name to the local 8-bit filename encoding that stat expects.
    QVERIFY2(::stat(QFile::encodeName(port.name).constData(), &status) == 0,
             qPrintable(port.name + QStringLiteral(" does not exist")));
    // S_ISCHR accepts only character devices, so a regular file or directory at that path fails
    // the check.
    QVERIFY2(S_ISCHR(status.st_mode), qPrintable(port.name + QStringLiteral(" is no device")));
  }
}

// The generated main creates a QCoreApplication without a GUI, and the moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSerialPorts)
#include "test_serial_ports.moc"
