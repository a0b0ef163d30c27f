// Whole flash runs against the local HTTPS server and the stand-in esptool.py first on PATH,
// with the window operations recorded.
#include "advice.h"
#include "fixtures.h"
#include "flash_run.h"
#include "port.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QStringList run_start = {"button off", "hide output", "clear output", "show bar and output",
                               "progress 0"};
// The program's own lines before the tool's, for the image the tests serve.
const QStringList before_the_tool = lines_before_the_tool(4096, QStringLiteral("4MB"));
// The program's line after a tool that ended with status 0 but showed no write.
const QString no_write = no_write_line(QStringLiteral("esptool.py")) + '\n';

// The lines that the output area shows for a stream: each ends at a line feed, a carriage return
// and line feed, or a lone carriage return, and is shown ending in a line feed.
QStringList shown_lines(const QByteArray& stream) {
  QStringList lines =
      QString::fromUtf8(stream).split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
  const QString last = lines.takeLast();
  for (QString& line : lines)
    line += QLatin1Char('\n');
  if (!last.isEmpty())
    lines.append(last);
  return lines;
}

// The bar's value for each line that reports a write address, as the recorder writes it.
QStringList bar_values(const QStringList& lines) {
  static const QRegularExpression address(QStringLiteral("Writing at 0x([0-9a-f]+)"));
  QStringList values;
  for (const QString& line : lines)
    if (const QRegularExpressionMatch match = address.match(line); match.hasMatch())
      values.append(QString::number(match.captured(1).toULongLong(nullptr, 16) / 1048576.0 * 100));
  return values;
}

// The advice below the closing line, in the program's words, for each cause that has one.
QString advice_for(const QString& cause, const QString& port, const QString& group,
                   const QStringList& ports_found) {
  // Root is never told to join a group: nothing it reads or writes is a group's to allow.
  if (cause == "no permission" && ::geteuid() == 0)
    return QStringLiteral("%1 could not be opened although the program runs as root, whom file "
                          "permissions do not stop: a security policy, or a container without "
                          "the device, keeps it out.")
        .arg(port);
  if (cause == "no permission")
    return QStringLiteral("You may not read and write %1, which belongs to the group %2: join "
                          "that group with sudo usermod -aG %2 \"$USER\", then log out and in "
                          "again.")
        .arg(port, group);
  if (cause == "nothing at the port")
    return QStringLiteral("There is no device %1: check that the adapter is plugged in and pick "
                          "its port (found at start-up: %2). An adapter plugged in since start-up "
                          "is not listed, but its port can be typed.")
        .arg(port, ports_found.join(", "));
  if (cause == "board silent")
    return QStringLiteral("The board did not answer: put it in download mode (hold FLASH or "
                          "BOOT, or GPIO0 low, while pressing RESET or while plugging it in), "
                          "check that %1 is the board's port, and try another cable, as some USB "
                          "cables carry power only.")
        .arg(port);
  if (cause == "link dropped")
    return QStringLiteral("The connection to the board was lost during the write: check the "
                          "cable and the board's power, then flash again; until a flash "
                          "succeeds, the board's old firmware may be gone.");
  if (cause == "port busy")
    return QStringLiteral("Another program is using %1 (a serial monitor, or another flasher): "
                          "close it, then flash again.")
        .arg(port);
  if (cause == "wrong chip")
    return QStringLiteral("The board at %1 is an ESP32, not an ESP8266: the firmware of NodeMCU "
                          "is for ESP8266 boards. Check that the board plugged in is the one "
                          "picked.")
        .arg(port);
  if (cause == "image too big")
    return QStringLiteral(
        "The image (1,048,580 bytes) is larger than the flash the catalogue gives for NodeMCU "
        "(1,048,576 bytes): the catalogue's entry is at fault. Nothing was written to the board.");
  return {};
}

// Listens on 127.0.0.1 and closes every connection at once, counting them: a run that fetched
// anything would be seen here, and would fail at once rather than wait for an answer.
class ConnectionCounter {
public:
  ConnectionCounter() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      qFatal("the connection counter cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&waiting, 1, 20) == 1)
          if (const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
              connection >= 0) {
            ::close(connection);
            ++count_;
          }
      }
    });
  }
  ~ConnectionCounter() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  QString url(const QString& path) const {
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port_).arg(path);
  }
  QString catalogue_url() const {
    return url(QStringLiteral("/firmware/node/firmware-mapping.json"));
  }
  int count() const { return count_; }

private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// A folder for what the suite looks at as another user: one that user may search, as every folder
// above it. Only root can look as another user; `problem` says why there is no such folder.
class AnotherUsersFolder {
public:
  AnotherUsersFolder() {
    if (::geteuid() != 0) {
      problem = QStringLiteral("only root can look at the system as another user");
      return;
    }
    const QFile::Permissions searchable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;
    if (!dir_.isValid() || !QFile::setPermissions(dir_.path(), searchable)) {
      problem = QStringLiteral("no temporary folder for another user");
      return;
    }
    for (QString folder = dir_.path(); folder != QLatin1String("/");) {
      folder = QFileInfo(folder).path();
      struct stat status {};
      if (::stat(QFile::encodeName(folder).constData(), &status) != 0 ||
          (status.st_mode & S_IXOTH) == 0) {
        problem = folder + QStringLiteral(" may not be searched by other users");
        return;
      }
    }
  }
  QString path() const { return dir_.path(); }

  QString problem;

private:
  QTemporaryDir dir_;
};

// What tests/as_another_user.cpp prints for `command` on `port`, as nobody's uid; nothing when it
// failed, which the test that asked has then failed too.
std::optional<QStringList> as_another_user(const char* command, const QString& port) {
  QProcess probe;
  probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  probe.start(QStringLiteral(AS_ANOTHER_USER),
              {QStringLiteral("65534"), QString::fromLatin1(command), port});
  if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit ||
      probe.exitCode() != 0) {
    qWarning("as_another_user %s failed (%s)", command, qPrintable(probe.errorString()));
    probe.kill();
    probe.waitForFinished(10000);
    return std::nullopt;
  }
  return QString::fromLocal8Bit(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

Q_DECLARE_METATYPE(PortLook)

class TestFlashRun : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void whole_run_in_order();
  void failures_data();
  void failures();
  void recorded_sessions_data();
  void recorded_sessions();
  void tool_under_either_name_data();
  void tool_under_either_name();
  void a_check_the_run_did_not_wait_for_is_ended();
  void port_look_data();
  void port_look();
  void port_look_as_another_user_data();
  void port_look_as_another_user();
  void advice_from_a_look_at_the_port_data();
  void advice_from_a_look_at_the_port();
  void programs_using_the_port_data();
  void programs_using_the_port();
  void programs_using_the_port_as_another_user();
  void done_ends_the_loop_while_the_tool_keeps_writing();
  void output_after_done_is_dropped_as_it_comes();
  void output_without_done_is_read_to_the_end();
  void closed_output_waits_for_the_tool_to_exit();
  void stop_ends_the_tool_data();
  void stop_ends_the_tool();
  void what_the_tool_leaves_running_is_ended();
  void a_line_without_end_goes_on_in_pieces();
  void whole_lines_after_a_long_one_move_the_bar_and_end_at_done();
  void lines_go_to_the_window_a_read_at_a_time();
  void closed_before_the_tool_no_tool_starts();
  void no_port_stops_the_run_before_anything_is_fetched_data();
  void no_port_stops_the_run_before_anything_is_fetched();

private:
  RunContext context();
  // The program's line after a run that succeeded, for the image the run downloaded.
  QString flashed(bool verified = false) const;

  HttpsServer server_;
  StandIn stand_in_;
  Recorder recorder_;
  QTemporaryDir temp_;
  QString port_file_; // a device-like file of `port_group_`
  QString port_group_;
  std::unique_ptr<CapturedStream> echo_;
  std::unique_ptr<CapturedStream> standard_error_;
};

