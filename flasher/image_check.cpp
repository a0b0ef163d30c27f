// The check of a downloaded image, read from its bytes and what came with them; no I/O here.
#include "image_check.h"

#include "digit_grouping.h"
#include "outside_text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr quint8 image_magic = 0xe9;
// esptool's second ESP8266 format, which a boot loader at address 0 starts from elsewhere.
constexpr quint8 image_v2_magic = 0xea;
constexpr qsizetype segment_header_size = 8;
// Enough of the file's start to tell a web page by, after some white space.
constexpr qsizetype head_size = 512;

quint32 little_endian(const char* bytes) {
  quint32 value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | static_cast<quint8>(bytes[i]);
  return value;
}

// The XOR of `size` bytes, eight at a time: 16 MiB are a few milliseconds' work this way.
quint8 xor_of(const char* data, qint64 size) {
  quint64 wide = 0;
  qint64 at = 0;
  for (; at + 8 <= size; at += 8) {
    quint64 word;
    std::memcpy(&word, data + at, sizeof word);
    wide ^= word;
  }
  quint8 sum = 0;
  for (int shift = 0; shift < 64; shift += 8)
    sum ^= static_cast<quint8>(wide >> shift);
  for (; at < size; ++at)
    sum ^= static_cast<quint8>(data[at]);
  return sum;
}

// Where the checksum lies when the segments end at `end`: the last byte of the padding that
// brings the file to a multiple of 16.
qint64 checksum_position(qint64 end) {
  return end + 15 - end % 16;
}

QString hex_byte(quint8 value) {
  return QStringLiteral("0x") +
         QString::number(value, 16).rightJustified(2, QLatin1Char('0')).toUpper();
}

// The media type without its parameters, in lower case: "text/html; charset=utf-8" is text/html.
QByteArray media_type(const QByteArray& content_type) {
  return content_type.split(';').value(0).trimmed().toLower();
}

// What shows the file to be a web page, in brackets; empty when nothing does.
QString web_page_sign(const QByteArray& head, const QByteArray& content_type) {
  if (media_type(content_type) == "text/html")
    return QString::fromLatin1(media_type(content_type));
  const QByteArray text = head.trimmed();
  for (const QByteArray& start : {QByteArray("<!doctype"), QByteArray("<html")})
    if (text.left(start.size()).toLower() == start)
      return QStringLiteral("it begins with \"%1\"")
          .arg(QString::fromLatin1(text.left(start.size())));
  return {};
}

// The chip that an ESP32-family image's extended header names, as the family numbers them.
QString esp32_chip_name(quint16 id) {
  static const std::pair<quint16, const char*> chips[] = {
      {0, "ESP32"},      {2, "ESP32-S2"},  {5, "ESP32-C3"},  {9, "ESP32-S3"},   {12, "ESP32-C2"},
      {13, "ESP32-C6"},  {16, "ESP32-H2"}, {18, "ESP32-P4"}, {20, "ESP32-C61"}, {23, "ESP32-C5"},
      {25, "ESP32-H21"}, {28, "ESP32-H4"}, {32, "ESP32-S31"}};
  for (const auto& [chip_id, name] : chips)
    if (chip_id == id)
      return QStringLiteral("an ") + QLatin1String(name);
  return QStringLiteral("a chip of the ESP32 family (chip id %1)").arg(id);
}

} // namespace

bool is_esp8266(const QString& chip) {
  QString name = chip.toLower();
  name.removeIf([](QChar c) { return c == u'-' || c == u'(' || c == u')'; });
  return name == QLatin1String("esp8266") || name == QLatin1String("auto");
}

