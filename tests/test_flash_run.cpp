// Whole flash runs against the local HTTPS server and the stand-in esptool.py first on PATH,
// with the window operations recorded.
#include "fixtures.h"
#include "flash_run.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>

namespace {

const QStringList run_start = {"button off", "hide output", "clear output", "show bar and output",
                               "progress 0"};

QByteArray read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  QByteArray bytes;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    bytes.append(buffer, static_cast<qsizetype>(n));
  return bytes;
}

} // namespace

class TestFlashRun : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void whole_run_in_order();
  void failures_data();
  void failures();
  void done_ends_the_loop_while_the_tool_keeps_writing();
  void output_without_done_is_read_to_the_end();
  void closed_output_waits_for_the_tool_to_exit();
  void stop_ends_the_tool();
  void lines_in_batches_show_what_line_by_line_shows();

private:
  RunContext context();

  HttpsServer server_;
  StandIn stand_in_;
  Recorder recorder_;
  QTemporaryDir temp_;
  std::FILE* echo_ = nullptr;
};

RunContext TestFlashRun::context() {
  return {.window = recorder_.operations(),
          .network = server_.network(),
          .temp_dir = temp_.path(),
          .echo = echo_};
}

void TestFlashRun::initTestCase() {
  const QString problem = server_.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  QVERIFY(temp_.isValid());
  server_.put(QStringLiteral("/images/nodemcu.bin"), QByteArray("\xe9\x02\x02\x40image", 9));
}

void TestFlashRun::init() {
  recorder_.clear();
  reset_stand_in_environment();
  stand_in_.forget_record();
  echo_ = std::tmpfile();
  QVERIFY(echo_);
  server_.put_catalogue(
      "{\"NodeMCU\": {\"url\": \"" + server_.url("/images/nodemcu.bin").toUtf8() +
      "\", \"flash_size\": \"4MB\", \"flash_mode\": \"qio\", \"flash_freq\": \"80m\"},"
      " \"Broken link\": {\"url\": \"" +
      server_.url("/status/404").toUtf8() +
      "\"},"
      " \"No url\": {\"chip\": \"esp8266\"}, \"Empty\": {}}");
}

void TestFlashRun::cleanup() {
  if (echo_)
    std::fclose(std::exchange(echo_, nullptr));
}

void TestFlashRun::whole_run_in_order() {
  stand_in_.play("esptool.py v4.5.1\r\n"
                 "Connecting....\n"
                 "\n"
                 "Writing at 0x00000000... (0 %)\r"
                 "Writing at 0x00080000... (50 %)\r"
                 "Writing at 0x00100000... (100 %)\n"
                 "Wrote 1048576 bytes at 0x00000000\n"
                 "Done\n");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());

  const QStringList expected = run_start + QStringList{
                                               "append esptool.py v4.5.1\n",
                                               "append Connecting....\n",
                                               "append \n",
                                               "append Writing at 0x00000000... (0 %)\n",
                                               "progress 0",
                                               "append Writing at 0x00080000... (50 %)\n",
                                               "progress 50",
                                               "append Writing at 0x00100000... (100 %)\n",
                                               "progress 100",
                                               "append Wrote 1048576 bytes at 0x00000000\n",
                                               "append Done\n",
                                               "reset",
                                           };
  QCOMPARE(recorder_.log(), expected);

  const QJsonObject record = stand_in_.record();
  const QString image = temp_.filePath(QStringLiteral("firmware.bin"));
  QCOMPARE(record.value("argv").toVariant().toStringList(),
           (QStringList{"--port", "/dev/ttyUSB0", "--baud", "115200", "--chip", "esp8266",
                        "write_flash", "--flash_size", "4MB", "--flash_mode", "qio", "--flash_freq",
                        "80m", "0x00000", image}));
  QCOMPARE(record.value("no_color").toString(), QStringLiteral("1"));
  QFile file(image);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QCOMPARE(file.readAll(), QByteArray("\xe9\x02\x02\x40image", 9));
  QCOMPARE(read_all(echo_), QByteArray("esptool.py v4.5.1\nConnecting....\n\n"
                                       "Writing at 0x00000000... (0 %)\n"
                                       "Writing at 0x00080000... (50 %)\n"
                                       "Writing at 0x00100000... (100 %)\n"
                                       "Wrote 1048576 bytes at 0x00000000\nDone\n"));
}

void TestFlashRun::failures_data() {
  QTest::addColumn<QString>("board");
  QTest::addColumn<QString>("catalogue_path"); // empty: the usual one
  QTest::addColumn<bool>("tool_on_path");
  QTest::addColumn<QStringList>("boxes");

  const QString not_found = QStringLiteral("Error: Firmware not found for the selected board.");
  QTest::newRow("catalogue fetch fails")
      << "NodeMCU"
      << "/status/503" << true
      << QStringList{
             "Error: Failed to retrieve firmware data: The requested URL returned error: 503",
             not_found};
  QTest::newRow("catalogue is not JSON")
      << "NodeMCU"
      << "/images/nodemcu.bin" << true
      << QStringList{"Error: Failed to retrieve firmware data: the catalogue is not valid JSON "
                     "(illegal value at byte 1)",
                     not_found};
  QTest::newRow("board not in the catalogue") << "Velkor Lookout"
                                              << "" << true << QStringList{not_found};
  QTest::newRow("empty entry") << "Empty"
                               << "" << true << QStringList{not_found};
  QTest::newRow("both fields empty") << ""
                                     << "" << true << QStringList{not_found};
  QTest::newRow("entry without url")
      << "No url"
      << "" << true << QStringList{R"(Error: The catalogue's entry for "No url" has no "url".)"};
  QTest::newRow("download fails")
      << "Broken link"
      << "" << true
      << QStringList{
             "Download Error: Failed to download firmware: The requested URL returned error: 404",
             "Error: Firmware path not found"};
  QTest::newRow("tool not on the search path")
      << "NodeMCU"
      << "" << false
      << QStringList{"Error: Could not start the flashing tool: esptool.py was not found on the "
                     "search path (PATH)."};
}