QString TestFlashRun::flashed(bool verified) const {
  return success_line(QStringLiteral("NodeMCU"),
                      QFileInfo(temp_.filePath(QStringLiteral("firmware.bin"))).size(), verified) +
         '\n';
}

RunContext TestFlashRun::context() {
  return {.window = recorder_.operations(),
          .network = server_.network(),
          .temp_dir = temp_.path(),
          .echo = echo_->echo(),
          .standard_error = standard_error_->echo()};
}

void TestFlashRun::initTestCase() {
  const QString problem = server_.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  QVERIFY(temp_.isValid());
  server_.put(QStringLiteral("/images/nodemcu.bin"), firmware_image(4096, 1));
  port_file_ = temp_.filePath(QStringLiteral("ttyUSB0"));
  port_group_ = make_port_file(port_file_);
}

void TestFlashRun::init() {
  recorder_.clear();
  reset_stand_in_environment();
  stand_in_.forget_record();
  echo_ = std::make_unique<CapturedStream>();
  standard_error_ = std::make_unique<CapturedStream>();
  server_.put_catalogue(
      "{\"NodeMCU\": {\"url\": \"" + server_.url("/images/nodemcu.bin").toUtf8() +
      "\", \"flash_size\": \"4MB\", \"flash_mode\": \"qio\", \"flash_freq\": \"80m\"},"
      " \"Broken link\": {\"url\": \"" +
      server_.url("/status/404").toUtf8() +
      "\"},"
      " \"No url\": {\"chip\": \"esp8266\"}, \"Empty\": {}}");
}

void TestFlashRun::cleanup() {
  echo_.reset();
  standard_error_.reset();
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

  const QStringList lines = {"esptool.py v4.5.1\n",
                             "Connecting....\n",
                             "\n",
                             "Writing at 0x00000000... (0 %)\n",
                             "Writing at 0x00080000... (50 %)\n",
                             "Writing at 0x00100000... (100 %)\n",
                             "Wrote 1048576 bytes at 0x00000000\n",
                             "Done\n"};
  const QStringList& log = recorder_.log();
  QCOMPARE(log.mid(0, run_start.size()), run_start);
  QCOMPARE(recorder_.appended(), before_the_tool + lines + QStringList{flashed()});
  QCOMPARE(recorder_.entries(QLatin1String("progress ")).mid(1), (QStringList{"0", "50", "100"}));
  // The bar moves only once the line that reports the address is in the output area.
  QVERIFY(log.indexOf("progress 50") > log.indexOf("append " + lines[4]));
  QVERIFY(log.indexOf("progress 100") > log.indexOf("append " + lines[5]));
  QCOMPARE(log.last(), QStringLiteral("reset"));
  QCOMPARE(log.count(QStringLiteral("reset")), 1);

  const QJsonObject record = stand_in_.record();
  const QString image = temp_.filePath(QStringLiteral("firmware.bin"));
  QCOMPARE(record.value("argv").toVariant().toStringList(),
           (QStringList{"--port", "/dev/ttyUSB0", "--baud", "115200", "--chip", "esp8266",
                        "write_flash", "--flash_size", "4MB", "--flash_mode", "qio", "--flash_freq",
                        "80m", "0x00000", image}));
  QCOMPARE(record.value("no_color").toString(), QStringLiteral("1"));
  QFile file(image);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QCOMPARE(file.readAll(), firmware_image(4096, 1));
  QCOMPARE(echo_->text(), QByteArray("esptool.py v4.5.1\nConnecting....\n\n"
                                     "Writing at 0x00000000... (0 %)\n"
                                     "Writing at 0x00080000... (50 %)\n"
                                     "Writing at 0x00100000... (100 %)\n"
                                     "Wrote 1048576 bytes at 0x00000000\nDone\n"));
  // The tool succeeded, and the program's own line says so, in the window and on standard error.
  QCOMPARE(standard_error_->text(), flashed().toUtf8());
}