void SegmentReader::feed(const char* data, qint64 left) {
  while (left > 0 && stage_ != Stage::done) {
    qint64 taken = 0;
    switch (stage_) {
    case Stage::header:
    case Stage::segment_header: {
      const qsizetype wanted = stage_ == Stage::header ? header_size_ : segment_header_size;
      taken = std::min<qint64>(left, wanted - field_.size());
      field_.append(data, static_cast<qsizetype>(taken));
      break;
    }
    case Stage::segment_bytes:
      taken = std::min(left, segment_end_ - size_);
      sum_ ^= xor_of(data, taken);
      break;
    case Stage::padding:
      taken = std::min(left, checksum_at_ - size_);
      break;
    case Stage::checksum:
      taken = 1;
      stored_sum_ = static_cast<quint8>(data[0]);
      break;
    case Stage::done:
      break;
    }
    data += taken;
    left -= taken;
    size_ += taken;
    advance();
  }
  size_ += left;
}

// Moves on once the part being read is complete.
void SegmentReader::advance() {
  switch (stage_) {
  case Stage::header:
    if (field_.size() < header_size_)
      return;
    if (static_cast<quint8>(field_[0]) != image_magic) {
      stage_ = Stage::done;
      return;
    }
    segments_left_ = static_cast<quint8>(field_[1]);
    field_.clear();
    return begin_segment_or_padding();
  case Stage::segment_header:
    if (field_.size() < segment_header_size)
      return;
    segment_end_ = size_ + little_endian(field_.constData() + 4);
    field_.clear();
    stage_ = Stage::segment_bytes;
    [[fallthrough]];
  case Stage::segment_bytes:
    if (size_ == segment_end_)
      begin_segment_or_padding();
    return;
  case Stage::padding:
    if (size_ == checksum_at_)
      stage_ = Stage::checksum;
    return;
  case Stage::checksum:
    stage_ = Stage::done;
    return;
  case Stage::done:
    return;
  }
}

// At the end of the header or of a segment: the next segment's header, or the padding.
void SegmentReader::begin_segment_or_padding() {
  if (segments_left_ > 0) {
    --segments_left_;
    stage_ = Stage::segment_header;
    return;
  }
  checksum_at_ = checksum_position(size_);
  stage_ = size_ == checksum_at_ ? Stage::checksum : Stage::padding;
}

// Once a segment runs past the end, the lengths of those after it are unknown: they need their
// headers at least.
QString SegmentReader::cut_short() const {
  if (stage_ == Stage::header)
    return QStringLiteral("an image's header takes %1 bytes, the file has %2")
        .arg(header_size_)
        .arg(grouped(size_));
  qint64 least = 0;
  bool exact = false;
  if (stage_ == Stage::padding || stage_ == Stage::checksum) {
    least = checksum_at_ + 1;
    exact = true;
  } else {
    const qint64 end = stage_ == Stage::segment_header ? size_ - field_.size() + segment_header_size
                                                       : segment_end_;
    least = checksum_position(end + segment_header_size * segments_left_) + 1;
    exact = stage_ == Stage::segment_bytes && segments_left_ == 0;
  }
  return QStringLiteral("its segments need %1%2 bytes, the file has %3")
      .arg(exact ? QString() : QStringLiteral("at least "), grouped(least), grouped(size_));
}

void ImageCheck::feed(QByteArrayView piece) {
  if (head_.size() < head_size)
    head_.append(piece.first(std::min(piece.size(), head_size - head_.size())));
  size_ += piece.size();
  esp8266_.feed(piece.data(), piece.size());
  esp32_.feed(piece.data(), piece.size());
}

