// Fuzzes the reader of the flashing tool's output together with the progress value: any bytes,
// cut into reads in any way, go through the reader, and every line and piece of a long line
// through the progress parser, as a run would. The first two bytes choose how the rest is cut
// into reads.
#include "flash_run.h"
#include "fuzz_check.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// The stream as the reader must hand it on: each CR LF, lone CR and LF a single line feed.
QByteArray normalised(QByteArrayView bytes) {
  QByteArray out;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') {
      out.append(bytes[i]);
      continue;
    }
    out.append('\n');
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
      ++i;
  }
  return out;
}

struct Reading {
  QByteArrayList lines;
  QByteArray last;
};

// Reads `bytes` in pieces of 1 to `longest` bytes, their lengths drawn from `seed`.
Reading read_in_pieces(QByteArrayView bytes, uint32_t seed, qsizetype longest) {
  LineReader reader;
  Reading reading;
  for (qsizetype at = 0; at < bytes.size();) {
    seed = seed * 1664525u + 1013904223u;
    const qsizetype piece = std::min<qsizetype>(1 + (seed >> 16) % longest, bytes.size() - at);
    reading.lines += reader.feed(bytes.sliced(at, piece));
    at += piece;
  }
  reading.last = reader.finish();
  return reading;
}

bool has_line_end(QByteArrayView bytes) {
  return bytes.contains('\n') || bytes.contains('\r');
}

// Whether some "Writing at 0x" in `line` is followed by a lower-case hex digit.
bool reports_an_address(const QString& line) {
  static const QString prefix = QStringLiteral("Writing at 0x");
  for (qsizetype at = line.indexOf(prefix); at >= 0; at = line.indexOf(prefix, at + 1)) {
    const qsizetype digit = at + prefix.size();
    if (digit < line.size() && QStringLiteral("0123456789abcdef").contains(line[digit]))
      return true;
  }
  return false;
}

void check_progress(const QString& line) {
  const std::optional<double> percent = progress_percentage(line);
  require(percent.has_value() == reports_an_address(line),
          "the bar moves exactly for a line with a write address");
  if (!percent)
    return;
  require(!std::isnan(*percent) && *percent >= 0, "the bar's value is a number, never negative");
  // What the window makes of it.
  const int shown = static_cast<int>(std::clamp(*percent, 0.0, 100.0));
  require(shown >= 0 && shown <= 100, "the bar shows 0 to 100");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const uint32_t seed = data[0];
  const qsizetype longest = 1 + data[1];
  const QByteArrayView stream(reinterpret_cast<const char*>(data) + 2,
                              static_cast<qsizetype>(size - 2));

  const Reading whole = read_in_pieces(stream, 0, std::max<qsizetype>(stream.size(), 1));
  const Reading bytewise = read_in_pieces(stream, 0, 1);
  const Reading pieces = read_in_pieces(stream, seed, longest);
  require(whole.lines == bytewise.lines && whole.lines == pieces.lines,
          "the same stream gives the same lines however it is cut into reads");
  require(whole.last == bytewise.last && whole.last == pieces.last,
          "the same stream gives the same last line however it is cut into reads");

  QByteArray joined;
  for (const QByteArray& line : whole.lines) {
    const bool ended = line.endsWith('\n');
    const QByteArrayView text = QByteArrayView(line).first(line.size() - (ended ? 1 : 0));
    require(!has_line_end(text), "a line ends in one line feed and has no other line end");
    require(text.size() <= LineReader::longest_piece, "no line or piece is past the bound");
    require(ended || text.size() > LineReader::longest_piece - 4,
            "a piece without a line end is cut short only to keep a character whole");
    joined += line;
    check_progress(QString::fromLocal8Bit(line));
  }
  require(!has_line_end(whole.last) && whole.last.size() <= LineReader::longest_piece,
          "the last line has no line end, and what waits for one is bounded");
  check_progress(QString::fromLocal8Bit(whole.last));
  require(joined + whole.last == normalised(stream),
          "the lines are the stream with its line ends made line feeds");

  // The same bytes as the address of a write, so that long runs of digits are tried often.
  check_progress(QStringLiteral("Writing at 0x") + QString::fromLatin1(stream));
  return 0;
}