void TestFlashRun::failures_data() {
  QTest::addColumn<QString>("board");
  QTest::addColumn<QString>("catalogue_path"); // empty: the usual one
  QTest::addColumn<bool>("tool_on_path");
  QTest::addColumn<QStringList>("boxes"); // + stands for a library's reason

  const QString not_found = QStringLiteral("Error: Firmware not found for the selected board.");
  QTest::newRow("catalogue fetch fails")
      << "NodeMCU"
      << "/status/503" << true
      << QStringList{"Error: Failed to retrieve firmware data: +", not_found};
  QTest::newRow("catalogue is not JSON")
      << "NodeMCU"
      << "/images/nodemcu.bin" << true
      << QStringList{"Error: Failed to retrieve firmware data: the catalogue is not valid JSON (+)",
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
  QTest::newRow("download fails") << "Broken link"
                                  << "" << true
                                  << QStringList{"Download Error: Failed to download firmware: +",
                                                 "Error: Firmware path not found"};
  QTest::newRow("tool not on the search path")
      << "NodeMCU"
      << "" << false
      << QStringList{"Error: Could not start the flashing tool: neither esptool.py nor esptool "
                     "was found on the search path (PATH). Install esptool: sudo apt-get install "
                     "esptool on Debian 13 and later, pipx install esptool on Debian 12."};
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

  const QStringList seen = recorder_.boxes();
  QCOMPARE(seen.size(), boxes.size());
  for (qsizetype i = 0; i < boxes.size(); ++i)
    QVERIFY2(matches(seen[i], boxes[i]), qPrintable(seen[i]));
  // Each box's words also stay in the output area, put there before the box is shown.
  QStringList words;
  for (const QString& box : seen) {
    words.append(box.section(QStringLiteral(": "), 1) + '\n');
    QVERIFY(recorder_.log().indexOf("append " + words.last()) <
            recorder_.log().indexOf("box " + box));
  }
  // Below them, after a failure before the tool, a line of advice; the tool's own lookup has
  // its advice in its box.
  const QStringList shown = recorder_.appended();
  const qsizetype at = shown.indexOf(words.first());
  QCOMPARE(shown.mid(at, words.size()), words);
  QCOMPARE(shown.size() - at - words.size(), tool_on_path ? 1 : 0);
  QCOMPARE(recorder_.log().mid(0, run_start.size()), run_start);
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  QCOMPARE(recorder_.log().count(QStringLiteral("reset")), 1);
  QVERIFY(stand_in_.record().isEmpty()); // the tool never ran
}

void TestFlashRun::recorded_sessions_data() {
  QTest::addColumn<QString>("session"); // the recording, without its suffix
  QTest::addColumn<int>("status");      // the tool's exit status in that session
  QTest::addColumn<QString>("port");    // the port as the session had it
  // The tool's reason as the closing line shows it, a sentence; {image} is the image's path.
  QTest::addColumn<QString>("reason");
  QTest::addColumn<QString>("advice"); // the program's advice after the closing line, if any
  QTest::addColumn<bool>("verified");  // after a success: whether the tool verified the write
  QTest::addColumn<bool>("wrote");     // after status 0: whether the tool showed a write
  const QStringList found = {"/dev/ttyUSB0", "/dev/ttyACM0"};
  const QString socket = QStringLiteral("socket://127.0.0.1:PORT");
  const QString missing = temp_.filePath(QStringLiteral("ttyUSB9"));
  // The cause of each failure, and the port it was recorded at: a simulated board behind a
  // socket, the device-like file of a chosen group, a path where nothing is.
  const QMap<QString, std::pair<QString, QString>> cases = {
      {"no-board-answers", {"board silent", socket}},
      {"nothing-at-the-port", {"", socket}}, // an address, not a path: nothing to look at
      {"link-dropped-for-good", {"link dropped", socket}},
      {"link-dropped-once", {"link dropped", socket}}, // where the tool does not recover
      {"permission-denied", {"no permission", port_file_}},
      {"no-such-device", {"nothing at the port", missing}},
      {"port-busy", {"port busy", port_file_}}, // which no program of this user holds
      {"wrong-chip", {"wrong chip", socket}},
      {"image-too-big", {"image too big", socket}},
  };
  // The tool's reason in each failure, as 4.12 words it, and where 3.3 or 5.3 word it otherwise.
  const QString busy = QStringLiteral("Could not open %1, the port is busy or doesn't exist.");
  const QString not_opened =
      QStringLiteral("serial.serialutil.SerialException: [Errno %1] could not open port %2: "
                     "[Errno %1] %3: '%2'.");
  const QString disconnected = QStringLiteral("read failed: socket disconnected.");
  const QMap<QString, QString> reasons = {
      {"no-board-answers", "Failed to connect to ESP8266: No serial data received."},
      {"nothing-at-the-port", busy.arg(socket)},
      {"esptool-3.3/nothing-at-the-port",
       "serial.serialutil.SerialException: Could not open port socket://127.0.0.1:PORT: [Errno "
       "111] Connection refused."},
      {"link-dropped-for-good", disconnected},
      {"esptool-3.3/link-dropped-for-good", "serial.serialutil.SerialException: " + disconnected},
      {"esptool-3.3/link-dropped-once", "serial.serialutil.SerialException: " + disconnected},
      {"checksum-mismatch", "MD5 of file does not match data in flash!"},
      {"image-too-big", "File {image} (length 1048580) at offset 0 will not fit in 1048576 bytes "
                        "of flash. Change the --flash_size argument, or flashing address."},
      {"esptool-3.3/image-too-big",
       "File {image} (length 1048580) at offset 0 will not fit in 1048576 bytes of flash. Use "
       "--flash_size argument, or change flashing address."},
      {"esptool-5.3/image-too-big",
       "File '{image}' (length 1048580) at offset 0x00000000 will not fit in 1048576 bytes of "
       "flash. Change the flash_size argument or flashing address."},
      {"permission-denied", busy.arg("/dev/ttyUSB0")},
      {"esptool-3.3/permission-denied", not_opened.arg("13", "/dev/ttyUSB0", "Permission denied")},
      {"no-such-device", busy.arg("/dev/ttyUSB9")},
      {"esptool-3.3/no-such-device",
       not_opened.arg("2", "/dev/ttyUSB9", "No such file or directory")},
      {"port-busy", busy.arg("/dev/ttyUSB0")},
      {"wrong-chip", "This chip is ESP32, not ESP8266. Wrong --chip argument?"},
      {"esptool-3.3/wrong-chip", "This chip is ESP32 not ESP8266. Wrong --chip argument?"},
      {"esptool-5.3/wrong-chip", "This chip is ESP32, not ESP8266. Wrong chip argument?"},
  };
  for (const RecordedSession& recorded : ::recorded_sessions()) {
    const QString& name = recorded.name;
    const int status = recorded.status;
    const auto [cause, port] = cases.value(name, {QString(), socket});
    const QString reason = reasons.value(recorded.version + '/' + name, reasons.value(name));
    QVERIFY2(status == 0 || !reason.isEmpty(), qPrintable(recorded.path()));
    QTest::addRow("%s %s", qPrintable(recorded.version), qPrintable(name))
        << recorded.path() << status << port << (status == 0 ? QString() : reason)
        << (status == 0 ? QString() : advice_for(cause, port, port_group_, found))
        << (status == 0 && name != "empty-image") << (name != "empty-image");
  }
}

void TestFlashRun::recorded_sessions() {
  // The tool writes progress on standard output and, from version 5, its errors on standard
  // error: both must be on view, in the order written. A failure must say that it is one and
  // why, with advice where its cause is one that a user can mend; a success must say so.
  QFETCH(QString, session);
  QFETCH(int, status);
  QFETCH(QString, port);
  QFETCH(QString, reason);
  QFETCH(QString, advice);
  QFETCH(bool, verified);
  QFETCH(bool, wrote);
  StandIn::set("STANDIN_RECORDED", QFile::encodeName(session));
  StandIn::set("STANDIN_EXIT_CODE", QByteArray::number(status));
  RunContext run = context();
  run.ports_found = {"/dev/ttyUSB0", "/dev/ttyACM0"};
  flash_firmware(QStringLiteral("NodeMCU"), port, run);

  const QByteArray image = QFile::encodeName(temp_.filePath(QStringLiteral("firmware.bin")));
  const QStringList tool_lines =
      shown_lines(read_file(session + ".merged").replace("{image}", image));
  QVERIFY(!tool_lines.isEmpty());
  QStringList own;
  if (status == 0)
    own.append(wrote ? flashed(verified) : no_write);
  else
    own.append(QStringLiteral("esptool.py failed (exit status %1): %2\n")
                   .arg(status)
                   .arg(QString(reason).replace("{image}", image)));
  if (!advice.isEmpty())
    own.append(advice + '\n');
  QCOMPARE(recorder_.appended(), before_the_tool + tool_lines + own);
  for (const QString& error : shown_lines(read_file(session + ".stderr").replace("{image}", image)))
    QVERIFY2(recorder_.appended().contains(error), qPrintable(error));
  QCOMPARE(recorder_.entries(QLatin1String("progress ")).mid(1), bar_values(tool_lines));
  QByteArray echo;
  for (const QString& line : tool_lines)
    echo += line.trimmed().toUtf8() + '\n';
  QCOMPARE(echo_->text(), echo); // the program's own lines are not echoed as the tool's
  QCOMPARE(standard_error_->text(), own.join(QString()).toUtf8());
  QVERIFY(recorder_.boxes().isEmpty());
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  QVERIFY(stand_in_.has_exited());
}

void TestFlashRun::tool_under_either_name_data() {
  // The files that the search path leads to, each "name=kind": "stand-in" is the stand-in under
  // that name, "wrapper" a shell script that runs it without exec (as some ways of installing
  // the tool make), "source tree" esptool's own script as a clone of its sources has it, whose
  // first line names a python that the system lacks, "not executable" a file without leave to
  // run, "interpreter gone" a script whose first line names a Python that is no more (a pipx
  // environment after an upgrade), "interpreter not executable" one whose interpreter may not
  // run. A name that starts with "./" is in the working folder, which the search path then names
  // only by an empty entry; one that starts with "later/" is in a second folder, {later}, after
  // {dir} on the search path; "later=link" makes that folder a symbolic link to {dir}, so that the
  // search path reaches each file of {dir} twice. {dir} is the first folder on the search path.
  QTest::addColumn<QStringList>("files");
  QTest::addColumn<QString>("broken"); // how every stand-in fails (STANDIN_BROKEN); empty: never
  // The file the tool is started from, as `files` names it; empty: not started.
  QTest::addColumn<QString>("taken");
  QTest::addColumn<QString>("box"); // the message box, * and + standing for Qt's words

  const QString cannot = QStringLiteral("Error: Could not start the flashing tool: ");
  const QString reinstall =
      QStringLiteral("\nInstall esptool again (if pipx installed it: pipx reinstall esptool).");
  const QString neither = cannot + "neither esptool.py nor esptool was found on the search path "
                                   "(PATH). Install esptool: sudo apt-get install esptool on "
                                   "Debian 13 and later, pipx install esptool on Debian 12.";
  const auto cannot_run = [](const QString& name, const QString& how, const QString& words) {
    return QStringLiteral("{dir}/%1 cannot run: \"%1 version\" %2. It wrote:\n%3")
        .arg(name, how, words);
  };
  QTest::newRow("only esptool.py")
      << QStringList{"esptool.py=stand-in"} << QString() << "esptool.py" << QString();
  QTest::newRow("only esptool") << QStringList{"esptool=stand-in"} << QString() << "esptool"
                                << QString();
  QTest::newRow("both: esptool.py is taken")
      << QStringList{"esptool=stand-in", "esptool.py=stand-in"} << QString() << "esptool.py"
      << QString();
  QTest::newRow("esptool.py not executable: esptool is taken")
      << QStringList{"esptool.py=not executable", "esptool=stand-in"} << QString() << "esptool"
      << QString();
  QTest::newRow("esptool.py's interpreter gone: esptool is taken")
      << QStringList{"esptool.py=interpreter gone", "esptool=stand-in"} << QString() << "esptool"
      << QString();
  QTest::newRow("esptool.py a source tree that cannot run: esptool is taken")
      << QStringList{"esptool.py=source tree", "esptool=stand-in"} << QString() << "esptool"
      << QString();
  // Every file of either name is tried, along the search path in its order, esptool.py first.
  QTest::newRow("an esptool.py that cannot run, a working one later on the path: that one")
      << QStringList{"esptool.py=interpreter gone", "later/esptool.py=stand-in"} << QString()
      << "later/esptool.py" << QString();
  QTest::newRow("an esptool that works, an esptool.py later on the path: esptool.py")
      << QStringList{"esptool=stand-in", "later/esptool.py=stand-in"} << QString()
      << "later/esptool.py" << QString();
  QTest::newRow("two esptool.py that cannot run, an esptool later on the path: esptool")
      << QStringList{"esptool.py=interpreter gone", "later/esptool.py=source tree",
                     "later/esptool=stand-in"}
      << QString() << "later/esptool" << QString();
  QTest::newRow("none of four can run: each is named, in the order tried")
      << QStringList{"esptool=interpreter gone", "esptool.py=source tree",
                     "later/esptool.py=interpreter gone", "later/esptool=source tree"}
      << QString() << QString()
      << cannot + cannot_run("esptool.py", "ended with exit status 127", "+") +
             "\n{later}/esptool.py could not be started (+).\n{dir}/esptool could not be started "
             "(+).\n" +
             cannot_run("esptool", "ended with exit status 127", "+").replace("{dir}", "{later}") +
             reinstall;
  QTest::newRow("a folder on the path twice over: each file is tried once")
      << QStringList{"later=link", "esptool.py=interpreter gone"} << QString() << QString()
      << cannot + "{dir}/esptool.py could not be started (+)." + reinstall;
  QTest::newRow("neither") << QStringList() << QString() << QString() << neither;
  QTest::newRow("only an esptool.py that is not executable")
      << QStringList{"esptool.py=not executable"} << QString() << QString() << neither;
  // An empty entry is no entry, for the lookup as for the start: the file is never looked at,
  // whether it may run or not.
  QTest::newRow("an esptool.py in the working folder, not executable, behind an empty entry")
      << QStringList{"./esptool.py=not executable"} << QString() << QString() << neither;
  QTest::newRow("an esptool.py in the working folder, executable, behind an empty entry")
      << QStringList{"./esptool.py=stand-in"} << QString() << QString() << neither;
  QTest::newRow("only an esptool whose interpreter is gone")
      << QStringList{"esptool=interpreter gone"} << QString() << QString()
      << cannot + "{dir}/esptool could not be started (+)." + reinstall;
  QTest::newRow("only an esptool.py whose interpreter is not executable")
      << QStringList{"esptool.py=interpreter not executable"} << QString() << QString()
      << cannot + "{dir}/esptool.py could not be started (+)." + reinstall;
  QTest::newRow("only an esptool.py that needs a python the system lacks")
      << QStringList{"esptool.py=stand-in"} << "env-python" << QString()
      << cannot +
             cannot_run("esptool.py", "ended with exit status 127",
                        "/usr/bin/env: 'python': No such file or directory") +
             reinstall;
  // The carriage return is shown, not obeyed.
  QTest::newRow("both with a first line in CR LF")
      << QStringList{"esptool.py=stand-in", "esptool=stand-in"} << "crlf" << QString()
      << cannot +
             cannot_run("esptool.py", "ended with exit status 127",
                        "/usr/bin/env: 'python3\\r': No such file or directory") +
             "\n" +
             cannot_run("esptool", "ended with exit status 127",
                        "/usr/bin/env: 'python3\\r': No such file or directory") +
             reinstall;
  QTest::newRow("only an esptool whose modules are missing")
      << QStringList{"esptool=stand-in"} << "missing-module" << QString()
      << cannot +
             cannot_run("esptool", "ended with exit status 1",
                        "File \"/usr/local/lib/python3.11/dist-packages/esptool/__init__.py\", "
                        "line 42, in <module>\nimport serial\n"
                        "ModuleNotFoundError: No module named 'serial'") +
             reinstall;
  // Its check is given a fifth of a second here; the wrapper and what it started go together.
  QTest::newRow("only an esptool.py that never answers, behind a wrapper")
      << QStringList{"esptool.py=wrapper"} << "hang" << QString()
      << cannot +
             "{dir}/esptool.py cannot run: \"esptool.py version\" did not end within 0.2 "
             "seconds, so it was stopped. It wrote nothing." +
             reinstall;
}

void TestFlashRun::tool_under_either_name() {
  QFETCH(QStringList, files);
  QFETCH(QString, broken);
  QFETCH(QString, taken);
  QFETCH(QString, box);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString bin = dir.filePath(QStringLiteral("bin"));
  const QString later = dir.filePath(QStringLiteral("later"));
  const QString work = dir.filePath(QStringLiteral("work"));
  QVERIFY(QDir().mkpath(bin));
  QVERIFY(QDir().mkpath(work));
  if (files.contains(QStringLiteral("later=link")))
    QVERIFY(QFile::link(bin, later));
  else
    QVERIFY(QDir().mkpath(later));
  // The file as `files` and `taken` name it.
  const auto path_of = [&](const QString& name) {
    if (name.startsWith("./"))
      return QDir(work).filePath(name.mid(2));
    if (name.startsWith("later/"))
      return QDir(later).filePath(name.mid(6));
    return QDir(bin).filePath(name);
  };
  const QString stand_in = QStringLiteral(TEST_SOURCE_DIR "/standin/esptool.py");
  bool empty_entry = false;
  for (const QString& file : files) {
    const QString name = file.section('=', 0, 0);
    const QString kind = file.section('=', 1);
    if (name == "later")
      continue;
    empty_entry = empty_entry || name.startsWith("./");
    const QString path = path_of(name);
    if (kind == "stand-in") {
      QVERIFY(QFile::link(stand_in, path));
      continue;
    }
    if (kind == "wrapper") {
      QCOMPARE(name, QStringLiteral("esptool.py"));
      write_wrapper(bin);
      continue;
    }
    const QString interpreter =
        kind == "interpreter gone" ? bin + "/venv/bin/python" : bin + "/python";
    if (kind == "source tree")
      write_file(path, "#!/usr/bin/env python\nprint('never run')\n");
    else
      write_file(path, "#!" + QFile::encodeName(interpreter) + "\nprint('never run')\n");
    QVERIFY(QFile::setPermissions(
        path, kind == "not executable" ? QFile::ReadOwner | QFile::WriteOwner
                                       : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (kind == "interpreter gone") { // a link to the Python that was upgraded away
      QVERIFY(QDir().mkpath(bin + "/venv/bin"));
      QVERIFY(QFileInfo(interpreter).isSymLink() || QFile::link(bin + "/python3.11", interpreter));
    } else if (kind == "interpreter not executable") {
      write_file(interpreter, "");
    }
  }
  stand_in_.play("A fatal error occurred: MD5 of file does not match data in flash!\n");
  StandIn::set("STANDIN_EXIT_CODE", "2");
  if (!broken.isEmpty())
    StandIn::set("STANDIN_BROKEN", broken.toUtf8());
  const ConnectionCounter counter;
  RunContext run = context();
  run.temp_dir = dir.path();
  if (broken == "hang")
    run.tool_check_limit = std::chrono::milliseconds(200);
  const bool nothing_found = box.contains(QLatin1String("neither"));
  // Where no tool can run, nothing is downloaded: the image is on the counter, which hears of
  // any download. Where none is found, not even the catalogue is fetched.
  if (taken.isEmpty())
    server_.put_catalogue(
        catalogue_json("NodeMCU", QJsonObject{{"url", counter.url("/images/nodemcu.bin")}}));
  if (nothing_found)
    run.network.catalogue_url = counter.catalogue_url();
  const QByteArray path = qgetenv("PATH");
  const QString cwd = QDir::currentPath();
  qputenv("PATH", QFile::encodeName((empty_entry ? bin + "::" + bin : bin) + ':' + later));
  QVERIFY(QDir::setCurrent(work));
  const auto restore = qScopeGuard([&path, &cwd] {
    qputenv("PATH", path);
    QDir::setCurrent(cwd);
  });
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), run);

  if (taken.isEmpty())
    QCOMPARE(counter.count(), 0);
  const QStringList boxes = recorder_.boxes();
  QCOMPARE(boxes.size(), box.isEmpty() ? 0 : 1);
  if (!box.isEmpty())
    QVERIFY2(matches(boxes[0], QString(box).replace("{dir}", bin).replace("{later}", later)),
             qPrintable(boxes[0]));
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  // Each check and each run in a process group of its own, of which nothing is left.
  for (const pid_t group : stand_in_.groups()) {
    QVERIFY(group != ::getpgrp());
    QVERIFY2(group_is_gone(group), qPrintable(QString::number(group)));
  }
  if (taken.isEmpty()) {
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("firmware.bin"))));
    QCOMPARE(stand_in_.starts(), 0);
    return;
  }
  // The name taken was checked once before the run, and the check is not the run.
  QCOMPARE(stand_in_.version_checks(), 1);
  QCOMPARE(stand_in_.starts(), 1);
  const QString name = QFileInfo(taken).fileName();
  QCOMPARE(stand_in_.record().value("program").toString(), name);
  QCOMPARE(stand_in_.record().value("path").toString(), path_of(taken));
  QCOMPARE(stand_in_.record().value("argv").toArray().size(), 15); // the other fifteen
  // The closing line names the tool as it was found.
  QCOMPARE(recorder_.appended().last(),
           name + " failed (exit status 2): MD5 of file does not match data in flash!\n");
}

