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
};

// Where the file came from and what the server called it.
struct ImageOrigin {
  QString url;
  QByteArray content_type; // as the server sent it; empty when it sent none
};

// Reads a file piece by piece as the ESP8266 image that the boot ROM loads from address 0: the
// header, each segment, then padding to a multiple of 16 whose last byte is the checksum (0xEF
// XOR every segment byte). What follows (an application after a boot loader) is not looked at.
class ImageCheck {
public:
  void feed(QByteArrayView piece);
  // Why the file may not go to the board, in the program's own words; empty when it may.
  QString problem(const ImageOrigin& origin, const ImageTarget& target) const;

private:
  enum class Stage { header, segment_header, segment_bytes, padding, checksum, done };

  void advance();
  void begin_segment_or_padding();
  QString cut_short() const;

  Stage stage_ = Stage::header;
  qint64 size_ = 0;       // bytes fed so far
  QByteArray head_;       // the file's first bytes, to say what came when it is no image
  QByteArray field_;      // a header being gathered
  int segments_left_ = 0; // after the one being read
  qint64 segment_end_ = 0;
  qint64 checksum_at_ = 0;
  quint8 sum_ = 0xef;
  quint8 stored_sum_ = 0;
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
