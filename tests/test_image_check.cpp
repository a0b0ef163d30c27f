// The check of a downloaded image before the flashing tool may have it: what is refused, in the
// program's words, and what must pass.
#include "fixtures.h"
#include "image_check.h"

#include <QTest>

namespace {

const QString url = QStringLiteral("https://images.example/nodemcu.bin");
const QString file = QStringLiteral("the file at ") + url;

// An ESP8266 image of these segments, loaded one after the other from 0x40100000, as the
// tool that makes images lays it out: its checksum in the last byte of the padding.
QByteArray image_of(const QList<QByteArray>& segments) {
  QByteArray image("\xe9", 1);
  image += static_cast<char>(segments.size());
  image += "\x02\x20"; // dio; 1MB, 40m
  const auto le32 = [&image](quint32 value) {
    for (int shift = 0; shift < 32; shift += 8)
      image += static_cast<char>((value >> shift) & 0xff);
  };
  le32(0x40100000);
  quint8 checksum = 0xef;
  quint32 address = 0x40100000;
  for (const QByteArray& segment : segments) {
    le32(address);
    le32(static_cast<quint32>(segment.size()));
    image += segment;
    address += static_cast<quint32>(segment.size());
    for (const char byte : segment)
      checksum ^= static_cast<quint8>(byte);
  }
  image += QByteArray(15 - image.size() % 16, '\0');
  image += static_cast<char>(checksum);
  return image;
}

QByteArray bytes_counting(qsizetype size, int from) {
  QByteArray bytes;
  for (qsizetype i = 0; i < size; ++i)
    bytes += static_cast<char>((from + i * 7) & 0xff);
  return bytes;
}

QString hex(char byte) {
  return QStringLiteral("0x") + QString::number(static_cast<quint8>(byte), 16)
                                    .rightJustified(2, QLatin1Char('0'))
                                    .toUpper();
}

QByteArray with_byte(QByteArray image, qsizetype at, char value) {
  image[at] = value;
  return image;
}

// An ESP32-family image with another chip id in its extended header, which no checksum covers.
QByteArray with_chip(QByteArray image, quint16 chip_id) {
  image[12] = static_cast<char>(chip_id & 0xff);
  image[13] = static_cast<char>(chip_id >> 8);
  return image;
}

// The files that esptool makes of real programs, by name, made once for the tables.
QMap<QString, QByteArray> esptool_layouts;

} // namespace

class TestImageCheck : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void verdict_data();
  void verdict();
  void same_verdict_whatever_the_pieces_data() { verdict_data(); }
  void same_verdict_whatever_the_pieces();
};

void TestImageCheck::initTestCase() {
  for (const char* name : {"esp8266_deepsleep.bin", "esp8266_merged_v1.bin",
                           "esp32s2_application.bin", "esp8266_v2.bin"})
    esptool_layouts.insert(QLatin1String(name), esptool_layout(QLatin1String(name)));
}