void TestFlashRun::a_check_the_run_did_not_wait_for_is_ended() {
  // The run ends at the catalogue while the check, behind a wrapper, has not answered.
  QTemporaryDir bin;
  write_wrapper(bin.path());
  StandIn::set("STANDIN_BROKEN", "hang");
  const QByteArray path = qgetenv("PATH");
  const auto restore = qScopeGuard([&path] { qputenv("PATH", path); });
  qputenv("PATH", QFile::encodeName(bin.path()));
  RunContext run = context();
  const auto show_error = run.window.show_error;
  run.window.show_error = [&](const QString& title, const QString& message) {
    // The box waits for the user, as long as the check takes to be under way.
    QVERIFY(QTest::qWaitFor([this] { return stand_in_.version_checks() == 1; }, 10000));
    show_error(title, message);
  };
  flash_firmware(QStringLiteral("Velkor Lookout"), QStringLiteral("/dev/ttyUSB0"), run);
  QCOMPARE(recorder_.boxes(),
           QStringList{QStringLiteral("Error: Firmware not found for the selected board.")});
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  const QList<pid_t> groups = stand_in_.groups();
  QCOMPARE(groups.size(), 1);
  QVERIFY(group_is_gone(groups[0]));
}

void TestFlashRun::port_look_data() {
  // The port is looked at with stat and, for this user's leave, the seam below: the suite may
  // run as root, for whom access(2) always allows.
  QTest::addColumn<QString>("port"); // {dir} is a folder that holds the device-like file
  QTest::addColumn<bool>("allowed"); // what the seam answers
  QTest::addColumn<bool>("is_path");
  QTest::addColumn<PortLook>("look");
  QTest::addColumn<bool>("may_use");
  QTest::addColumn<bool>("group_named");
  QTest::addColumn<bool>("group_may_use");
  using enum PortLook;

  QTest::newRow("a device of a group that may use it, the user may not")
      << "{dir}/ttyUSB0" << false << true << found << false << true << true;
  QTest::newRow("the same, the user may")
      << "{dir}/ttyUSB0" << true << true << found << true << true << true;
  QTest::newRow("a device its group may not use")
      << "{dir}/ttyS0" << false << true << found << false << true << false;
  QTest::newRow("a path where nothing is")
      << "{dir}/ttyUSB9" << false << true << missing << false << false << false;
  QTest::newRow("in a folder that is not there")
      << "{dir}/usb/ttyUSB0" << false << true << missing << false << false << false;
  QTest::newRow("below a file") << "{dir}/ttyUSB0/0" << false << true << missing << false << false
                                << false;
  QTest::newRow("a name longer than the system allows")
      << "{dir}/" + QString(300, 'x') << false << true << name_too_long << false << false << false;
  QTest::newRow("symbolic links in a loop")
      << "{dir}/loop/ttyUSB0" << false << true << link_loop << false << false << false;
  QTest::newRow("an address is no path")
      << "socket://127.0.0.1:4000" << false << false << missing << false << false << false;
  QTest::newRow("no port given") << "" << false << false << missing << false << false << false;
}

