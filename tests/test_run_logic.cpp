// The pieces of a run that need no I/O: the output-line reader, the progress value, the board
// entry, the tool's command line, the catalogue lookup, and what the program says once the tool
// has ended.
#include "advice.h"
#include "catalogue.h"
#include "fixtures.h"
#include "flash_run.h"
#include "flashing_tool.h"
#include "outside_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A copy of a text that ends where a page that may not be read begins, so that any read past
// its end ends the test there and then, wherever the heap would have put the text.
class TextBeforeUnreadablePage {
public:
  explicit TextBeforeUnreadablePage(const QString& text)
      : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
        map_(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    const size_t bytes = static_cast<size_t>(text.size()) * sizeof(QChar);
    if (map_ == MAP_FAILED || bytes > page_ ||
        mprotect(static_cast<char*>(map_) + page_, page_, PROT_NONE) != 0)
      qFatal("no page for the text");
    auto* start = reinterpret_cast<QChar*>(static_cast<char*>(map_) + page_ - bytes);
    std::copy(text.cbegin(), text.cend(), start);
    text_ = QString::fromRawData(start, text.size());
  }
  ~TextBeforeUnreadablePage() { munmap(map_, 2 * page_); }
  TextBeforeUnreadablePage(const TextBeforeUnreadablePage&) = delete;
  TextBeforeUnreadablePage& operator=(const TextBeforeUnreadablePage&) = delete;
  const QString& text() const { return text_; }

private:
  size_t page_;
  void* map_;
  QString text_;
};

} // namespace

class TestRunLogic : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void line_reader_data();
  void line_reader();
  void across_the_cut_data();
  void across_the_cut();
  void line_echo_data();
  void line_echo();
  void progress_value_data();
  void progress_value();
  void board_entry_data();
  void board_entry();
  void command_line_data();
  void command_line();
  void catalogue_lookup_data();
  void catalogue_lookup();
  void failure_cause_data();
  void failure_cause();
  void tool_reason_data();
  void tool_reason();
  void closing_line_data();
  void closing_line();
  void success_line_data();
  void success_line();
  void advice_data();
  void advice();
  void last_words_data();
  void last_words();
  void outside_text_as_shown_data();
  void outside_text_as_shown();
};

void TestRunLogic::line_reader_data() {
  QTest::addColumn<QByteArrayList>("reads");
  QTest::addColumn<QByteArrayList>("lines");
  QTest::addColumn<QByteArray>("last");

  QTest::newRow("line feed ends a line")
      << QByteArrayList{"a\nb\n"} << QByteArrayList{"a\n", "b\n"} << QByteArray();
  QTest::newRow("CR LF is one line end")
      << QByteArrayList{"a\r\nb\r\n"} << QByteArrayList{"a\n", "b\n"} << QByteArray();
  QTest::newRow("lone CR ends a line") << QByteArrayList{"10 %\r20 %\rdone"}
                                       << QByteArrayList{"10 %\n", "20 %\n"} << QByteArray("done");
  QTest::newRow("CR at the end of a read, LF at the start of the next")
      << QByteArrayList{"a\r", "\nb\n"} << QByteArrayList{"a\n", "b\n"} << QByteArray();
  QTest::newRow("CR then CR is a blank line")
      << QByteArrayList{"a\r", "\rb\n"} << QByteArrayList{"a\n", "\n", "b\n"} << QByteArray();
  QTest::newRow("line split across reads") << QByteArrayList{"Writ", "ing at 0x", "1000\n"}
                                           << QByteArrayList{"Writing at 0x1000\n"} << QByteArray();
  QTest::newRow("last line without a line end")
      << QByteArrayList{"a\n", "tail"} << QByteArrayList{"a\n"} << QByteArray("tail");
  QTest::newRow("blank lines are lines")
      << QByteArrayList{"\n\r\n\n"} << QByteArrayList{"\n", "\n", "\n"} << QByteArray();
  QTest::newRow("nothing read") << QByteArrayList{} << QByteArrayList{} << QByteArray();

  // What waits for a line end is bounded: a longer line goes on in pieces as it comes.
  constexpr qsizetype bound = LineReader::longest_piece;
  const QByteArray x(bound, 'x');
  QTest::newRow("a line as long as the bound, with its end, is whole")
      << QByteArrayList{x + "\n"} << QByteArrayList{x + "\n"} << QByteArray();
  QTest::newRow("as long as the bound, without an end: it waits")
      << QByteArrayList{x} << QByteArrayList{} << x;
  QTest::newRow("a byte more: a piece, the rest waits")
      << QByteArrayList{x + "y"} << QByteArrayList{x} << QByteArray("y");
  QTest::newRow("a long line in one read: pieces, its end on the last")
      << QByteArrayList{x + x + "yz\nnext\n"} << QByteArrayList{x, x, "yz\n", "next\n"}
      << QByteArray();
  QTest::newRow("a long line over many reads: the same pieces")
      << QByteArrayList{x.left(1000), x.mid(1000) + x.left(3000), x.mid(3000) + "yz", "\r"}
      << QByteArrayList{x, x, "yz\n"} << QByteArray();
  // "é" is two bytes, "€" three, "𝄞" four: a piece ends before the character it would cut.
  for (const char* character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e"}) {
    const QByteArray wide(character);
    for (qsizetype before = 1; before < wide.size(); ++before) {
      const QByteArray head(bound - before, 'x');
      QTest::addRow("a %lld-byte character cut after %lld bytes is kept whole", wide.size(), before)
          << QByteArrayList{head + wide + "y\n"} << QByteArrayList{head, wide + "y\n"}
          << QByteArray();
    }
  }
  QTest::newRow("bytes that are no UTF-8 are cut where they stand")
      << QByteArrayList{QByteArray(bound + 2, '\x80')} << QByteArrayList{QByteArray(bound, '\x80')}
      << QByteArray(2, '\x80');
}

void TestRunLogic::line_reader() {
  QFETCH(QByteArrayList, reads);
  QFETCH(QByteArrayList, lines);
  QFETCH(QByteArray, last);
  LineReader reader;
  QByteArrayList got;
  for (const QByteArray& read : reads)
    got += reader.feed(read);
  QCOMPARE(got, lines);
  QCOMPARE(reader.finish(), last);
}

Q_DECLARE_METATYPE(FailureCause)

