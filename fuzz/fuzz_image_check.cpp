// Fuzzes the check of a downloaded image with any bytes, read back in two pieces cut anywhere.
// The first byte chooses what the catalogue and the server said of the file:
//   bit 0      the chip: an ESP8266, or esp32
//   bits 1-3   the entry's flash_size: none (1MB taken), or one of a few
//   bits 4-5   the Content-Type: none, text/html, application/octet-stream
//   bits 6-7   how the catalogue spells the ESP8266: esp8266, ESP-8266, Esp(8266), auto
// the second byte where the file is cut in two, and the rest is the file.
#include "fuzz_check.h"
#include "image_check.h"

#include <cstdint>
#include <iterator>

namespace {

const QString flash_sizes[] = {QString(),
                               QStringLiteral("1MB"),
                               QStringLiteral("512KB"),
                               QStringLiteral("4MB"),
                               QStringLiteral("16MB"),
                               QStringLiteral("2MB-c1"),
                               QStringLiteral("detect"),
                               QStringLiteral("1mb")};
const QByteArray content_types[] = {QByteArray(), QByteArray("text/html; charset=utf-8"),
                                    QByteArray("application/octet-stream"), QByteArray()};
const QString esp8266_spellings[] = {QStringLiteral("esp8266"), QStringLiteral("ESP-8266"),
                                     QStringLiteral("Esp(8266)"), QStringLiteral("auto")};
const QString url = QStringLiteral("https://images.example/firmware.bin");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const QByteArrayView file(reinterpret_cast<const char*>(data) + 2,
                            static_cast<qsizetype>(size - 2));
  ImageTarget target{.board = QStringLiteral("NodeMCU")};
  target.chip = data[0] & 1 ? QStringLiteral("esp32") : esp8266_spellings[data[0] >> 6];
  if (const QString& flash_size = flash_sizes[(data[0] >> 1) & 7]; !flash_size.isEmpty()) {
    target.flash_size = flash_size;
    target.flash_size_given = true;
  }
  const ImageOrigin origin{url, content_types[(data[0] >> 4) & 3]};

  const QString whole = image_problem(file, origin, target);
  const qsizetype cut = file.size() * data[1] / 255;
  ImageCheck check;
  check.feed(file.first(cut));
  check.feed(file.sliced(cut));
  require(check.problem(origin, target) == whole, "the verdict is the same however it is read");
  require(whole.isEmpty() || whole.startsWith(QStringLiteral("the file at ") + url + ' '),
          "a refusal names the file");
  require(!file.isEmpty() || !whole.isEmpty(), "an empty file is refused");
  if (target.chip == QLatin1String("esp32"))
    return 0;
  ImageTarget plain = target;
  plain.chip = QStringLiteral("esp8266");
  require(image_problem(file, origin, plain) == whole, "the ESP8266 is judged however it is spelt");
  if (whole.isEmpty()) {
    require(static_cast<quint8>(file[0]) == 0xe9, "a file that passes begins as an image does");
    const qint64 flash = flash_size_bytes(target.flash_size);
    require(flash == 0 || file.size() <= flash, "a file that passes fits the board's flash");
  }
  return 0;
}