void TestFlashRun::port_look() {
  QFETCH(QString, port);
  QFETCH(bool, allowed);
  QFETCH(bool, is_path);
  QFETCH(PortLook, look);
  QFETCH(bool, may_use);
  QFETCH(bool, group_named);
  QFETCH(bool, group_may_use);
  const QString no_group_leave = temp_.filePath(QStringLiteral("ttyS0"));
  make_port_file(no_group_leave);
  QVERIFY(QFile::setPermissions(no_group_leave, QFile::ReadOwner | QFile::WriteOwner));
  const QByteArray loop = QFile::encodeName(temp_.filePath(QStringLiteral("loop")));
  QVERIFY(QFileInfo(QFile::decodeName(loop)).isSymLink() ||
          ::symlink(loop.constData(), loop.constData()) == 0);
  port.replace("{dir}", temp_.path());
  const PortState state = look_at_port(
      port,
      allowed ? +[](const QByteArray&) { return true; } : +[](const QByteArray&) { return false; });
  QCOMPARE(state.is_path, is_path);
  QCOMPARE(state.look, look);
  QCOMPARE(state.closed_folder, QString());
  QCOMPARE(state.as_root, is_path && ::geteuid() == 0);
  QCOMPARE(state.may_read_and_write, may_use);
  QCOMPARE(state.group, group_named ? port_group_ : QString());
  QCOMPARE(state.group_may_read_and_write, group_may_use);
}

void TestFlashRun::port_look_as_another_user_data() {
  QTest::addColumn<QString>("port");     // {dir} is a folder that anybody may search
  QTest::addColumn<QStringList>("seen"); // what the look finds, {dir} standing for that folder
  QTest::newRow("a folder on the way that the user may not search, which is named")
      << "{dir}/closed/ttyUSB0"
      << QStringList{"look closed_off", "closed_folder {dir}/closed", "as_root 0",
                     "may_read_and_write 0", "group "};
  QTest::newRow("root's device of a group the user is not in")
      << "{dir}/ttyUSB0"
      << QStringList{"look found", "closed_folder ", "as_root 0", "may_read_and_write 0",
                     "group {group}"};
}