void TestRunLogic::across_the_cut_data() {
  // A line longer than the reader's bound comes in pieces; what the cut splits is still read.
  QTest::addColumn<QByteArray>("stream");
  QTest::addColumn<QStringList>("progress"); // the bar's values, in turn
  QTest::addColumn<FailureCause>("cause");
  QTest::addColumn<QString>("reason");
  constexpr qsizetype bound = LineReader::longest_piece;
  const auto before_the_cut = [](const char* text, qsizetype kept) {
    return QByteArray(bound - kept, 'x') + text;
  };

  // The piece before the cut shows the address's first digits; the value only grows.
  QTest::newRow("a write address split by the cut moves the bar once it is whole")
      << before_the_cut("Writing at 0x00080000... (50 %)\n", 17)
      << QStringList{QString::number(8 / 1048576.0 * 100), "50"} << FailureCause::other
      << QString();
  QTest::newRow("a write address before the cut moves the bar once")
      << before_the_cut("Writing at 0x00080000" + QByteArray(100, 'y') + "\n", 40)
      << QStringList{"50"} << FailureCause::other << QString();
  QTest::newRow("the tool's reason split by the cut")
      << before_the_cut("A fatal error occurred: Failed to connect to ESP8266: No serial data "
                        "received.\n",
                        10)
      << QStringList() << FailureCause::board_silent
      << "Failed to connect to ESP8266: No serial data received.";
  QTest::newRow("a phrase split by the cut")
      << before_the_cut("([Errno 11] Could not exclusively lock port /dev/ttyUSB0)\n", 30)
      << QStringList() << FailureCause::port_busy << QString();
}

void TestRunLogic::across_the_cut() {
  QFETCH(QByteArray, stream);
  QFETCH(QStringList, progress);
  QFETCH(FailureCause, cause);
  QFETCH(QString, reason);
  LineReader reader;
  ProgressReader bar;
  FailureReader outcome;
  QStringList values;
  QByteArrayList pieces = reader.feed(stream);
  pieces.append(reader.finish());
  for (const QByteArray& bytes : pieces) {
    const QString piece = QString::fromUtf8(bytes);
    if (const std::optional<double> value = bar.read(piece))
      values.append(QString::number(*value));
    outcome.read_line(piece);
  }
  QVERIFY(pieces.size() > 2); // the line was cut
  QCOMPARE(values, progress);
  QCOMPARE(outcome.failure().cause, cause);
  QCOMPARE(outcome.failure().reason, reason);
}

void TestRunLogic::line_echo_data() {
  // What the reader hands on, a read at a time, and what is echoed of it once the output ends.
  QTest::addColumn<QList<QStringList>>("reads");
  QTest::addColumn<QByteArray>("echoed");

  QTest::newRow("whole lines, each trimmed")
      << QList<QStringList>{{"  esptool.py v4.5.1 \n", "\tWriting at 0x1000 \n"}}
      << QByteArray("esptool.py v4.5.1\nWriting at 0x1000\n");
  QTest::newRow("a blank line is echoed as an empty one")
      << QList<QStringList>{{"\n", " \t \n"}} << QByteArray("\n\n");
  QTest::newRow("a line in pieces is echoed as one, trimmed at its two ends only")
      << QList<QStringList>{{"  abc ", " def"}, {" ghi  \n"}} << QByteArray("abc  def ghi\n");
  QTest::newRow("white space at a piece's end is dropped when the line ends")
      << QList<QStringList>{{"abc   "}, {"  \n"}} << QByteArray("abc\n");
  QTest::newRow("a piece of white space alone starts nothing")
      << QList<QStringList>{{"   "}, {"  abc\n"}} << QByteArray("abc\n");
  QTest::newRow("a line the output left open is ended")
      << QList<QStringList>{{"a\n", "last words  "}} << QByteArray("a\nlast words\n");
  QTest::newRow("white space without end is written out, not held")
      << QList<QStringList>{{"a" + QString(3000, ' '), QString(3000, ' ')}, {"b\n"}}
      << "a" + QByteArray(6000, ' ') + "b\n";
  QTest::newRow("nothing") << QList<QStringList>{} << QByteArray();
}

void TestRunLogic::line_echo() {
  QFETCH(QList<QStringList>, reads);
  QFETCH(QByteArray, echoed);
  LineEcho echo;
  QByteArray got;
  for (const QStringList& read : reads)
    got += echo.echo(read);
  QCOMPARE(got + echo.finish(), echoed);
}

void TestRunLogic::progress_value_data() {
  QTest::addColumn<QString>("line");
  QTest::addColumn<bool>("moves");
  QTest::addColumn<double>("percent");

  QTest::newRow("half a mebibyte is 50") << "Writing at 0x00080000... (50 %)" << true << 50.0;
  QTest::newRow("a whole mebibyte is 100") << "Writing at 0x00100000... (100 %)" << true << 100.0;
  QTest::newRow("past a mebibyte is above 100") << "Writing at 0x00200000..." << true << 200.0;
  QTest::newRow("start of flash is 0") << "Writing at 0x00000000... (1 %)" << true << 0.0;
  QTest::newRow("no rounding") << "Writing at 0x1" << true << 100.0 / 1048576.0;
  QTest::newRow("upper-case digit ends the number")
      << "Writing at 0x4A000" << true << 4.0 / 1048576.0 * 100.0;
  QTest::newRow("no hex digit after 0x leaves the bar") << "Writing at 0xZZ" << false << 0.0;
  QTest::newRow("upper-case X is not the prefix") << "Writing at 0X1000" << false << 0.0;
  QTest::newRow("Writing at without an address") << "Writing at offset 12" << false << 0.0;
  QTest::newRow("first match in the line counts")
      << "Writing at 0xq then Writing at 0x80000" << true << 50.0;
  QTest::newRow("other lines leave the bar") << "Connecting...." << false << 0.0;
  QTest::newRow("very long address does not overflow")
      << "Writing at 0x" + QString(40, QLatin1Char('f')) << true
      << std::pow(16.0, 40) / 1048576.0 * 100.0;
}

void TestRunLogic::progress_value() {
  QFETCH(QString, line);
  QFETCH(bool, moves);
  QFETCH(double, percent);
  const std::optional<double> value = progress_percentage(line);
  QCOMPARE(value.has_value(), moves);
  if (moves)
    QCOMPARE(*value, percent);
}

