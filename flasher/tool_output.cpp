// The tool's output read as lines and pieces of lines, echoed, and read for the bar's value.
#include "tool_output.h"

#include <QRegularExpression>
#include <algorithm>
#include <utility>

namespace {

// The write address that the progress bar shows as 100 %.
constexpr double firmware_size = 1048576.0;

} // namespace

QList<QByteArray> LineReader::feed(QByteArrayView bytes) {
  QList<QByteArray> lines;
  const char* next = bytes.data();
  const char* const end = next + bytes.size();
  // A line feed right after a carriage return that ended the last read belongs to that line.
  if (next != end && std::exchange(after_carriage_return_, false) && *next == '\n')
    ++next;
  while (next != end) {
    const char* line_end = std::find_if(next, end, [](char c) { return c == '\n' || c == '\r'; });
    partial_.append(next, line_end - next);
    hand_on_pieces(lines);
    if (line_end == end)
      break;
    partial_.append('\n');
    lines.append(std::exchange(partial_, QByteArray()));
    next = line_end + 1;
    if (*line_end == '\r') {
      if (next == end)
        after_carriage_return_ = true;
      else if (*next == '\n')
        ++next;
    }
  }
  return lines;
}

QByteArray LineReader::finish() {
  after_carriage_return_ = false;
  return std::exchange(partial_, QByteArray());
}

// Hands on what waits for a line end in pieces of longest_piece bytes while there is more than
// that. A piece ends before a UTF-8 character that it would cut: each piece is decoded on its own.
void LineReader::hand_on_pieces(QList<QByteArray>& lines) {
  qsizetype from = 0;
  while (partial_.size() - from > longest_piece) {
    qsizetype cut = from + longest_piece;
    // Back over the continuation bytes (10xxxxxx) of a character, to the byte that starts it;
    // bytes that are no UTF-8 are cut where they stand.
    qsizetype start = cut;
    while (start > cut - 3 && (static_cast<unsigned char>(partial_.at(start)) & 0xC0) == 0x80)
      --start;
    if ((static_cast<unsigned char>(partial_.at(start)) & 0xC0) == 0xC0)
      cut = start;
    lines.append(partial_.mid(from, cut - from));
    from = cut;
  }
  partial_.remove(0, from);
}

QByteArray LineEcho::echo(const QStringList& pieces) {
  QByteArray bytes;
  for (const QString& piece : pieces) {
    const bool ends_line = piece.endsWith(QLatin1Char('\n'));
    QStringView text(piece);
    if (ends_line)
      text.chop(1);
    if (!started_)
      while (!text.isEmpty() && text.front().isSpace())
        text = text.sliced(1);
    qsizetype kept = text.size();
    while (kept > 0 && text[kept - 1].isSpace())
      --kept;
    if (kept > 0) {
      bytes += held_space_.toLocal8Bit();
      bytes += text.first(kept).toLocal8Bit();
      held_space_.clear();
      started_ = true;
    }
    if (ends_line) {
      bytes += '\n';
      held_space_.clear();
      in_line_ = started_ = false;
      continue;
    }
    in_line_ = true;
    held_space_ += text.sliced(kept);
    // White space without end is written out rather than held.
    if (held_space_.size() > LineReader::longest_piece)
      bytes += std::exchange(held_space_, QString()).toLocal8Bit();
  }
  return bytes;
}

QByteArray LineEcho::finish() {
  if (!std::exchange(in_line_, false))
    return {};
  held_space_.clear();
  started_ = false;
  return "\n";
}

namespace {

const QLatin1StringView progress_words("Writing at");

const QRegularExpression& write_address() {
  static const QRegularExpression address(QStringLiteral("Writing at 0x([0-9a-f]+)"));
  return address;
}

double percentage_of(QStringView digits) {
  // Summed in floating point, so that no run of digits can overflow.
  double written_address = 0;
  for (const QChar digit : digits) {
    const char16_t c = digit.unicode();
    written_address = written_address * 16 + (c <= u'9' ? c - u'0' : c - u'a' + 10);
  }
  return written_address / firmware_size * 100.0;
}

} // namespace

std::optional<double> progress_percentage(QStringView line) {
  if (!line.contains(progress_words))
    return std::nullopt;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  const QRegularExpressionMatch match = write_address().matchView(line);
#else
  const QRegularExpressionMatch match = write_address().match(line);
#endif
  if (!match.hasMatch())
    return std::nullopt;
  return percentage_of(match.capturedView(1));
}

CutJoin::Joined CutJoin::join(QStringView piece) {
  const bool starts_line = !in_line_;
  in_line_ = !piece.endsWith(QLatin1Char('\n'));
  QStringView text = piece;
  qsizetype carried = 0;
  if (!starts_line && !tail_.isEmpty()) {
    joined_ = tail_;
    joined_.append(piece);
    text = joined_;
    carried = tail_.size();
  }
  if (in_line_)
    tail_ = text.last(std::min(text.size(), carried_length)).toString();
  else
    tail_.clear();
  return {text, carried, starts_line};
}

std::optional<double> ProgressReader::read(QStringView piece) {
  const CutJoin::Joined joined = join_.join(piece);
  if (joined.carried == 0)
    return progress_percentage(piece);
  if (!joined.text.contains(progress_words))
    return std::nullopt;
  // An address wholly in what came before moved the bar with that piece.
  QRegularExpressionMatchIterator matches = write_address().globalMatch(joined.text.toString());
  while (matches.hasNext())
    if (const QRegularExpressionMatch match = matches.next(); match.capturedEnd(0) > joined.carried)
      return percentage_of(match.capturedView(1));
  return std::nullopt;
}