void TestFlashRun::port_look_as_another_user() {
  // The suite runs as root, whom no folder is closed to and whom access(2) always allows: the
  // look is made by a program that has become another user.
  QFETCH(QString, port);
  QFETCH(QStringList, seen);
  const AnotherUsersFolder dir;
  if (!dir.problem.isEmpty())
    QSKIP(qPrintable(dir.problem));
  const QString closed = QDir(dir.path()).filePath(QStringLiteral("closed"));
  QVERIFY(QDir().mkpath(closed));
  QVERIFY(QFile::setPermissions(closed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  make_port_file(QDir(closed).filePath(QStringLiteral("ttyUSB0")));
  const QString group = make_port_file(QDir(dir.path()).filePath(QStringLiteral("ttyUSB0")));
  port.replace("{dir}", dir.path());
  const std::optional<QStringList> lines = as_another_user("look-at-port", port);
  QVERIFY(lines);
  const QStringList names = {"missing",       "found",     "closed_off",
                             "name_too_long", "link_loop", "unknown"};
  QStringList shown = *lines;
  shown[0] = "look " + names.value(shown[0].section(' ', 1).toInt());
  QCOMPARE(shown, seen.replaceInStrings("{dir}", dir.path()).replaceInStrings("{group}", group));
}

void TestFlashRun::advice_from_a_look_at_the_port_data() {
  QTest::addColumn<QString>("port"); // {dir} is a folder of the test's
  QTest::addColumn<QString>("why");  // pySerial's reason, as esptool 4 passes it on
  QTest::addColumn<QString>("advice");
  QTest::newRow("a name longer than the system allows")
      << "{dir}/" + QString(300, 'x') << "[Errno 36] File name too long"
      << "{port} cannot be a device: the name is longer than the system allows. Check the name, "
         "and that the adapter is plugged in and pick its port (found at start-up: "
         "/dev/ttyUSB0).";
  QTest::newRow("symbolic links in a loop")
      << "{dir}/loop/ttyUSB0"
      << "[Errno 40] Too many levels of symbolic links"
      << "{port} cannot be a device: its symbolic links lead round in a loop. Check the name, "
         "and that the adapter is plugged in and pick its port (found at start-up: "
         "/dev/ttyUSB0).";
}

void TestFlashRun::advice_from_a_look_at_the_port() {
  // The tool says only that it could not open the port; the look at its path says why, and
  // nobody, root included, is told to join a group for a name that no device can have.
  QFETCH(QString, port);
  QFETCH(QString, why);
  QFETCH(QString, advice);
  const QByteArray loop = QFile::encodeName(temp_.filePath(QStringLiteral("loop")));
  QVERIFY(QFileInfo(QFile::decodeName(loop)).isSymLink() ||
          ::symlink(loop.constData(), loop.constData()) == 0);
  port.replace("{dir}", temp_.path());
  stand_in_.play(QStringLiteral("A fatal error occurred: Could not open %1, the port is busy or "
                                "doesn't exist.\n(%2 could not open port %1: %2: '%1')\n")
                     .arg(port, why)
                     .toUtf8());
  StandIn::set("STANDIN_EXIT_CODE", "2");
  RunContext run = context();
  run.ports_found = {"/dev/ttyUSB0"};
  flash_firmware(QStringLiteral("NodeMCU"), port, run);
  QCOMPARE(recorder_.appended().last(), advice.replace("{port}", port) + '\n');
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
}

void TestFlashRun::programs_using_the_port_data() {
  QTest::addColumn<int>("holders");    // processes started with the port as their standard input
  QTest::addColumn<QString>("looked"); // the port as the user names it: {port} is its path
  QTest::newRow("one program has it open") << 1 << "{port}";
  QTest::newRow("two programs, in the order of their process numbers") << 2 << "{port}";
  QTest::newRow("the port by another name, as /dev/serial/by-id gives it") << 1 << "{link}";
  QTest::newRow("nobody has it open") << 0 << "{port}";
  QTest::newRow("a path where nothing is") << 0 << "{missing}";
}

void TestFlashRun::programs_using_the_port() {
  QFETCH(int, holders);
  QFETCH(QString, looked);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString port = dir.filePath(QStringLiteral("ttyUSB0"));
  make_port_file(port);
  QVERIFY(QFile::link(port, dir.filePath(QStringLiteral("usb-Silicon_Labs_CP2102-if00"))));
  std::vector<std::unique_ptr<PortHolder>> programs;
  QList<PortUser> expected;
  for (int i = 0; i < holders; ++i) {
    auto& program = programs.emplace_back(std::make_unique<PortHolder>(port));
    QVERIFY(program->started());
    expected.append({QStringLiteral("sleep"), program->pid()});
  }
  std::sort(expected.begin(), expected.end(),
            [](const PortUser& a, const PortUser& b) { return a.pid < b.pid; });
  looked.replace("{port}", port)
      .replace("{link}", dir.filePath(QStringLiteral("usb-Silicon_Labs_CP2102-if00")))
      .replace("{missing}", dir.filePath(QStringLiteral("ttyUSB9")));

  const QList<PortUser> found = programs_using(looked);
  QStringList named, wanted;
  for (const PortUser& user : found)
    named.append(QStringLiteral("%1 %2").arg(user.program).arg(user.pid));
  for (const PortUser& user : expected)
    wanted.append(QStringLiteral("%1 %2").arg(user.program).arg(user.pid));
  QCOMPARE(named, wanted);
}

void TestFlashRun::programs_using_the_port_as_another_user() {
  // An ordinary user cannot look into root's processes: those are left out, not counted as
  // holding the port, while the user's own program that holds it is named.
  const AnotherUsersFolder dir;
  if (!dir.problem.isEmpty())
    QSKIP(qPrintable(dir.problem));
  const QString port = QDir(dir.path()).filePath(QStringLiteral("ttyUSB0"));
  make_port_file(port);
  QVERIFY(QFile::setPermissions(port, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                          QFile::WriteGroup | QFile::ReadOther |
                                          QFile::WriteOther));
  PortHolder roots(port);
  QVERIFY(roots.started());
  const std::optional<QStringList> lines = as_another_user("programs-using", port);
  QVERIFY(lines);
  QCOMPARE(lines->size(), 2);
  const QString own = lines->at(0).section(' ', 1);
  QVERIFY2(lines->at(0).startsWith("own ") && own.toLongLong() > 0, qPrintable(lines->at(0)));
  QCOMPARE(lines->at(1), "program sleep " + own);
}

void TestFlashRun::done_ends_the_loop_while_the_tool_keeps_writing() {
  // Far more than a pipe holds, on both channels: a run that stopped reading would leave the
  // stand-in blocked until its own alarm, and its record would not say "completed".
  stand_in_.play("Writing at 0x00040000... (25 %)\nDone\nnot shown\n");
  StandIn::set("STANDIN_AFTER_BYTES", "4000000");
  StandIn::set("STANDIN_STDERR_BYTES", "4000000");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());

  QCOMPARE(recorder_.appended(), (before_the_tool + QStringList{"Writing at 0x00040000... (25 %)\n",
                                                                "Done\n", no_write}));
  QVERIFY(recorder_.log().contains("progress 25"));
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  QVERIFY(recorder_.boxes().isEmpty());
  QVERIFY(stand_in_.record().value("completed").toBool());
  QVERIFY(!echo_->text().contains("not shown"));
}

void TestFlashRun::output_after_done_is_dropped_as_it_comes() {
  // Far more than the run may keep: a run that only waited for the exit would have Qt read all
  // of it into this process's memory.
  constexpr qint64 tail_mib = 256;
  stand_in_.play("Writing at 0x00040000... (25 %)\nDone\n");
  StandIn::set("STANDIN_AFTER_BYTES", QByteArray::number(tail_mib / 2 * 1024 * 1024));
  StandIn::set("STANDIN_STDERR_BYTES", QByteArray::number(tail_mib / 2 * 1024 * 1024));
  QFile peak_reset(QStringLiteral("/proc/self/clear_refs"));
  const bool peak_was_reset = peak_reset.open(QIODevice::WriteOnly) && peak_reset.write("5") == 1;
  peak_reset.close();
  const qint64 resident_before = process_status("VmRSS");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());
  const qint64 growth_mib = (process_status("VmHWM") - resident_before) / 1024;
  qInfo("peak resident memory %lld MiB above the start, for a %lld MiB tail", growth_mib, tail_mib);

  QCOMPARE(recorder_.appended(), (before_the_tool + QStringList{"Writing at 0x00040000... (25 %)\n",
                                                                "Done\n", no_write}));
  QVERIFY(stand_in_.record().value("completed").toBool());
#ifndef FLASHER_SANITIZER_BUILD // there, freed memory is held back on purpose
  if (!peak_was_reset)
    QSKIP("the kernel does not let the peak resident memory be reset");
  QVERIFY2(growth_mib < tail_mib / 4, qPrintable(QString::number(growth_mib)));
#endif
}