void TestRunLogic::board_entry_data() {
  QTest::addColumn<QByteArray>("entry");
  QTest::addColumn<QStringList>("members"); // url, flash_size, flash_mode, flash_freq, chip
  QTest::addColumn<QString>("problem");

  QTest::newRow("every member given")
      << QByteArray(R"({"url":"https://h/a.bin","flash_size":"4MB","flash_mode":"qio",)"
                    R"("flash_freq":"80m","chip":"esp8285","notes":"ignored"})")
      << QStringList{"https://h/a.bin", "4MB", "qio", "80m", "esp8285"} << QString();
  QTest::newRow("only url takes the defaults")
      << QByteArray(R"({"url":"https://h/a.bin"})")
      << QStringList{"https://h/a.bin", "1MB", "dio", "40m", "esp8266"} << QString();
  QTest::newRow("empty texts are kept as they are")
      << QByteArray(R"({"url":"http://h/a.bin","flash_mode":""})")
      << QStringList{"http://h/a.bin", "1MB", "", "40m", "esp8266"} << QString();
  QTest::newRow("not an object") << QByteArray(R"("https://h/a.bin")") << QStringList()
                                 << R"(The catalogue's entry for "NodeMCU" is not an object.)";
  QTest::newRow("no url") << QByteArray(R"({"chip":"esp8266"})") << QStringList()
                          << R"(The catalogue's entry for "NodeMCU" has no "url".)";
  QTest::newRow("url not text")
      << QByteArray(R"({"url":12})") << QStringList()
      << R"(The catalogue's entry for "NodeMCU" has a "url" that is not text.)";
  const QString not_web =
      R"(The catalogue's entry for "NodeMCU" has a "url" that is not an http or )"
      R"(https address.)";
  for (const char* url : {"", "firmware.bin", "h/a.bin", "//h/a.bin", "ftp://h/a.bin",
                          "file:///etc/passwd", "https://", "https:///a.bin", "https://h a/b"})
    QTest::addRow("url \"%s\" is no web address", url)
        << QByteArray(R"({"url":")") + url + R"("})" << QStringList() << not_web;
  QTest::newRow("option not text")
      << QByteArray(R"({"url":"https://h/a.bin","flash_size":4})") << QStringList()
      << R"(The catalogue's entry for "NodeMCU" has a "flash_size" that is not text.)";
  // A name followed by a NUL is another name.
  QTest::newRow("members whose names only begin with an option's")
      << QByteArray(R"({"url":"https://h/a.bin","flash_mode\u0000":false,"chip\u0000x":1})")
      << QStringList{"https://h/a.bin", "1MB", "dio", "40m", "esp8266"} << QString();
  QTest::newRow("a member whose name only begins with sha256")
      << QByteArray(R"({"url":"https://h/a.bin","sha256\u0000":false})")
      << QStringList{"https://h/a.bin", "1MB", "dio", "40m", "esp8266"} << QString();
  QTest::newRow("a member whose name only begins with url")
      << QByteArray(R"({"url\u0000":"https://h/a.bin"})") << QStringList()
      << R"(The catalogue's entry for "NodeMCU" has no "url".)";
}

void TestRunLogic::board_entry() {
  QFETCH(QByteArray, entry);
  QFETCH(QStringList, members);
  QFETCH(QString, problem);
  const QJsonValue value = QJsonDocument::fromJson("[" + entry + "]").array().at(0);
  const BoardEntryCheck check = read_board_entry(value, QStringLiteral("NodeMCU"));
  QCOMPARE(check.problem, problem);
  QCOMPARE(check.info.has_value(), problem.isEmpty());
  if (check.info)
    QCOMPARE((QStringList{check.info->url, check.info->flash_size, check.info->flash_mode,
                          check.info->flash_freq, check.info->chip}),
             members);
}

void TestRunLogic::command_line_data() {
  QTest::addColumn<QString>("port");
  QTest::addColumn<QByteArray>("entry");
  QTest::addColumn<QStringList>("command");

  QTest::newRow("the entry's values")
      << "/dev/ttyUSB0"
      << QByteArray(
             R"({"url":"https://h/u.bin","flash_size":"4MB","flash_mode":"qio","flash_freq":"80m","chip":"esp8285"})")
      << QStringList{"esptool.py",   "--port", "/dev/ttyUSB0", "--baud",
                     "115200",       "--chip", "esp8285",      "write_flash",
                     "--flash_size", "4MB",    "--flash_mode", "qio",
                     "--flash_freq", "80m",    "0x00000",      "/tmp/firmware.bin"};
  QTest::newRow("every default")
      << "/dev/ttyACM1" << QByteArray(R"({"url":"https://h/u.bin"})")
      << QStringList{"esptool.py",   "--port", "/dev/ttyACM1", "--baud",
                     "115200",       "--chip", "esp8266",      "write_flash",
                     "--flash_size", "1MB",    "--flash_mode", "dio",
                     "--flash_freq", "40m",    "0x00000",      "/tmp/firmware.bin"};
  QTest::newRow("one default among given values")
      << "COM3"
      << QByteArray(
             R"({"url":"https://h/u.bin","flash_size":"2MB","flash_mode":"dout","chip":"esp8266"})")
      << QStringList{"esptool.py",   "--port", "COM3",         "--baud",
                     "115200",       "--chip", "esp8266",      "write_flash",
                     "--flash_size", "2MB",    "--flash_mode", "dout",
                     "--flash_freq", "40m",    "0x00000",      "/tmp/firmware.bin"};
  const auto every_default = [](const QString& port) {
    return QStringList{"esptool.py",   "--port", port,           "--baud",
                       "115200",       "--chip", "esp8266",      "write_flash",
                       "--flash_size", "1MB",    "--flash_mode", "dio",
                       "--flash_freq", "40m",    "0x00000",      "/tmp/firmware.bin"};
  };
  QTest::newRow("empty port is kept as an empty element")
      << "" << QByteArray(R"({"url":"https://h/u.bin"})") << every_default("");
  QTest::newRow("port with spaces and a quote stays one element")
      << "/dev/my port; rm -rf '~'" << QByteArray(R"({"url":"https://h/u.bin"})")
      << every_default("/dev/my port; rm -rf '~'");
  // The image is checked as an ESP8266 image for every name esptool reads as one, "auto"
  // among them, and the tool is told so: asked to detect the chip, it would write to any board.
  for (const char* chip : {"auto", "AUTO", "Au-to", "ESP-8266", "esp(8266)"})
    QTest::addRow("chip \"%s\" is given as esp8266", chip)
        << "/dev/ttyUSB0" << QByteArray(R"({"url":"https://h/u.bin","chip":")") + chip + "\"}"
        << every_default("/dev/ttyUSB0");
  QStringList esp32 = every_default("/dev/ttyUSB0");
  esp32[6] = QStringLiteral("ESP32");
  QTest::newRow("another chip is given as the entry spells it")
      << "/dev/ttyUSB0" << QByteArray(R"({"url":"https://h/u.bin","chip":"ESP32"})") << esp32;
  QStringList under_its_other_name = every_default("/dev/ttyUSB0");
  under_its_other_name[0] = QStringLiteral("esptool");
  QTest::newRow("the tool found as esptool")
      << "/dev/ttyUSB0" << QByteArray(R"({"url":"https://h/u.bin"})") << under_its_other_name;
}

void TestRunLogic::command_line() {
  QFETCH(QString, port);
  QFETCH(QByteArray, entry);
  QFETCH(QStringList, command);
  const BoardEntryCheck board =
      read_board_entry(QJsonDocument::fromJson(entry).object(), QStringLiteral("b"));
  QVERIFY(board.info);
  const QStringList got =
      build_command(port, *board.info, QStringLiteral("/tmp/firmware.bin"), command.first());
  QCOMPARE(got.size(), 16);
  QCOMPARE(got, command);
}

void TestRunLogic::catalogue_lookup_data() {
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("board");
  QTest::addColumn<QByteArray>("entry"); // empty: nothing yielded
  QTest::addColumn<QString>("problem");

  const QByteArray catalogue =
      R"({"NodeMCU":{"url":"https://h/n.bin"},"Wemos D1 Mini":{"url":"w"},)"
      R"("Empty object":{},"Empty array":[],"Empty text":"","Null":null,)"
      R"("Zero":0,"False":false,"Odd":"text entry"})";
  QTest::newRow("entry found") << catalogue << "NodeMCU"
                               << QByteArray(R"({"url":"https://h/n.bin"})") << QString();
  QTest::newRow("name with spaces found")
      << catalogue << "Wemos D1 Mini" << QByteArray(R"({"url":"w"})") << QString();
  QTest::newRow("missing board") << catalogue << "Velkor Lookout" << QByteArray() << QString();
  QTest::newRow("case matters") << catalogue << "nodemcu" << QByteArray() << QString();
  QTest::newRow("no trimming") << catalogue << " NodeMCU" << QByteArray() << QString();
  QTest::newRow("empty board name") << catalogue << "" << QByteArray() << QString();
  for (const char* empty : {"Empty object", "Empty array", "Empty text", "Null", "Zero", "False"})
    QTest::newRow(qPrintable(QStringLiteral("%1 entry is nothing").arg(empty)))
        << catalogue << empty << QByteArray() << QString();
  // Names that begin a key which Qt holds in UTF-16: one with a NUL, one beyond Latin-1.
  QTest::newRow("a name that begins a key with a NUL")
      << QByteArray(R"({"N\u0000x":{"url":"x"}})") << "N" << QByteArray() << QString();
  QTest::newRow("a name found beside a key it begins")
      << QByteArray(R"({"N\u0000x":{"url":"x"},"N":{"url":"n"}})") << "N"
      << QByteArray(R"({"url":"n"})") << QString();
  QTest::newRow("a name that begins a key beyond Latin-1")
      << QByteArray(R"({"K\u00f6rper \u2603":{"url":"x"}})") << "K\u00f6rper" << QByteArray()
      << QString();
  QTest::newRow("non-empty entry of another kind is yielded for the run to judge")
      << catalogue << "Odd" << QByteArray(R"("text entry")") << QString();
  QTest::newRow("not JSON") << QByteArray("<html>502 Bad Gateway</html>") << "NodeMCU"
                            << QByteArray() << "the catalogue is not valid JSON (+ at byte 1)";
  QTest::newRow("empty body") << QByteArray() << "NodeMCU" << QByteArray()
                              << "the catalogue is not valid JSON (+ at byte 0)";
  QTest::newRow("top level is an array") << QByteArray(R"([{"NodeMCU":{}}])") << "NodeMCU"
                                         << QByteArray() << "the catalogue is not a JSON object";
}

void TestRunLogic::catalogue_lookup() {
  QFETCH(QByteArray, body);
  QFETCH(QString, board);
  QFETCH(QByteArray, entry);
  QFETCH(QString, problem);
  // The name ends before an unreadable page: the lookup must read none of what lies beyond it.
  const TextBeforeUnreadablePage name(board);
  const CatalogueLookup lookup = find_board_entry(body, name.text());
  // + stands for Qt's words for what is wrong with the JSON, which change between releases.
  QVERIFY2(matches(lookup.problem, problem), qPrintable(lookup.problem));
  QCOMPARE(lookup.entry.has_value(), !entry.isEmpty());
  if (lookup.entry)
    QCOMPARE(*lookup.entry, QJsonDocument::fromJson("[" + entry + "]").array().at(0));
}

void TestRunLogic::outside_text_as_shown_data() {
  QTest::addColumn<QString>("kind"); // text (bounded at 10 here), address or media type
  QTest::addColumn<QString>("outside");
  QTest::addColumn<QString>("shown");

  QTest::newRow("printable text as it stands") << "text"
                                               << "NodeMCU v3"
                                               << "NodeMCU v3";
  QTest::newRow("control characters, a line end and a turn of direction replaced")
      << "text" << QString::fromUtf8("a\tb\nc\x1b[0m\u202e")
      << QString::fromUtf8("a\uFFFDb\uFFFDc\uFFFD[0m\uFFFD");
  QTest::newRow("cut with an ellipsis past the bound")
      << "text"
      << "NodeMCU NodeMCU" << QString::fromUtf8("NodeMCU N\u2026");
  QTest::newRow("a pair of surrogates counted once and never split")
      << "text"
      << QString::fromUtf8("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                           "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600")
      << QString::fromUtf8("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                           "\U0001F600\U0001F600\U0001F600\u2026");
  QTest::newRow("a lone half of a pair replaced")
      << "text" << QString(QChar(0xd800)) << QString::fromUtf8("\uFFFD");
  QTest::newRow("an address's user and password left out")
      << "address"
      << "https://user:hunter2@host:8443/fw.bin?x=1"
      << "https://host:8443/fw.bin?x=1";
  QTest::newRow("an address that does not parse loses them too")
      << "address"
      << "https://us er:hun ter2@ho st/a b"
      << "https://ho st/a b";
  QTest::newRow("an @ after the host is the path's") << "address"
                                                     << "https://host/users/@me?to=a@b"
                                                     << "https://host/users/@me?to=a@b";
  QTest::newRow("an address without a scheme") << "address"
                                               << "user:pw@host/x"
                                               << "host/x";
  QTest::newRow("a media type without its parameters, in lower case")
      << "media type"
      << " Text/HTML ; charset=utf-8"
      << "text/html";
  QTest::newRow("markup is no media type")
      << "media type"
      << "<b>BOLD</b> <font color=red size=6>Your board is locked.</font> <a href='x'>fix</a>"
      << "";
  QTest::newRow("a type without a subtype is none") << "media type"
                                                    << "text/"
                                                    << "";
  QTest::newRow("nor is one with two slashes") << "media type"
                                               << "a/b/c"
                                               << "";
  QTest::newRow("a long media type cut")
      << "media type"
      << "application/" + QString(100, 'x')
      << "application/" + QString(47, 'x') + QString::fromUtf8("\u2026");
}

void TestRunLogic::outside_text_as_shown() {
  QFETCH(QString, kind);
  QFETCH(QString, outside);
  QFETCH(QString, shown);
  const QString said = kind == "text"      ? outside_text(outside, 10)
                       : kind == "address" ? address_shown(outside)
                                           : media_type_shown(outside.toLatin1());
  QCOMPARE(said, shown);
}

void TestRunLogic::failure_cause_data() {
  QTest::addColumn<QStringList>("lines"); // as the run shows them
  QTest::addColumn<FailureCause>("cause");
  // What the advice names, read from the tool's line: the two chips, or the two sizes.
  QTest::addColumn<QStringList>("details");
  using enum FailureCause;

  QTest::newRow("3.x: no permission, at the end of a traceback")
      << QStringList{"Serial port /dev/ttyUSB0\n", "Traceback (most recent call last):\n",
                     "PermissionError: [Errno 13] Permission denied: '/dev/ttyUSB0'\n",
                     "serial.serialutil.SerialException: [Errno 13] could not open port "
                     "/dev/ttyUSB0: [Errno 13] Permission denied: '/dev/ttyUSB0'\n"}
      << permission_denied << QStringList();
  QTest::newRow("4.x and 5.x: no permission, in brackets, then the hint")
      << QStringList{"A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or "
                     "doesn't exist.\n",
                     "([Errno 13] could not open port /dev/ttyUSB0: [Errno 13] Permission denied: "
                     "'/dev/ttyUSB0')\n",
                     "\n", "Hint: Try to add user into dialout or uucp group.\n"}
      << permission_denied << QStringList();
  QTest::newRow("3.x: no such device")
      << QStringList{"FileNotFoundError: [Errno 2] No such file or directory: '/dev/ttyUSB9'\n",
                     "serial.serialutil.SerialException: [Errno 2] could not open port "
                     "/dev/ttyUSB9: [Errno 2] No such file or directory: '/dev/ttyUSB9'\n"}
      << port_not_opened << QStringList();
  QTest::newRow("4.x and 5.x: no such device")
      << QStringList{"A fatal error occurred: Could not open /dev/ttyUSB9, the port is busy or "
                     "doesn't exist.\n",
                     "([Errno 2] could not open port /dev/ttyUSB9: [Errno 2] No such file or "
                     "directory: '/dev/ttyUSB9')\n",
                     "Hint: Check if the port is correct and ESP connected\n"}
      << port_not_opened << QStringList();
  QTest::newRow("3.x: a socket that refuses")
      << QStringList{"serial.serialutil.SerialException: Could not open port "
                     "socket://127.0.0.1:PORT: [Errno 111] Connection refused\n"}
      << port_not_opened << QStringList();
  QTest::newRow("4.x and 5.x: held by another program, in brackets")
      << QStringList{"A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or "
                     "doesn't exist.\n",
                     "([Errno 11] Could not exclusively lock port /dev/ttyUSB0: [Errno 11] "
                     "Resource temporarily unavailable)\n",
                     "\n"}
      << port_busy << QStringList();
  QTest::newRow("a busy port, its own line alone")
      << QStringList{"A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or "
                     "doesn't exist.\n"}
      << port_not_opened << QStringList();
  for (const char* version : {"3.x", "4.x", "5.x"})
    QTest::addRow("%s: the board does not answer", version)
        << QStringList{"Connecting...\n", "...................................\n", "\n",
                       "A fatal error occurred: Failed to connect to ESP8266: No serial data "
                       "received.\n",
                       "For troubleshooting steps visit: https://docs.espressif.com/projects/"
                       "esptool/en/latest/troubleshooting.html\n"}
        << board_silent << QStringList();
  QTest::newRow("a chip the tool was not told, silent")
      << QStringList{"A fatal error occurred: Failed to connect to Espressif device: Timed out "
                     "waiting for packet header\n"}
      << board_silent << QStringList();
  QTest::newRow("4.x and 5.x: a serial exception after writing began")
      << QStringList{"Writing at 0x00004000 [=====>   ]  25.0% 16384/65536 bytes...\n",
                     "Lost connection, retrying...\n",
                     "A serial exception error occurred: read failed: socket disconnected\n"}
      << link_dropped << QStringList();
  QTest::newRow("3.x: pySerial's exception after writing began")
      << QStringList{"Writing at 0x00004000... (25 %)\n",
                     "serial.serialutil.SerialException: socket disconnected\n",
                     "During handling of the above exception, another exception occurred:\n",
                     "serial.serialutil.SerialException: read failed: socket disconnected\n"}
      << link_dropped << QStringList();
  QTest::newRow("a board that stops answering in the write has lost its link")
      << QStringList{"Writing at 0x00004000... (25 %)\n", "Lost connection, retrying...\n",
                     "A fatal error occurred: Failed to connect to ESP8266: No serial data "
                     "received.\n"}
      << link_dropped << QStringList();
  QTest::newRow("a serial exception before any write is no dropped link")
      << QStringList{"Connecting...\n",
                     "A serial exception error occurred: read failed: socket disconnected\n"}
      << other << QStringList();
  QTest::newRow("a checksum that does not match")
      << QStringList{"Writing at 0x00000000... (100 %)\n",
                     "A fatal error occurred: MD5 of file does not match data in flash!\n"}
      << other << QStringList();
  QTest::newRow("3.x: another chip")
      << QStringList{"A fatal error occurred: This chip is ESP32 not ESP8266. Wrong --chip "
                     "argument?\n"}
      << wrong_chip << QStringList{"ESP32", "ESP8266"};
  QTest::newRow("4.x: another chip")
      << QStringList{"A fatal error occurred: This chip is ESP32-S3, not ESP8266. Wrong --chip "
                     "argument?\n"}
      << wrong_chip << QStringList{"ESP32-S3", "ESP8266"};
  QTest::newRow("5.x: another chip, told to look for an ESP32")
      << QStringList{"A fatal error occurred: This chip is ESP8266, not ESP32. Wrong chip "
                     "argument?\n"}
      << wrong_chip << QStringList{"ESP8266", "ESP32"};
  QTest::newRow("3.x and 4.x: an image too big")
      << QStringList{"A fatal error occurred: File firmware.bin (length 1048580) at offset 0 "
                     "will not fit in 1048576 bytes of flash. Change the --flash_size argument, "
                     "or flashing address.\n"}
      << image_too_big << QStringList{"1048580", "1048576"};
  QTest::newRow("5.x: an image too big, its path quoted")
      << QStringList{"A fatal error occurred: File 'my firmware (2).bin' (length 4194320) at "
                     "offset 0x00000000 will not fit in 4194304 bytes of flash. Change the "
                     "flash_size argument or flashing address.\n"}
      << image_too_big << QStringList{"4194320", "4194304"};
  QTest::newRow("noise on the serial line")
      << QStringList{"Connecting....\n", "A fatal error occurred: Invalid head of packet (0x41): "
                                         "Possible serial noise or corruption.\n"}
      << serial_noise << QStringList();
  QTest::newRow("nothing said") << QStringList() << other << QStringList();
}

void TestRunLogic::failure_cause() {
  QFETCH(QStringList, lines);
  QFETCH(FailureCause, cause);
  QFETCH(QStringList, details);
  FailureReader reader;
  for (const QString& line : lines)
    reader.read_line(line);
  const Failure& failure = reader.failure();
  QCOMPARE(failure.cause, cause);
  if (cause == FailureCause::wrong_chip)
    QCOMPARE((QStringList{failure.chip_found, failure.chip_expected}), details);
  if (cause == FailureCause::image_too_big)
    QCOMPARE(
        (QStringList{QString::number(failure.image_bytes), QString::number(failure.flash_bytes)}),
        details);
}

void TestRunLogic::tool_reason_data() {
  QTest::addColumn<QStringList>("lines"); // as the run shows them
  QTest::addColumn<QString>("reason");
  QTest::addColumn<bool>("verified");

  const QString troubleshooting = QStringLiteral(
      "For troubleshooting steps visit: "
      "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html\n");
  QTest::newRow("the fatal error, without the words that introduce it")
      << QStringList{"Connecting...\n",
                     "A fatal error occurred: Failed to connect to ESP8266: No serial data "
                     "received.\n",
                     troubleshooting}
      << "Failed to connect to ESP8266: No serial data received." << false;
  QTest::newRow("the last of two fatal errors")
      << QStringList{"A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or "
                     "doesn't exist.\n",
                     "A fatal error occurred: MD5 of file does not match data in flash!\n"}
      << "MD5 of file does not match data in flash!" << false;
  QTest::newRow("4.x and 5.x: a serial exception")
      << QStringList{"Writing at 0x00004000... (25 %)\n",
                     "A serial exception error occurred: read failed: socket disconnected\n",
                     "Note: This error originates from pySerial.\n", troubleshooting}
      << "read failed: socket disconnected" << false;
  QTest::newRow("3.x: the last line of the last of two chained tracebacks")
      << QStringList{"Traceback (most recent call last):\n",
                     "  File \"serial/serialposix.py\", line 621, in read\n",
                     "    raise SerialException('socket disconnected')\n",
                     "serial.serialutil.SerialException: socket disconnected\n",
                     "\n",
                     "During handling of the above exception, another exception occurred:\n",
                     "\n",
                     "Traceback (most recent call last):\n",
                     "  File \"esptool.py\", line 5651, in <module>\n",
                     "    _main()\n",
                     "    ^^^^^^^\n",
                     "serial.serialutil.SerialException: read failed: socket disconnected\n"}
      << "serial.serialutil.SerialException: read failed: socket disconnected" << false;
  QTest::newRow("a traceback after a fatal error: the later counts")
      << QStringList{"A fatal error occurred: Failed to connect to ESP8266\n",
                     "Traceback (most recent call last):\n", "  File \"esptool.py\", line 1\n",
                     "KeyboardInterrupt\n"}
      << "KeyboardInterrupt" << false;
  QTest::newRow("a traceback cut short gives no reason")
      << QStringList{"Traceback (most recent call last):\n", "  File \"esptool.py\", line 1\n"}
      << QString() << false;
  QTest::newRow("a warning is no reason")
      << QStringList{"Warning: Image file at 0x0 doesn't look like an image file, so not "
                     "changing any flash settings.\n",
                     "Hard resetting via RTS pin...\n"}
      << QString() << false;
  QTest::newRow("3.x and 4.x: the written data verified")
      << QStringList{"Wrote 65536 bytes (65562 compressed) at 0x00000000 in 0.0 seconds...\n",
                     "Hash of data verified.\n", "\n", "Leaving...\n",
                     "Hard resetting via RTS pin...\n"}
      << QString() << true;
  QTest::newRow("5.x: the written data verified")
      << QStringList{"Wrote 65536 bytes at 0x00000000 in 0.1 seconds (4646.7 kbit/s).\n",
                     "Verifying written data...\n", "Hash of data verified.\n"}
      << QString() << true;
  QTest::newRow("written, not verified")
      << QStringList{"Wrote 65536 bytes at 0x00000000 in 0.1 seconds (4646.7 kbit/s).\n",
                     "Hard resetting via RTS pin...\n"}
      << QString() << false;
}

void TestRunLogic::tool_reason() {
  QFETCH(QStringList, lines);
  QFETCH(QString, reason);
  QFETCH(bool, verified);
  FailureReader reader;
  for (const QString& line : lines)
    reader.read_line(line);
  QCOMPARE(reader.failure().reason, reason);
  QCOMPARE(reader.verified(), verified);
}

void TestRunLogic::closing_line_data() {
  QTest::addColumn<bool>("by_signal");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("reason");
  QTest::addColumn<QString>("line");

  QTest::newRow("the tool's reason, after its exit status")
      << false << 2 << "Could not open /dev/ttyUSB9, the port is busy or doesn't exist."
      << "esptool failed (exit status 2): Could not open /dev/ttyUSB9, the port is busy or "
         "doesn't exist.";
  QTest::newRow("a reason without a full stop is given one")
      << false << 1 << "serial.serialutil.SerialException: read failed: socket disconnected"
      << "esptool failed (exit status 1): serial.serialutil.SerialException: read failed: "
         "socket disconnected.";
  QTest::newRow("a reason that ends in a question")
      << false << 2 << "This chip is ESP32, not ESP8266. Wrong --chip argument?"
      << "esptool failed (exit status 2): This chip is ESP32, not ESP8266. Wrong --chip "
         "argument?";
  QTest::newRow("no reason: the tool's messages say why")
      << false << 2 << QString() << "esptool failed (exit status 2); its messages above say why.";
  QTest::newRow("ended by a signal") << true << 9 << "Failed to connect to ESP8266"
                                     << "esptool was ended by signal 9 (Killed).";
  QTest::newRow("status 0 is no failure")
      << false << 0 << "MD5 of file does not match" << QString();
}

void TestRunLogic::closing_line() {
  QFETCH(bool, by_signal);
  QFETCH(int, code);
  QFETCH(QString, reason);
  QFETCH(QString, line);
  QCOMPARE(::closing_line(QStringLiteral("esptool"),
                          by_signal ? QProcess::CrashExit : QProcess::NormalExit, code, reason),
           line);
}

void TestRunLogic::success_line_data() {
  QTest::addColumn<QString>("board");
  QTest::addColumn<qint64>("bytes");
  QTest::addColumn<bool>("verified");
  QTest::addColumn<QString>("line");
  // Whether the board restarts is up to the adapter, so the line says what to do if it does not.
  const QString restart = QStringLiteral(" The board restarts with it; if it does not, press its "
                                         "RESET button, or unplug it and plug it in again.");
  QTest::newRow("verified") << "NodeMCU" << qint64(65536) << true
                            << "NodeMCU flashed: 65,536 bytes written and verified." + restart;
  QTest::newRow("written, not verified")
      << "Wemos D1 Mini" << qint64(1048576) << false
      << "Wemos D1 Mini flashed: 1,048,576 bytes written." + restart;
  QTest::newRow("under a thousand bytes")
      << "ESP8266-01" << qint64(912) << true
      << "ESP8266-01 flashed: 912 bytes written and verified." + restart;
}

void TestRunLogic::success_line() {
  QFETCH(QString, board);
  QFETCH(qint64, bytes);
  QFETCH(bool, verified);
  QFETCH(QString, line);
  QCOMPARE(::success_line(board, bytes, verified), line);
}

Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(PortState)

void TestRunLogic::advice_data() {
  QTest::addColumn<Failure>("failure");
  QTest::addColumn<QString>("port");
  QTest::addColumn<PortState>("port_state");
  QTest::addColumn<QStringList>("ports_found");
  QTest::addColumn<QString>("advice");
  using enum FailureCause;

  // The port as the run may find it: a device this user may or may not use, of a group that may
  // or may not; a path where nothing is, or that cannot be looked at; no path at all.
  const auto device = [](bool may_use, const QString& group, bool group_may_use) {
    return PortState{.is_path = true,
                     .look = PortLook::found,
                     .may_read_and_write = may_use,
                     .group = group,
                     .group_may_read_and_write = group_may_use};
  };
  const PortState missing{.is_path = true};
  const PortState address{};
  const auto held_by = [](const QList<PortUser>& users) {
    return PortState{
        .is_path = true, .look = PortLook::found, .may_read_and_write = true, .users = users};
  };
  const auto as_root = [](PortState state) {
    state.as_root = true;
    state.may_read_and_write = state.look == PortLook::found; // as access(2) answers root
    return state;
  };
  const auto looked = [](PortLook look, const QString& closed_folder = {}) {
    return PortState{.is_path = true, .look = look, .closed_folder = closed_folder};
  };

  const QString join_plugdev = R"(You may not read and write /dev/ttyUSB0, which belongs to the )"
                               R"(group plugdev: join that group with sudo usermod -aG plugdev )"
                               R"("$USER", then log out and in again.)";
  QTest::newRow("no permission: the port's group is named")
      << Failure{.cause = permission_denied} << "/dev/ttyUSB0" << device(true, "plugdev", true)
      << QStringList() << join_plugdev;
  QTest::newRow("not opened, a port this user may not use: as no permission")
      << Failure{.cause = port_not_opened} << "/dev/ttyUSB0" << device(false, "plugdev", true)
      << QStringList() << join_plugdev;
  QTest::newRow("no permission, and none for the group either")
      << Failure{.cause = permission_denied} << "/dev/ttyUSB0" << device(false, "root", false)
      << QStringList()
      << "You may not read and write /dev/ttyUSB0, and neither may its group root, so joining a "
         "group does not help: ask the computer's administrator for access.";
  QTest::newRow("no permission, the port gone since")
      << Failure{.cause = permission_denied} << "/dev/ttyUSB0" << missing << QStringList()
      << R"(You may not read and write /dev/ttyUSB0: join the group that owns it (ls -l )"
         R"(/dev/ttyUSB0 shows it) with sudo usermod -aG GROUP "$USER", then log out and in )"
         R"(again.)";
  const QString root = QStringLiteral("/dev/ttyUSB0 could not be opened although the program runs "
                                      "as root, whom file permissions do not stop: a security "
                                      "policy, or a container without the device, keeps it out.");
  QTest::newRow("no permission as root: never a group to join")
      << Failure{.cause = permission_denied} << "/dev/ttyUSB0"
      << as_root(device(true, "plugdev", true)) << QStringList() << root;
  QTest::newRow("no permission as root, the group unknown: never a group to join")
      << Failure{.cause = permission_denied} << "/dev/ttyUSB0" << as_root(missing) << QStringList()
      << root;
  QTest::newRow("not opened as root, a port root may use: no advice")
      << Failure{.cause = port_not_opened} << "/dev/ttyUSB0"
      << as_root(device(true, "dialout", true)) << QStringList() << QString();
  const QString closed = QStringLiteral(
      "/home/ada/ports/ttyUSB0 cannot be reached: you may not look into the folder "
      "/home/ada, so joining the port's group does not help. Pick a port under /dev, or ask the "
      "computer's administrator for access.");
  QTest::newRow("no permission: a folder on the way may not be searched")
      << Failure{.cause = permission_denied} << "/home/ada/ports/ttyUSB0"
      << looked(PortLook::closed_off, "/home/ada") << QStringList() << closed;
  QTest::newRow("not opened: a folder on the way may not be searched")
      << Failure{.cause = port_not_opened} << "/home/ada/ports/ttyUSB0"
      << looked(PortLook::closed_off, "/home/ada") << QStringList() << closed;
  QTest::newRow("a folder on the way may not be searched, which one unknown")
      << Failure{.cause = permission_denied} << "/home/ada/ports/ttyUSB0"
      << looked(PortLook::closed_off) << QStringList()
      << "/home/ada/ports/ttyUSB0 cannot be reached: you may not look into a folder on the way to "
         "it, so joining the port's group does not help. Pick a port under /dev, or ask the "
         "computer's administrator for access.";
  const QString long_name = "/dev/" + QString(300, 'x');
  QTest::newRow("a name longer than the system allows")
      << Failure{.cause = port_not_opened} << long_name << looked(PortLook::name_too_long)
      << QStringList{"/dev/ttyUSB0"}
      << long_name + " cannot be a device: the name is longer than the system allows. Check the "
                     "name, and that the adapter is plugged in and pick its port (found at "
                     "start-up: /dev/ttyUSB0).";
  QTest::newRow("a name longer than the system allows, as root")
      << Failure{.cause = port_not_opened} << long_name << as_root(looked(PortLook::name_too_long))
      << QStringList()
      << long_name + " cannot be a device: the name is longer than the system allows. Check the "
                     "name, and that the adapter is plugged in (none was found at start-up).";
  QTest::newRow("symbolic links in a loop")
      << Failure{.cause = port_not_opened} << "/dev/serial/by-id/adapter"
      << looked(PortLook::link_loop) << QStringList{"/dev/ttyUSB0"}
      << "/dev/serial/by-id/adapter cannot be a device: its symbolic links lead round in a loop. "
         "Check the name, and that the adapter is plugged in and pick its port (found at "
         "start-up: /dev/ttyUSB0).";
  QTest::newRow("not opened, the path cannot be looked at for another reason: no advice")
      << Failure{.cause = port_not_opened} << "/dev/ttyUSB0" << looked(PortLook::unknown)
      << QStringList() << QString();
  QTest::newRow("no permission, an address rather than a path: no advice")
      << Failure{.cause = permission_denied} << "rfc2217://10.0.0.5:4000" << address
      << QStringList() << QString();
  const QString later = QStringLiteral(" An adapter plugged in since start-up is not listed, but "
                                       "its port can be typed.");
  QTest::newRow("nothing at the port, adapters found at start-up")
      << Failure{.cause = port_not_opened} << "/dev/ttyUSB9" << missing
      << QStringList{"/dev/ttyUSB0", "/dev/ttyACM0"}
      << "There is no device /dev/ttyUSB9: check that the adapter is plugged in and pick its port "
         "(found at start-up: /dev/ttyUSB0, /dev/ttyACM0)." +
             later;
  QTest::newRow("nothing at the port, none found at start-up")
      << Failure{.cause = port_not_opened} << "ttyUSB0" << missing << QStringList()
      << "There is no device ttyUSB0: check that the adapter is plugged in (none was found at "
         "start-up)." +
             later;
  QTest::newRow("not opened, a port this user may use: busy, no advice")
      << Failure{.cause = port_not_opened} << "/dev/ttyUSB0" << device(true, "dialout", true)
      << QStringList() << QString();
  QTest::newRow("not opened, an address rather than a path: no advice")
      << Failure{.cause = port_not_opened} << "socket://127.0.0.1:4000" << address << QStringList()
      << QString();
  QTest::newRow("held by another program, which is named")
      << Failure{.cause = port_busy} << "/dev/ttyUSB0" << held_by({{"screen", 4242}})
      << QStringList()
      << "Another program is using /dev/ttyUSB0 (screen, process 4242): close it, then flash "
         "again.";
  QTest::newRow("held by two programs")
      << Failure{.cause = port_busy} << "/dev/ttyACM0"
      << held_by({{"minicom", 977}, {"python3", 31337}}) << QStringList()
      << "Another program is using /dev/ttyACM0 (minicom, process 977; python3, process 31337): "
         "close them, then flash again.";
  QTest::newRow("held by a program that cannot be seen")
      << Failure{.cause = port_busy} << "/dev/ttyUSB0" << held_by({}) << QStringList()
      << "Another program is using /dev/ttyUSB0 (a serial monitor, or another flasher): close it, "
         "then flash again.";
  QTest::newRow("the board does not answer")
      << Failure{.cause = board_silent} << "/dev/ttyUSB0" << device(true, "", false)
      << QStringList()
      << "The board did not answer: put it in download mode (hold FLASH or BOOT, or GPIO0 low, "
         "while pressing RESET or while plugging it in), check that /dev/ttyUSB0 is the board's "
         "port, and try another cable, as some USB cables carry power only.";
  QTest::newRow("the board does not answer, no port given")
      << Failure{.cause = board_silent} << "" << address << QStringList()
      << "The board did not answer: put it in download mode (hold FLASH or BOOT, or GPIO0 low, "
         "while pressing RESET or while plugging it in), check that the board's port is picked, "
         "and try another cable, as some USB cables carry power only.";
  QTest::newRow("the link dropped")
      << Failure{.cause = link_dropped} << "/dev/ttyUSB0" << device(true, "", false)
      << QStringList()
      << "The connection to the board was lost during the write: check the cable and the "
         "board's power, then flash again; until a flash succeeds, the board's old firmware may "
         "be gone.";
  QTest::newRow("another chip")
      << Failure{.cause = wrong_chip, .chip_found = "ESP32", .chip_expected = "ESP8266"}
      << "/dev/ttyUSB0" << address << QStringList()
      << "The board at /dev/ttyUSB0 is an ESP32, not an ESP8266: the firmware of NodeMCU is for "
         "ESP8266 boards. Check that the board plugged in is the one picked.";
  QTest::newRow("another chip, told to look for an ESP32")
      << Failure{.cause = wrong_chip, .chip_found = "ESP8266", .chip_expected = "ESP32"}
      << "/dev/ttyACM0" << address << QStringList()
      << "The board at /dev/ttyACM0 is an ESP8266, not an ESP32: the firmware of NodeMCU is for "
         "ESP32 boards. Check that the board plugged in is the one picked.";
  QTest::newRow("an image too big for the flash")
      << Failure{.cause = image_too_big, .image_bytes = 1048580, .flash_bytes = 1048576}
      << "/dev/ttyUSB0" << address << QStringList()
      << "The image (1,048,580 bytes) is larger than the flash the catalogue gives for NodeMCU "
         "(1,048,576 bytes): the catalogue's entry is at fault. Nothing was written to the board.";
  QTest::newRow("noise on the serial line")
      << Failure{.cause = serial_noise} << "/dev/ttyUSB0" << device(true, "", false)
      << QStringList()
      << "What came from the board was garbled on the way: try a shorter or better USB cable, "
         "plugged straight into another USB port of the computer rather than a hub, then flash "
         "again.";
  QTest::newRow("any other failure")
      << Failure{.cause = other, .reason = "MD5 of file does not match data in flash!"}
      << "/dev/ttyUSB0" << device(false, "plugdev", true) << QStringList() << QString();
}

void TestRunLogic::advice() {
  QFETCH(Failure, failure);
  QFETCH(QString, port);
  QFETCH(PortState, port_state);
  QFETCH(QStringList, ports_found);
  QFETCH(QString, advice);
  QCOMPARE(advice_line(failure, QStringLiteral("NodeMCU"), port, port_state, ports_found), advice);
}

void TestRunLogic::last_words_data() {
  QTest::addColumn<QByteArray>("output");
  QTest::addColumn<QString>("shown");

  QTest::newRow("the last three lines, each trimmed, blank ones left out")
      << QByteArray("Traceback (most recent call last):\n  File \"x.py\", line 5\n\n"
                    "    import serial\r\nModuleNotFoundError: No module named 'serial'\n\n")
      << "File \"x.py\", line 5\nimport serial\nModuleNotFoundError: No module named 'serial'";
  QTest::newRow("a carriage return within a line is shown, not obeyed")
      << QByteArray("/usr/bin/env: 'python3\r': No such file or directory\n")
      << "/usr/bin/env: 'python3\\r': No such file or directory";
  QTest::newRow("other control characters are shown as escapes")
      << QByteArray("\x1b[31merror\x1b[0m\x7f") << "\\x1b[31merror\\x1b[0m\\x7f";
  QTest::newRow("a line past 300 characters is cut")
      << QByteArray(400, 'x') << QString(300, 'x') + "...";
  QTest::newRow("nothing but white space is nothing") << QByteArray(" \n\t\r\n") << QString();
}

void TestRunLogic::last_words() {
  QFETCH(QByteArray, output);
  QFETCH(QString, shown);
  QCOMPARE(::last_words(output), shown);
}

QTEST_GUILESS_MAIN(TestRunLogic)
#include "test_run_logic.moc"