QString ImageCheck::problem(const ImageOrigin& origin, const ImageTarget& target) const {
  const QString file = QStringLiteral("the file at %1").arg(address_shown(origin.url));
  if (size_ == 0)
    return file + QStringLiteral(" is empty");
  const bool esp8266 = is_esp8266(target.chip);
  const quint8 first = static_cast<quint8>(head_[0]);
  // A file that begins as an image does is judged as one, whatever the server called it.
  if (first != image_magic) {
    if (const QString sign = web_page_sign(head_, origin.content_type); !sign.isEmpty())
      return file + QStringLiteral(" is not %1firmware: it is a web page (%2)")
                        .arg(esp8266 ? QStringLiteral("ESP8266 ") : QString(), sign);
  }
  // Other chips lay their images out otherwise, and nothing more is known of them here.
  if (!esp8266)
    return {};
  if (first == image_v2_magic)
    return file + QStringLiteral(" is ESP8266 firmware of the format that needs a boot loader "
                                 "(it begins with the byte 0xEA): it does not start from "
                                 "address 0, where it would be written");

  if (first != image_magic) {
    QString sent_as;
    if (const QString type = media_type_shown(origin.content_type); !type.isEmpty())
      sent_as = QStringLiteral(" (the server sent it as %1)").arg(type);
    else if (!origin.content_type.trimmed().isEmpty())
      sent_as = QStringLiteral(" (the server sent it with a Content-Type that names no type)");
    return file + QStringLiteral(" is not ESP8266 firmware: it begins with the byte %1, where an "
                                 "ESP8266 image begins with 0xE9%2")
                      .arg(hex_byte(first), sent_as);
  }
  // Read as an ESP8266 image, the extended header of the ESP32 family's is a segment of
  // whatever length its bytes give: a file that only the ESP32 family's reading finds sound is
  // theirs.
  if (!esp8266_.sound() && esp32_.sound())
    return file + QStringLiteral(" is firmware for %1, not an ESP8266")
                      .arg(esp32_chip_name(static_cast<quint8>(head_[12]) |
                                           static_cast<quint8>(head_[13]) << 8));
  if (!esp8266_.complete())
    return file + QStringLiteral(" is cut short: ") + esp8266_.cut_short();
  if (!esp8266_.sound())
    return file + QStringLiteral(" is damaged: its checksum is %1, but its segments give %2")
                      .arg(hex_byte(esp8266_.stored_sum()), hex_byte(esp8266_.sum()));
  if (const qint64 flash = flash_size_bytes(target.flash_size); flash > 0 && size_ > flash) {
    const QString larger = QStringLiteral("%1 is %2 bytes, larger than the %3 flash that ")
                               .arg(file, grouped(size_), target.flash_size);
    if (target.flash_size_given)
      return larger + QStringLiteral("the catalogue gives for %1").arg(target.board);
    return larger + QStringLiteral("%1 is taken to have, as the catalogue gives no flash_size "
                                   "for it")
                        .arg(target.board);
  }
  return {};
}

QString image_problem(QByteArrayView image, const ImageOrigin& origin, const ImageTarget& target) {
  ImageCheck check;
  check.feed(image);
  return check.problem(origin, target);
}

qint64 flash_size_bytes(const QString& flash_size) {
  // Digits, KB or MB, and "-c1" for a layout variant: read by hand, as a regular expression
  // compiled for one value would cost more than the whole check of a small image.
  QStringView size(flash_size);
  if (size.endsWith(QLatin1String("-c1")))
    size.chop(3);
  const qint64 unit = size.endsWith(QLatin1String("KB"))   ? 1024
                      : size.endsWith(QLatin1String("MB")) ? 1048576
                                                           : 0;
  if (unit == 0)
    return 0;
  size.chop(2);
  if (size.isEmpty() || size.size() > 5 ||
      !std::all_of(size.begin(), size.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
    return 0;
  return size.toLongLong() * unit;
}

QString sha256_problem(const QByteArray& sha256, const ImageOrigin& origin,
                       const ImageTarget& target) {
  if (target.sha256.isEmpty() || sha256 == target.sha256)
    return {};
  return QStringLiteral("the file at %1 is not the one that the catalogue names: its SHA-256 is "
                        "%2, but the catalogue gives %3")
      .arg(address_shown(origin.url), QString::fromLatin1(sha256.toHex()),
           QString::fromLatin1(target.sha256.toHex()));
}