void TestFlashRun::output_without_done_is_read_to_the_end() {
  stand_in_.play("A fatal error occurred: Failed to connect to ESP8266\r\n\r\nlast words");
  StandIn::set("STANDIN_EXIT_CODE", "2");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB9"), context());
  const QString closing =
      QStringLiteral("esptool.py failed (exit status 2): Failed to connect to ESP8266.\n");
  const QString advice = advice_for("board silent", "/dev/ttyUSB9", {}, {}) + '\n';
  // The tool's last line had no end; the program's own line starts on a line of its own.
  QCOMPARE(recorder_.appended(),
           (before_the_tool + QStringList{"A fatal error occurred: Failed to connect to ESP8266\n",
                                          "\n", "last words", "\n" + closing, advice}));
  QCOMPARE(standard_error_->text(), (closing + advice).toUtf8());
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  QVERIFY(recorder_.boxes().isEmpty()); // the tool's own words are the report
}

void TestFlashRun::closed_output_waits_for_the_tool_to_exit() {
  stand_in_.play("Hard resetting via RTS pin...\n");
  StandIn::set("STANDIN_CLOSE_STDOUT", "1");
  // Time enough for a run that did not wait for the exit to end the tool first.
  StandIn::set("STANDIN_HOLD", "0.3");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());
  QCOMPARE(recorder_.appended(),
           (before_the_tool + QStringList{"Hard resetting via RTS pin...\n", no_write}));
  QVERIFY(stand_in_.record().value("completed").toBool());
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
}

void TestFlashRun::stop_ends_the_tool_data() {
  QTest::addColumn<QByteArray>("played");
  QTest::addColumn<QStringList>("environment"); // NAME=value for the stand-in
  QTest::addColumn<QString>("stop_at");         // the user quits once the tool shows this
  QTest::addColumn<QStringList>("shown");       // all the output area gets
  // What starts the stand-in: nothing but itself; "no exec", a wrapper script that does not exec
  // it, so that it is the wrapper's child; "closes stderr", a wrapper that closes standard error
  // first and then execs it: with both streams in one pipe, its output ends only then.
  QTest::addColumn<QString>("wrapper");
  // What the tool says is a failure that has advice, which a stopped run never gives.
  const QByteArray fatal =
      "A fatal error occurred: Failed to connect to ESP8266: No serial data received.\n";
  const QStringList writes = {"Connecting....\n", fatal};
  const QStringList ignores_term = {"STANDIN_IGNORE_TERM=1"};
  QTest::newRow("while it writes: it ends when asked")
      << "Connecting....\n" + fatal << QStringList() << "Connecting" << writes << QString();
  QTest::newRow("while it writes: it ignores SIGTERM, so it is killed after the grace period")
      << "Connecting....\n" + fatal << ignores_term << "Connecting" << writes << QString();
  QTest::newRow("while it writes: wrapper and tool end when asked")
      << "Connecting....\n" + fatal << QStringList() << "Connecting" << writes << "no exec";
  QTest::newRow("while it writes: the wrapper ends, the tool ignores SIGTERM and is killed")
      << "Connecting....\n" + fatal << ignores_term << "Connecting" << writes << "no exec";
  QTest::newRow("while the run waits for its exit after Done")
      << fatal + "Done\n"
      << QStringList() << "Done" << QStringList{fatal, "Done\n"} << QString();
  QTest::newRow("while the run waits for its exit, its output closed")
      << fatal + "last words" << QStringList{"STANDIN_CLOSE_STDOUT=1"} << "last words"
      << QStringList{fatal, "last words"} << "closes stderr";
}

void TestFlashRun::stop_ends_the_tool() {
  // The user quits while the tool still runs; it would otherwise run on.
  QFETCH(QByteArray, played);
  QFETCH(QStringList, environment);
  QFETCH(QString, stop_at);
  QFETCH(QStringList, shown);
  QFETCH(QString, wrapper);
  QTemporaryDir bin;
  QVERIFY(bin.isValid());
  const QByteArray path = qgetenv("PATH");
  const auto restore = qScopeGuard([&path] { qputenv("PATH", path); });
  if (wrapper == "no exec")
    write_wrapper(bin.path());
  if (wrapper == "closes stderr") {
    const QString script = bin.filePath(QStringLiteral("esptool.py"));
    write_file(script,
               "#!/bin/sh\nexec 2>&-\nexec '" TEST_SOURCE_DIR "/standin/esptool.py' \"$@\"\n");
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
  }
  if (!wrapper.isEmpty())
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
  stand_in_.play(played);
  StandIn::set("STANDIN_HOLD", "50");
  for (const QString& setting : environment)
    StandIn::set(qPrintable(setting.section('=', 0, 0)), setting.section('=', 1).toUtf8());
  std::atomic<bool> stop{false};
  RunContext run = context();
  run.stop = &stop;
  constexpr std::chrono::milliseconds grace(150);
  run.stop_grace = grace;
  QElapsedTimer since_stop;
  const auto append = run.window.append_lines;
  run.window.append_lines = [&](const QList<OutputLine>& lines) {
    append(lines);
    if (!stop && std::any_of(lines.begin(), lines.end(),
                             [&](const OutputLine& line) { return line.text.contains(stop_at); })) {
      stop = true;
      since_stop.start();
    }
  };
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), run);
  const qint64 elapsed_ms = since_stop.elapsed();
  qInfo("the run ended %lld ms after the stop", static_cast<long long>(elapsed_ms));
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  const QJsonObject record = stand_in_.record();
  QVERIFY(!record.isEmpty());
  QVERIFY(!record.value("completed").toBool());
  // The stand-in is the wrapper's child, not the group's first process, behind a wrapper that
  // does not exec it.
  QCOMPARE(record.value("pid").toInt() != record.value("pgid").toInt(), wrapper == "no exec");
  // Nothing of the tool's group is left once the run has ended, the wrapper's child included.
  QVERIFY(group_is_gone(record.value("pgid").toInt()));
  if (wrapper != "no exec")
    QVERIFY(stand_in_.has_exited()); // and it was waited for
  // The stand-in ends itself after a minute: a run that only waited would take that long. One
  // that ignores SIGTERM has the grace period to end before it is killed.
  QVERIFY2(elapsed_ms < 30000, qPrintable(QString::number(elapsed_ms)));
  if (environment.contains(QStringLiteral("STANDIN_IGNORE_TERM=1")))
    QVERIFY2(elapsed_ms >= grace.count(), qPrintable(QString::number(elapsed_ms)));
  // Stopped by the run, which is not the tool's failure: no line of the program's own.
  QCOMPARE(recorder_.appended(), before_the_tool + shown);
  QCOMPARE(standard_error_->text(), QByteArray());
}