void TestFlashRun::failures() {
  QFETCH(QString, board);
  QFETCH(QString, catalogue_path);
  QFETCH(bool, tool_on_path);
  QFETCH(QStringList, boxes);
  RunContext run = context();
  if (!catalogue_path.isEmpty())
    run.network.catalogue_url = server_.url(catalogue_path);
  const QByteArray path = qgetenv("PATH");
  if (!tool_on_path)
    qputenv("PATH", QFile::encodeName(temp_.path()));
  flash_firmware(board, QStringLiteral("/dev/ttyUSB0"), run);
  qputenv("PATH", path);

  QCOMPARE(recorder_.boxes(), boxes);
  QCOMPARE(recorder_.log().mid(0, run_start.size()), run_start);
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  QCOMPARE(recorder_.log().count(QStringLiteral("reset")), 1);
  QVERIFY(stand_in_.record().isEmpty()); // the tool never ran
}

void TestFlashRun::done_ends_the_loop_while_the_tool_keeps_writing() {
  // Far more than a pipe holds, on both channels: a run that stopped reading would leave the
  // stand-in blocked until its own alarm, and its record would not say "completed".
  stand_in_.play("Writing at 0x00040000... (25 %)\nDone\nnot shown\n");
  StandIn::set("STANDIN_AFTER_BYTES", "4000000");
  StandIn::set("STANDIN_STDERR_BYTES", "4000000");
  flash_firmware(QStringLiteral("NodeMCU"), QString(), context());

  QCOMPARE(recorder_.appended(), (QStringList{"Writing at 0x00040000... (25 %)\n", "Done\n"}));
  QVERIFY(recorder_.log().contains("progress 25"));
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  QVERIFY(recorder_.boxes().isEmpty());
  QVERIFY(stand_in_.record().value("completed").toBool());
  QCOMPARE(stand_in_.record().value("argv").toArray().at(1).toString(), QString());
  QVERIFY(!read_all(echo_).contains("not shown"));
}

void TestFlashRun::output_without_done_is_read_to_the_end() {
  stand_in_.play("A fatal error occurred: Failed to connect to ESP8266\r\n\r\nlast words");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB9"), context());
  QCOMPARE(
      recorder_.appended(),
      (QStringList{"A fatal error occurred: Failed to connect to ESP8266\n", "\n", "last words"}));
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  QVERIFY(recorder_.boxes().isEmpty()); // the tool's own words are the report
}

void TestFlashRun::closed_output_waits_for_the_tool_to_exit() {
  stand_in_.play("Hard resetting via RTS pin...\n");
  StandIn::set("STANDIN_CLOSE_STDOUT", "1");
  StandIn::set("STANDIN_HOLD", "1");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());
  QCOMPARE(recorder_.appended(), QStringList{"Hard resetting via RTS pin...\n"});
  QVERIFY(stand_in_.record().value("completed").toBool());
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
}

void TestFlashRun::stop_ends_the_tool() {
  // The user quits as soon as the tool has said something; the tool would otherwise run on.
  stand_in_.play("Connecting....\n");
  StandIn::set("STANDIN_HOLD", "50");
  std::atomic<bool> stop{false};
  RunContext run = context();
  run.stop = &stop;
  const auto append = run.window.append_output;
  run.window.append_output = [&](const QString& text) {
    append(text);
    stop = true;
  };
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), run);
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  const QJsonObject record = stand_in_.record();
  QVERIFY(!record.isEmpty());
  QVERIFY(!record.value("completed").toBool());
  QVERIFY(stand_in_.has_exited());
}

void TestFlashRun::lines_in_batches_show_what_line_by_line_shows() {
  // More lines than one request to the window may carry, written at once.
  QByteArray output = "esptool.py v4.5.1\r\nConnecting....\n\n";
  for (int i = 0; i < 1200; ++i)
    output += i % 10 == 0 ? "Writing at 0x" + QByteArray::number(i * 512, 16) + "... \r"
                          : "line " + QByteArray::number(i) + "\n";
  stand_in_.play(output + "Done\nnot shown\n");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());
  const QStringList line_by_line = recorder_.log();
  QCOMPARE(recorder_.appended().size(), 1204);

  recorder_.clear();
  RunContext run = context();
  QList<qsizetype> batch_sizes;
  run.window.append_lines = [&](const QList<OutputLine>& lines) {
    batch_sizes.append(lines.size());
    for (const OutputLine& line : lines)
      run.window.append_output(line.text);
    for (const OutputLine& line : lines)
      if (line.percent)
        run.window.set_progress(*line.percent);
  };
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), run);
  // Within a batch the bar's values follow its text, so compare each kind in its own order.
  const auto of_kind = [](const QStringList& log, const QString& kind) {
    QStringList entries;
    for (const QString& entry : log)
      if (entry.startsWith(kind))
        entries.append(entry);
    return entries;
  };
  for (const QString& kind : {"append ", "progress ", "reset", "button "})
    QCOMPARE(of_kind(recorder_.log(), kind), of_kind(line_by_line, kind));
  QVERIFY(batch_sizes.size() < 300); // a batch per read, not a request per line
  QVERIFY(*std::max_element(batch_sizes.begin(), batch_sizes.end()) <= 200);
}

QTEST_GUILESS_MAIN(TestFlashRun)
#include "test_flash_run.moc"
