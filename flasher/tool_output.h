// The reading of the flashing tool's output: its bytes split into lines, long lines cut into
// pieces, what is echoed of them, and the bar's value a line reports. No I/O here.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// Splits a byte stream into lines. A line feed, a carriage return and line feed, and a lone
// carriage return each end a line; every line is handed on ending in a single line feed. What
// waits for its line end is bounded: a line longer than longest_piece bytes is handed on in
// pieces as it comes, each but its last without a line end, and never cut inside a UTF-8
// character. A tool that writes without end and never ends a line must not make the run hold
// all it writes.
class LineReader {
public:
  // As long as the output area's longest paragraph, so that the area shows each piece as it is.
  static constexpr qsizetype longest_piece = 4096;

  // The lines, and pieces of lines, completed by `bytes`. A line ended by a carriage return is
  // handed on at once, without waiting to see whether a line feed follows in the next read.
  QList<QByteArray> feed(QByteArrayView bytes);
  // The rest of the stream's last line, which had no line end; empty when there is none.
  QByteArray finish();

private:
  void hand_on_pieces(QList<QByteArray>& lines);

  QByteArray partial_;
  bool after_carriage_return_ = false;
};

// What the program echoes of the tool's output: each line with white space removed at both ends,
// a line that arrives in pieces as a whole. White space at the end of a piece is held back until
// what follows shows whether the line ends there, a piece's length at most.
class LineEcho {
public:
  // The bytes to echo for `pieces`: lines, each ending in a line feed, and pieces of a line.
  QByteArray echo(const QStringList& pieces);
  // Ends a line that the output left open; empty when none is.
  QByteArray finish();

private:
  bool in_line_ = false; // a piece of the line has been seen, and its end not yet
  bool started_ = false; // something but white space of the line has been echoed
  QString held_space_;
};

// The bar's value for a line of the tool's output, or nothing when the line reports no write
// address. One mebibyte is 100, whatever the image or the board.
std::optional<double> progress_percentage(QStringView line);

// What a line or a piece of a line is matched in, for the bar and for the tool's outcome. A
// line longer than LineReader::longest_piece comes in pieces; the end of the piece before, up to
// carried_length characters, is put in front of the next, so that a phrase or a write address
// that the cut splits is found whole. What is shown is the piece alone.
class CutJoin {
public:
  static constexpr qsizetype carried_length = 256;

  struct Joined {
    QStringView text;  // what to match; valid until the next join
    qsizetype carried; // how many of its first characters came before the piece
    bool starts_line;  // the piece is the start of its line
  };
  // `piece` is the next line or piece of a line, in the order the reader hands them on.
  Joined join(QStringView piece);

private:
  QString tail_;   // the end of the last piece, while its line goes on
  QString joined_; // the tail and the piece, while they are matched
  bool in_line_ = false;
};

// The bar's value for each line and piece of a line in turn: for a whole line, its
// progress_percentage; for a piece, the first write address that ends in it, found with the
// end of the piece before, so that an address that the cut splits moves the bar once it is whole.
class ProgressReader {
public:
  std::optional<double> read(QStringView piece);

private:
  CutJoin join_;
};