void TestFlashRun::what_the_tool_leaves_running_is_ended() {
  // The tool exits as a wrapper does that leaves its child running in the background: the
  // child goes on holding the output pipe, and the port. The run ends with the tool, and the
  // child with it.
  stand_in_.play("Hard resetting via RTS pin...\n");
  StandIn::set("STANDIN_LEAVE_CHILD", "1");
  StandIn::set("STANDIN_HOLD", "50");
  QElapsedTimer clock;
  clock.start();
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());
  // The child ends itself after a minute: a run that waited for the pipe to close would take
  // that long.
  QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
  // Whatever the wrapper's status, a flash whose tool had to be ended is no success.
  QCOMPARE(recorder_.appended(),
           (before_the_tool + QStringList{"Hard resetting via RTS pin...\n",
                                          left_running_line("esptool.py") + '\n'}));
  QVERIFY(recorder_.boxes().isEmpty());
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  const QJsonObject record = stand_in_.record();
  QVERIFY(!record.value("completed").toBool());
  QVERIFY(group_is_gone(record.value("pgid").toInt()));
}

void TestFlashRun::a_line_without_end_goes_on_in_pieces() {
  // A tool that writes and never ends a line: all but what the reader's bound lets wait for a
  // line end is shown while it still runs, in pieces no longer than the bound, none of it lost
  // and no character cut in two; the program's own line then starts a line of its own.
  const QByteArray played = QByteArray(4095, 'x') + "\xe2\x82\xac" + QByteArray(20000, 'y');
  const QString expected = QString::fromUtf8(played);
  const QString shown_enough = temp_.filePath(QStringLiteral("shown enough"));
  QFile::remove(shown_enough);
  stand_in_.play(played);
  StandIn::set("STANDIN_HOLD_UNTIL", QFile::encodeName(shown_enough));
  RunContext run = context();
  qsizetype shown_bytes = 0;
  bool shown_while_it_ran = false;
  std::atomic<bool> let_go{false}; // by whichever comes first
  const auto append = run.window.append_lines;
  run.window.append_lines = [&](const QList<OutputLine>& lines) {
    append(lines);
    for (const OutputLine& line : lines)
      shown_bytes += line.text.toUtf8().size();
    if (shown_bytes >= played.size() - LineReader::longest_piece && !let_go.exchange(true)) {
      shown_while_it_ran = true;
      write_file(shown_enough, QByteArray());
    }
  };
  // A run that held the line back for its end would wait for the tool, which is let go after a
  // while; the run then fails.
  std::mutex mutex;
  std::condition_variable ended;
  bool run_ended = false;
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(10), [&] { return run_ended; }) &&
        !let_go.exchange(true))
      write_file(shown_enough, QByteArray());
  });
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), run);
  {
    const std::lock_guard lock(mutex);
    run_ended = true;
  }
  ended.notify_one();
  timer.join();

  QVERIFY(shown_while_it_ran);
  QStringList pieces = recorder_.appended();
  QCOMPARE(pieces.mid(0, before_the_tool.size()), before_the_tool);
  pieces.remove(0, before_the_tool.size());
  QCOMPARE(pieces.takeLast(), '\n' + no_write);
  QCOMPARE(pieces.join(QString()), expected);
  for (const QString& piece : pieces)
    QVERIFY2(piece.toUtf8().size() <= LineReader::longest_piece, qPrintable(piece.left(20)));
  QCOMPARE(echo_->text(), played + '\n');
}

void TestFlashRun::whole_lines_after_a_long_one_move_the_bar_and_end_at_done() {
  const QByteArray long_line(10000, 'y');
  stand_in_.play("Writing at 0x00040000... (25 %)\n" + long_line +
                 "\rWriting at 0x00080000... (50 %)\nDone\nnot shown\n");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());
  const QString y(4096, 'y');
  QCOMPARE(recorder_.appended(),
           (before_the_tool +
            QStringList{"Writing at 0x00040000... (25 %)\n", y, y, QString(1808, 'y') + '\n',
                        "Writing at 0x00080000... (50 %)\n", "Done\n", no_write}));
  QCOMPARE(recorder_.entries(QLatin1String("progress ")).mid(1), (QStringList{"25", "50"}));
  QCOMPARE(echo_->text(), "Writing at 0x00040000... (25 %)\n" + long_line +
                              "\nWriting at 0x00080000... (50 %)\nDone\n");
}

void TestFlashRun::lines_go_to_the_window_a_read_at_a_time() {
  // More lines than one request to the window may carry, written at once.
  QByteArray output = "esptool.py v4.5.1\r\nConnecting....\n\n";
  for (int i = 0; i < 1200; ++i)
    output += i % 10 == 0 ? "Writing at 0x" + QByteArray::number(i * 512, 16) + "... \r"
                          : "line " + QByteArray::number(i) + "\n";
  stand_in_.play(output + "Done\nnot shown\n");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());
  QCOMPARE(recorder_.appended(),
           before_the_tool + shown_lines(output + "Done\n") + QStringList{no_write});
  QCOMPARE(recorder_.entries(QLatin1String("progress ")).mid(1), bar_values(shown_lines(output)));
  const QList<qsizetype>& batches = recorder_.batches();
  QVERIFY(batches.size() < 300); // a batch per read, not a request per line
  QVERIFY(*std::max_element(batches.begin(), batches.end()) <= 200);
}

void TestFlashRun::closed_before_the_tool_no_tool_starts() {
  // The window was closed before the run marked that its tool is about to start: the run ends
  // there, with the image downloaded and nothing written to the board.
  stand_in_.play("Done\n");
  int asked = 0;
  RunContext run = context();
  run.tool_starting = [&asked] {
    ++asked;
    return false;
  };
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), run);
  QCOMPARE(asked, 1);
  QVERIFY(QFileInfo::exists(temp_.filePath(QStringLiteral("firmware.bin"))));
  QCOMPARE(stand_in_.starts(), 0);
  QCOMPARE(standard_error_->text(), QByteArray()); // no line of how a flash ended
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
}

void TestFlashRun::no_port_stops_the_run_before_anything_is_fetched_data() {
  QTest::addColumn<QString>("port");
  QTest::newRow("empty") << QString();
  // esptool cannot open a port of white space either.
  QTest::newRow("white space alone") << QStringLiteral(" \t ");
}

void TestFlashRun::no_port_stops_the_run_before_anything_is_fetched() {
  QFETCH(QString, port);
  const ConnectionCounter counter;
  RunContext run = context();
  run.network.catalogue_url = counter.catalogue_url();
  flash_firmware(QStringLiteral("NodeMCU"), port, run);

  QCOMPARE(counter.count(), 0);
  QCOMPARE(stand_in_.starts(), 0);
  QCOMPARE(recorder_.boxes(), QStringList{"Error: No port was given for the board."});
  const QString advice =
      QStringLiteral("Pick the adapter's port from the port list, or type it, then flash again.\n");
  QCOMPARE(recorder_.appended(), (QStringList{"No port was given for the board.\n", advice}));
  QCOMPARE(standard_error_->text(), advice.toUtf8());
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
}

QTEST_GUILESS_MAIN(TestFlashRun)
#include "test_flash_run.moc"