void TestImageCheck::verdict_data() {
  QTest::addColumn<QByteArray>("image");
  QTest::addColumn<QByteArray>("content_type");
  QTest::addColumn<QString>("chip");
  QTest::addColumn<QString>("flash_size"); // empty: the catalogue gives none, so 1MB
  QTest::addColumn<QString>("problem");    // after "the file at <url>"; empty: it passes

  const QByteArray sound = firmware_image(4096);
  const QByteArray two = image_of({bytes_counting(4000, 1), bytes_counting(1000, 2)});
  const QByteArray page = "<!DOCTYPE html>\n<html><head><title>Sign in</title></head></html>\n";
  const QString not_firmware = QStringLiteral(" is not ESP8266 firmware: ");

  // What comes instead of firmware, named by what the download knows of it.
  QTest::newRow("empty") << QByteArray() << QByteArray() << "esp8266"
                         << "1MB"
                         << " is empty";
  QTest::newRow("web page sent as text/html")
      << page << QByteArray("text/html; charset=UTF-8") << "esp8266"
      << "1MB" << not_firmware + "it is a web page (text/html)";
  QTest::newRow("sign-in portal's page without a doctype, sent as TEXT/HTML")
      << QByteArray("<head><meta http-equiv=\"refresh\" content=\"0; url=/login\"></head>")
      << QByteArray("TEXT/HTML") << "esp8266"
      << "1MB" << not_firmware + "it is a web page (text/html)";
  QTest::newRow("web page sent as a download, told by its first bytes after white space")
      << QByteArray("\r\n  \t<HTML><body>Moved</body></HTML>")
      << QByteArray("application/octet-stream") << "esp8266"
      << "1MB" << not_firmware + "it is a web page (it begins with \"<HTML\")";
  QTest::newRow("JSON error sent as application/json")
      << QByteArray(R"({"error": "not found"})") << QByteArray("application/json") << "esp8266"
      << "1MB"
      << not_firmware + "it begins with the byte 0x7B, where an ESP8266 image begins with 0xE9 "
                        "(the server sent it as application/json)";
  const QString for_a_boot_loader =
      QStringLiteral(" is ESP8266 firmware of the format that needs a boot loader (it begins "
                     "with the byte 0xEA): it does not start from address 0, where it would be "
                     "written");
  QTest::newRow("an image for a boot loader (0xEA), not for address 0")
      << with_byte(sound, 0, '\xea') << QByteArray() << "esp8266"
      << "1MB" << for_a_boot_loader;
  QTest::newRow("esptool's second ESP8266 format (elf2image --version=2)")
      << esptool_layouts.value("esp8266_v2.bin") << QByteArray() << "esp8266"
      << "4MB" << for_a_boot_loader;

  // Firmware for the ESP32 family: its extended header puts the first segment at byte 24, where
  // the ESP8266's reading takes the chip id for a segment's length.
  const QByteArray esp32s2 = esptool_layouts.value("esp32s2_application.bin");
  QTest::newRow("an ESP32-S2 application") << esp32s2 << QByteArray() << "esp8266"
                                           << "4MB"
                                           << " is firmware for an ESP32-S2, not an ESP8266";
  const std::pair<quint16, const char*> other_chips[] = {
      {0, "an ESP32"},     {5, "an ESP32-C3"},
      {9, "an ESP32-S3"},  {12, "an ESP32-C2"},
      {13, "an ESP32-C6"}, {16, "an ESP32-H2"},
      {18, "an ESP32-P4"}, {0x21, "a chip of the ESP32 family (chip id 33)"}};
  for (const auto& [chip_id, chip] : other_chips)
    QTest::addRow("an application for chip id %d", chip_id)
        << with_chip(esp32s2, chip_id) << QByteArray() << "auto"
        << "4MB" << QStringLiteral(" is firmware for %1, not an ESP8266").arg(chip);
  QTest::newRow("an ESP32-S2 application cut short: not named, as its segments are not all there")
      << esp32s2.left(4000) << QByteArray() << "esp8266"
      << "4MB"
      << " is cut short: its segments need at least 2,097,456 bytes, the file has 4,000";
  QTest::newRow("an ESP32-S2 application for an ESP32-S2: not judged")
      << esp32s2 << QByteArray() << "ESP32-S2"
      << "4MB" << QString();
  QTest::newRow("header cut short")
      << QByteArray("\xe9\x01\x02", 3) << QByteArray() << "esp8266"
      << "1MB"
      << " is cut short: an image's header takes 8 bytes, the file has 3";
  QTest::newRow("last segment cut short, the file complete as its server sent it")
      << firmware_image(65536).left(39321) << QByteArray() << "esp8266"
      << "1MB"
      << " is cut short: its segments need 65,536 bytes, the file has 39,321";
  QTest::newRow("first of two segments cut short")
      << two.left(2000) << QByteArray() << "esp8266"
      << "1MB"
      << " is cut short: its segments need at least 4,032 bytes, the file has 2,000";
  QTest::newRow("cut inside the second segment's header")
      << two.left(4020) << QByteArray() << "esp8266"
      << "1MB"
      << " is cut short: its segments need at least 4,032 bytes, the file has 4,020";
  QTest::newRow("a segment's length past the end")
      << with_byte(sound, 14, '\x01') << QByteArray() << "esp8266"
      << "1MB"
      << " is cut short: its segments need 69,632 bytes, the file has 4,096";
  QTest::newRow("checksum byte missing")
      << sound.chopped(1) << QByteArray() << "esp8266"
      << "1MB"
      << " is cut short: its segments need 4,096 bytes, the file has 4,095";
  QTest::newRow("checksum wrong") << with_byte(sound, 4095, static_cast<char>(sound[4095] ^ 0x5a))
                                  << QByteArray() << "esp8266"
                                  << "1MB"
                                  << " is damaged: its checksum is " +
                                         hex(static_cast<char>(sound[4095] ^ 0x5a)) +
                                         ", but its segments give " + hex(sound[4095]);
  QTest::newRow("one byte of a segment changed")
      << with_byte(sound, 100, static_cast<char>(sound[100] ^ 0x01)) << QByteArray() << "esp8266"
      << "1MB"
      << " is damaged: its checksum is " + hex(sound[4095]) + ", but its segments give " +
             hex(static_cast<char>(sound[4095] ^ 0x01));
  QTest::newRow("larger than the flash that the catalogue gives")
      << firmware_image(4 * 1048576 + 16) << QByteArray() << "esp8266"
      << "4MB"
      << " is 4,194,320 bytes, larger than the 4MB flash that the catalogue gives for NodeMCU";
  QTest::newRow("larger than the 1MB taken when the catalogue gives no flash size")
      << firmware_image(2 * 1048576) << QByteArray() << "esp8266" << QString()
      << " is 2,097,152 bytes, larger than the 1MB flash that NodeMCU is taken to have, as the "
         "catalogue gives no flash_size for it";
  QTest::newRow("larger than 512KB") << firmware_image(524288 + 16) << QByteArray() << "esp8266"
                                     << "512KB"
                                     << " is 524,304 bytes, larger than the 512KB flash that the "
                                        "catalogue gives for NodeMCU";

  // Well-formed images pass, whatever else is true of them.
  QTest::newRow("one segment") << sound << QByteArray() << "esp8266" << QString() << QString();
  QTest::newRow("several segments, one empty, lengths not a multiple of 16")
      << image_of(
             {bytes_counting(1000, 3), QByteArray(), bytes_counting(37, 4), bytes_counting(4, 5)})
      << QByteArray() << "esp8266"
      << "1MB" << QString();
  QTest::newRow("a boot loader and an application after it, not judged")
      << two + QByteArray(0x1000 - two.size() % 0x1000, '\xff') + "\xea\x04 application"
      << QByteArray() << "esp8266"
      << "1MB" << QString();
  QTest::newRow("exactly the flash size") << firmware_image(1048576) << QByteArray() << "esp8266"
                                          << "1MB" << QString();
  QTest::newRow("flash size of a layout variant")
      << firmware_image(2 * 1048576) << QByteArray() << "esp8266"
      << "2MB-c1" << QString();
  QTest::newRow("flash size that the tool detects")
      << firmware_image(2 * 1048576) << QByteArray() << "esp8266"
      << "detect" << QString();
  QTest::newRow("esptool's esp8266_deepsleep.bin: the image, zeros, the irom0 part at 0x10000")
      << esptool_layouts.value("esp8266_deepsleep.bin") << QByteArray() << "esp8266"
      << "1MB" << QString();
  QTest::newRow("merge_bin of elf2image --version=1's 0x00000.bin and 0x10000.bin")
      << esptool_layouts.value("esp8266_merged_v1.bin") << QByteArray() << "esp8266"
      << "1MB" << QString();
  // Its segment's first bytes make, read from byte 24, an ESP32-family image that is sound too.
  QByteArray both(64, '\0');
  both[12] = 16; // the length of the one segment that the ESP32 family's reading finds
  quint8 inner = 0xef;
  for (int i = 16; i < 32; ++i)
    inner ^= static_cast<quint8>(both[i] = static_cast<char>(i * 5));
  both[47] = static_cast<char>(inner); // where that reading finds its checksum
  QTest::newRow("an image that both readings find sound is the ESP8266's")
      << image_of({both}) << QByteArray() << "esp8266"
      << "1MB" << QString();
  QTest::newRow("a sound image that the server calls text/html")
      << sound << QByteArray("text/html") << "esp8266"
      << "1MB" << QString();

  // The chip as the flashing tool reads it: in any case, with "-", "(" and ")" left out; "auto"
  // has the tool ask the board, an ESP8266 for this program.
  const QByteArray json = R"({"error": "not found"})";
  for (const char* chip : {"ESP8266", "ESP-8266", "Esp8266", "esp(8266)", "auto", "AUTO"}) {
    QTest::addRow("chip spelt \"%s\": a JSON document refused", chip)
        << json << QByteArray() << chip << "1MB"
        << not_firmware + "it begins with the byte 0x7B, where an ESP8266 image begins with 0xE9";
    QTest::addRow("chip spelt \"%s\": too large for its flash", chip)
        << firmware_image(524288 + 16) << QByteArray() << chip << "512KB"
        << " is 524,304 bytes, larger than the 512KB flash that the catalogue gives for NodeMCU";
    QTest::addRow("chip spelt \"%s\": a sound image passes", chip)
        << sound << QByteArray() << chip << "1MB" << QString();
  }

  // Other chips' images are laid out otherwise: only what is surely no firmware is refused.
  QTest::newRow("ESP32-C3: a JSON document, not judged") << json << QByteArray() << "ESP32-C3"
                                                         << "4MB" << QString();
  QTest::newRow("a chip whose name only begins as the ESP8266's does: not judged")
      << json << QByteArray() << "esp8266ex"
      << "1MB" << QString();
  QTest::newRow("ESP32: merged image that begins with padding")
      << QByteArray(0x1000, '\xff') + sound << QByteArray() << "esp32"
      << "4MB" << QString();
  QTest::newRow("ESP32: larger than its flash, not judged")
      << QByteArray(0x2000, '\xff') << QByteArray() << "esp32"
      << "4KB" << QString();
  QTest::newRow("ESP32: empty") << QByteArray() << QByteArray() << "esp32"
                                << "4MB"
                                << " is empty";
  QTest::newRow("ESP32: web page") << page << QByteArray("text/html") << "esp32"
                                   << "4MB"
                                   << " is not firmware: it is a web page (text/html)";
  QTest::newRow("ESP32: web page told by its first bytes")
      << page << QByteArray() << "esp32"
      << "4MB"
      << " is not firmware: it is a web page (it begins with \"<!DOCTYPE\")";
}

