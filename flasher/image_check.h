// Whether a downloaded file is firmware that the board can boot, judged from its bytes and from
// what the server said it was, before the flashing tool writes it over the board's firmware.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// What the catalogue says the image is for.
struct ImageTarget {
  QString board; // as the catalogue names it
  // As the catalogue spells it for the flashing tool's --chip.
  QString chip = QStringLiteral("esp8266");
  QString flash_size = QStringLiteral("1MB");
  bool flash_size_given = false; // false: the catalogue gives none, and 1MB is taken
  QByteArray sha256;             // the image's SHA-256 that the catalogue gives; empty: none
};

// Where the file came from and what the server called it.
struct ImageOrigin {
  QString url;
  QByteArray content_type; // as the server sent it; empty when it sent none
};

// Reads a file piece by piece as an image that a boot ROM loads: a header of `header_size`
// bytes (the ESP8266's 8; 24 for the ESP32 family, whose extended header follows the 8), each
// segment, then padding to a multiple of 16 whose last byte is the checksum (0xEF XOR every
// segment byte). What follows (an application after a boot loader) is not looked at.
class SegmentReader {
public:
  explicit SegmentReader(qsizetype header_size) : header_size_(header_size) {}
  void feed(const char* data, qint64 size);
  // The checksum byte has been read, and it matches the segments.
  bool sound() const { return stage_ == Stage::done && stored_sum_ == sum_; }
  bool complete() const { return stage_ == Stage::done; }
  quint8 stored_sum() const { return stored_sum_; }
  quint8 sum() const { return sum_; }
  // How much the header says the file needs, beside what it has; only while not complete.
  QString cut_short() const;

private:
  enum class Stage { header, segment_header, segment_bytes, padding, checksum, done };

  void advance();
  void begin_segment_or_padding();

  qsizetype header_size_;
  Stage stage_ = Stage::header;
  qint64 size_ = 0;       // bytes fed so far
  QByteArray field_;      // a header being gathered
  int segments_left_ = 0; // after the one being read
  qint64 segment_end_ = 0;
  qint64 checksum_at_ = 0;
  quint8 sum_ = 0xef;
  quint8 stored_sum_ = 0;
};

// Whether a downloaded file is an ESP8266 image that boots from address 0. It is read both as
// an ESP8266 image and as one of the ESP32 family, whose first segment comes 16 bytes later,
// so that firmware for another chip is named as such; an image that the ESP8266's reading
// finds sound is always taken for an ESP8266 image.
class ImageCheck {
public:
  void feed(QByteArrayView piece);
  // Why the file may not go to the board, in the program's own words; empty when it may.
  QString problem(const ImageOrigin& origin, const ImageTarget& target) const;

private:
  qint64 size_ = 0; // bytes fed so far
  QByteArray head_; // the file's first bytes, to say what came when it is no image
  SegmentReader esp8266_{8};
  SegmentReader esp32_{24};
};

// Whether the flashing tool takes `chip` for an ESP8266, reading --chip as it does: in any case,
// without "-", "(" and ")" (3.3 drops only "-", and refuses brackets). "auto" has it ask the
// board, which here is an ESP8266.
bool is_esp8266(const QString& chip);

// The same for a file at hand.
QString image_problem(QByteArrayView image, const ImageOrigin& origin, const ImageTarget& target);

// The bytes that a flash_size of the catalogue names ("512KB", "4MB", "2MB-c1"); 0 for a value
// that names no size ("detect", "keep") or that the flashing tool does not know.
qint64 flash_size_bytes(const QString& flash_size);

// Why a file whose SHA-256 is `sha256` is not the image the catalogue names; empty when it is,
// or when the catalogue gives no sum.
QString sha256_problem(const QByteArray& sha256, const ImageOrigin& origin,
                       const ImageTarget& target);