void TestImageCheck::verdict() {
  QFETCH(QByteArray, image);
  QFETCH(QByteArray, content_type);
  QFETCH(QString, chip);
  QFETCH(QString, flash_size);
  QFETCH(QString, problem);
  ImageTarget target{.board = QStringLiteral("NodeMCU"), .chip = chip};
  if (!flash_size.isEmpty()) {
    target.flash_size = flash_size;
    target.flash_size_given = true;
  }
  QCOMPARE(image_problem(image, {url, content_type}, target),
           problem.isEmpty() ? QString() : file + problem);
}

void TestImageCheck::same_verdict_whatever_the_pieces() {
  // The download reads its file back a buffer at a time, cut wherever the buffer ends.
  QFETCH(QByteArray, image);
  QFETCH(QByteArray, content_type);
  QFETCH(QString, chip);
  QFETCH(QString, flash_size);
  const ImageTarget target{.board = QStringLiteral("NodeMCU"),
                           .chip = chip,
                           .flash_size = flash_size.isEmpty() ? QStringLiteral("1MB") : flash_size,
                           .flash_size_given = !flash_size.isEmpty()};
  const QString whole = image_problem(image, {url, content_type}, target);
  for (const qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(4096)}) {
    ImageCheck check;
    for (qsizetype at = 0; at < image.size(); at += piece)
      check.feed(QByteArrayView(image).sliced(at, std::min(piece, image.size() - at)));
    QCOMPARE(check.problem({url, content_type}, target), whole);
  }
}

QTEST_GUILESS_MAIN(TestImageCheck)
#include "test_image_check.moc"
