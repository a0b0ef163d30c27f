// Whole flash runs against the local HTTPS server and the stand-in esptool.py first on PATH,
// with the window operations recorded.
#include "fixtures.h"
#include "flash_run.h"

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
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const QStringList run_start = {"button off", "hide output", "clear output", "show bar and output",
                               "progress 0"};

// What the real tool wrote, recorded; replayed by the stand-in.
const QString recordings = QStringLiteral(TEST_SOURCE_DIR "/esptool-output");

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

// The advice below the closing line, in the program's words, for each of the four causes.
QString advice_for(const QString& cause, const QString& port, const QString& group,
                   const QStringList& ports_found) {
  if (cause == "no permission")
    return QStringLiteral("You may not read and write %1, which belongs to the group %2: join "
                          "that group with sudo usermod -aG %2 \"$USER\", then log out and in "
                          "again.")
        .arg(port, group);
  if (cause == "nothing at the port")
    return QStringLiteral("There is no device %1: check that the adapter is plugged in and pick "
                          "its port (found at start-up: %2). An adapter plugged in after the "
                          "program started is listed only after a restart, but its port can be "
                          "typed now.")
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
  void recorded_sessions_data();
  void recorded_sessions();
  void tool_under_either_name_data();
  void tool_under_either_name();
  void a_check_the_run_did_not_wait_for_is_ended();
  void port_look_data();
  void port_look();
  void done_ends_the_loop_while_the_tool_keeps_writing();
  void output_after_done_is_dropped_as_it_comes();
  void output_without_done_is_read_to_the_end();
  void closed_output_waits_for_the_tool_to_exit();
  void stop_ends_the_tool_data();
  void stop_ends_the_tool();
  void what_the_tool_leaves_running_is_ended();
  void lines_go_to_the_window_a_read_at_a_time();

private:
  RunContext context();

  HttpsServer server_;
  StandIn stand_in_;
  Recorder recorder_;
  QTemporaryDir temp_;
  QString port_file_; // a device-like file of `port_group_`
  QString port_group_;
  std::unique_ptr<CapturedStream> echo_;
  std::unique_ptr<CapturedStream> notes_;
};

RunContext TestFlashRun::context() {
  return {.window = recorder_.operations(),
          .network = server_.network(),
          .temp_dir = temp_.path(),
          .echo = echo_->echo(),
          .notes = notes_->echo()};
}

void TestFlashRun::initTestCase() {
  const QString problem = server_.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  QVERIFY(temp_.isValid());
  server_.put(QStringLiteral("/images/nodemcu.bin"), QByteArray("\xe9\x02\x02\x40image", 9));
  port_file_ = temp_.filePath(QStringLiteral("ttyUSB0"));
  port_group_ = make_port_file(port_file_);
}

void TestFlashRun::init() {
  recorder_.clear();
  reset_stand_in_environment();
  stand_in_.forget_record();
  echo_ = std::make_unique<CapturedStream>();
  notes_ = std::make_unique<CapturedStream>();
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
  notes_.reset();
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
  QCOMPARE(recorder_.appended(), lines);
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
  QCOMPARE(file.readAll(), QByteArray("\xe9\x02\x02\x40image", 9));
  QCOMPARE(echo_->text(), QByteArray("esptool.py v4.5.1\nConnecting....\n\n"
                                     "Writing at 0x00000000... (0 %)\n"
                                     "Writing at 0x00080000... (50 %)\n"
                                     "Writing at 0x00100000... (100 %)\n"
                                     "Wrote 1048576 bytes at 0x00000000\nDone\n"));
  QCOMPARE(notes_->text(), QByteArray()); // the tool succeeded: nothing of the program's own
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

  QCOMPARE(recorder_.boxes(), boxes);
  QCOMPARE(recorder_.log().mid(0, run_start.size()), run_start);
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  QCOMPARE(recorder_.log().count(QStringLiteral("reset")), 1);
  QVERIFY(stand_in_.record().isEmpty()); // the tool never ran
}

void TestFlashRun::recorded_sessions_data() {
  QTest::addColumn<QString>("session"); // the recording, without its suffix
  QTest::addColumn<int>("status");      // the tool's exit status in that session
  QTest::addColumn<QString>("port");    // the port as the session had it
  QTest::addColumn<QString>("advice");  // the program's advice after the closing line, if any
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
  };
  for (const QString& version : {QStringLiteral("esptool-3.3"), QStringLiteral("esptool-4.12"),
                                 QStringLiteral("esptool-5.3")}) {
    const QDir folder(recordings + QLatin1Char('/') + version);
    const QByteArray codes = read_file(folder.filePath(QStringLiteral("exit-codes.txt")));
    QVERIFY2(codes != "<unreadable>", qPrintable(folder.path()));
    for (const QByteArray& row : codes.trimmed().split('\n')) {
      const QList<QByteArray> words = row.simplified().split(' '); // "<case> exit <status>"
      const QString name = QString::fromLatin1(words[0]);
      const int status = words.value(2).toInt();
      const auto [cause, port] = cases.value(name, {QString(), socket});
      QTest::addRow("%s %s", qPrintable(version), words[0].constData())
          << folder.filePath(name) << status << port
          << (status == 0 ? QString() : advice_for(cause, port, port_group_, found));
    }
  }
}

void TestFlashRun::recorded_sessions() {
  // The tool writes progress on standard output and, from version 5, its errors on standard
  // error: both must be on view, in the order written, and a failure must say that it is one,
  // with advice where its cause is one that a user can mend.
  QFETCH(QString, session);
  QFETCH(int, status);
  QFETCH(QString, port);
  QFETCH(QString, advice);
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
  if (status != 0)
    own.append(QStringLiteral("esptool.py failed (exit status %1); its messages above say why.\n")
                   .arg(status));
  if (!advice.isEmpty())
    own.append(advice + '\n');
  QCOMPARE(recorder_.appended(), tool_lines + own);
  for (const QString& error : shown_lines(read_file(session + ".stderr").replace("{image}", image)))
    QVERIFY2(recorder_.appended().contains(error), qPrintable(error));
  QCOMPARE(recorder_.entries(QLatin1String("progress ")).mid(1), bar_values(tool_lines));
  QByteArray echo;
  for (const QString& line : tool_lines)
    echo += line.trimmed().toUtf8() + '\n';
  QCOMPARE(echo_->text(), echo); // the program's own lines are not echoed as the tool's
  QCOMPARE(notes_->text(), own.join(QString()).toUtf8());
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
  // only by an empty entry. {dir} is the folder on the search path.
  QTest::addColumn<QStringList>("files");
  QTest::addColumn<QString>("broken"); // how every stand-in fails (STANDIN_BROKEN); empty: never
  QTest::addColumn<QString>("taken");  // the name the tool is started by; empty: not started
  QTest::addColumn<QString>("box");    // the message box, * and + standing for Qt's words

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
  // Its check is given half a second here; the wrapper and what it started go together.
  QTest::newRow("only an esptool.py that never answers, behind a wrapper")
      << QStringList{"esptool.py=wrapper"} << "hang" << QString()
      << cannot +
             "{dir}/esptool.py cannot run: \"esptool.py version\" did not end within 0.5 "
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
  const QString work = dir.filePath(QStringLiteral("work"));
  QVERIFY(QDir().mkpath(bin));
  QVERIFY(QDir().mkpath(work));
  const QString stand_in = QStringLiteral(TEST_SOURCE_DIR "/standin/esptool.py");
  bool empty_entry = false;
  for (const QString& file : files) {
    const QString name = file.section('=', 0, 0);
    const QString kind = file.section('=', 1);
    empty_entry = empty_entry || name.startsWith("./");
    const QString path =
        name.startsWith("./") ? QDir(work).filePath(name.mid(2)) : QDir(bin).filePath(name);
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
      QVERIFY(QFile::link(bin + "/python3.11", interpreter));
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
    run.tool_check_limit = std::chrono::milliseconds(500);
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
  qputenv("PATH", QFile::encodeName(empty_entry ? bin + "::" + bin : bin));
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
    QVERIFY2(matches(boxes[0], QString(box).replace("{dir}", bin)), qPrintable(boxes[0]));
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
  QCOMPARE(stand_in_.record().value("program").toString(), taken);
  QCOMPARE(stand_in_.record().value("argv").toArray().size(), 15); // the other fifteen
  // The closing line names the tool as it was found.
  QCOMPARE(recorder_.appended().last(),
           taken + " failed (exit status 2); its messages above say why.\n");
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
  QTest::addColumn<bool>("exists");
  QTest::addColumn<bool>("may_use");
  QTest::addColumn<bool>("group_named");
  QTest::addColumn<bool>("group_may_use");

  QTest::newRow("a device of a group that may use it, the user may not")
      << "{dir}/ttyUSB0" << false << true << true << false << true << true;
  QTest::newRow("the same, the user may")
      << "{dir}/ttyUSB0" << true << true << true << true << true << true;
  QTest::newRow("a device its group may not use")
      << "{dir}/ttyS0" << false << true << true << false << true << false;
  QTest::newRow("a path where nothing is")
      << "{dir}/ttyUSB9" << false << true << false << false << false << false;
  QTest::newRow("in a folder that is not there")
      << "{dir}/usb/ttyUSB0" << false << true << false << false << false << false;
  QTest::newRow("below a file") << "{dir}/ttyUSB0/0" << false << true << false << false << false
                                << false;
  QTest::newRow("an address is no path")
      << "socket://127.0.0.1:4000" << false << false << false << false << false << false;
  QTest::newRow("no port given") << "" << false << false << false << false << false << false;
}

void TestFlashRun::port_look() {
  QFETCH(QString, port);
  QFETCH(bool, allowed);
  QFETCH(bool, is_path);
  QFETCH(bool, exists);
  QFETCH(bool, may_use);
  QFETCH(bool, group_named);
  QFETCH(bool, group_may_use);
  const QString no_group_leave = temp_.filePath(QStringLiteral("ttyS0"));
  make_port_file(no_group_leave);
  QVERIFY(QFile::setPermissions(no_group_leave, QFile::ReadOwner | QFile::WriteOwner));
  port.replace("{dir}", temp_.path());
  const PortLook look = look_at_port(
      port,
      allowed ? +[](const QByteArray&) { return true; } : +[](const QByteArray&) { return false; });
  QCOMPARE(look.is_path, is_path);
  QCOMPARE(look.exists, exists);
  QCOMPARE(look.may_read_and_write, may_use);
  QCOMPARE(look.group, group_named ? port_group_ : QString());
  QCOMPARE(look.group_may_read_and_write, group_may_use);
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
  flash_firmware(QStringLiteral("NodeMCU"), QString(), context());
  const qint64 growth_mib = (process_status("VmHWM") - resident_before) / 1024;
  qInfo("peak resident memory %lld MiB above the start, for a %lld MiB tail", growth_mib, tail_mib);

  QCOMPARE(recorder_.appended(), (QStringList{"Writing at 0x00040000... (25 %)\n", "Done\n"}));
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
      QStringLiteral("esptool.py failed (exit status 2); its messages above say why.\n");
  const QString advice = advice_for("board silent", "/dev/ttyUSB9", {}, {}) + '\n';
  // The tool's last line had no end; the program's own line starts on a line of its own.
  QCOMPARE(recorder_.appended(),
           (QStringList{"A fatal error occurred: Failed to connect to ESP8266\n", "\n",
                        "last words", "\n" + closing, advice}));
  QCOMPARE(notes_->text(), (closing + advice).toUtf8());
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

void TestFlashRun::stop_ends_the_tool_data() {
  QTest::addColumn<bool>("ignores_sigterm");
  QTest::addColumn<bool>("wrapped"); // behind a wrapper script that does not exec
  QTest::newRow("tool ends when asked") << false << false;
  QTest::newRow("tool ignores SIGTERM, so it is killed after the grace period") << true << false;
  QTest::newRow("wrapper and tool end when asked") << false << true;
  QTest::newRow("wrapper ends, the tool ignores SIGTERM and is killed") << true << true;
}

void TestFlashRun::stop_ends_the_tool() {
  // The user quits as soon as the tool has said something; the tool would otherwise run on.
  // What it said is a failure that has advice, which a stopped run never gives.
  QFETCH(bool, ignores_sigterm);
  QFETCH(bool, wrapped);
  stand_in_.play(
      "Connecting....\n"
      "A fatal error occurred: Failed to connect to ESP8266: No serial data received.\n");
  StandIn::set("STANDIN_HOLD", "50");
  if (ignores_sigterm)
    StandIn::set("STANDIN_IGNORE_TERM", "1");
  QTemporaryDir bin;
  const QByteArray path = qgetenv("PATH");
  const auto restore = qScopeGuard([&path] { qputenv("PATH", path); });
  if (wrapped) {
    write_wrapper(bin.path());
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
  }
  std::atomic<bool> stop{false};
  RunContext run = context();
  run.stop = &stop;
  constexpr std::chrono::milliseconds grace(300);
  run.stop_grace = grace;
  QElapsedTimer since_stop;
  const auto append = run.window.append_lines;
  run.window.append_lines = [&](const QList<OutputLine>& lines) {
    append(lines);
    stop = true;
    since_stop.start();
  };
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), run);
  const qint64 elapsed_ms = since_stop.elapsed();
  qInfo("the run ended %lld ms after the stop", static_cast<long long>(elapsed_ms));
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  const QJsonObject record = stand_in_.record();
  QVERIFY(!record.isEmpty());
  QVERIFY(!record.value("completed").toBool());
  // The stand-in is the wrapper's child, not the group's first process, when wrapped.
  QCOMPARE(record.value("pid").toInt() != record.value("pgid").toInt(), wrapped);
  // Nothing of the tool's group is left once the run has ended, the wrapper's child included.
  QVERIFY(group_is_gone(record.value("pgid").toInt()));
  if (!wrapped)
    QVERIFY(stand_in_.has_exited()); // and it was waited for
  // The stand-in ends itself after a minute: a run that only waited would take that long. One
  // that ignores SIGTERM has the grace period to end before it is killed.
  QVERIFY2(elapsed_ms < 30000, qPrintable(QString::number(elapsed_ms)));
  if (ignores_sigterm)
    QVERIFY2(elapsed_ms >= grace.count(), qPrintable(QString::number(elapsed_ms)));
  QCOMPARE(notes_->text(), QByteArray()); // stopped by the run: not the tool's failure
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
  QCOMPARE(recorder_.appended(), QStringList{"Hard resetting via RTS pin...\n"});
  QVERIFY(recorder_.boxes().isEmpty());
  QCOMPARE(recorder_.log().last(), QStringLiteral("reset"));
  const QJsonObject record = stand_in_.record();
  QVERIFY(!record.value("completed").toBool());
  QVERIFY(group_is_gone(record.value("pgid").toInt()));
}

void TestFlashRun::lines_go_to_the_window_a_read_at_a_time() {
  // More lines than one request to the window may carry, written at once.
  QByteArray output = "esptool.py v4.5.1\r\nConnecting....\n\n";
  for (int i = 0; i < 1200; ++i)
    output += i % 10 == 0 ? "Writing at 0x" + QByteArray::number(i * 512, 16) + "... \r"
                          : "line " + QByteArray::number(i) + "\n";
  stand_in_.play(output + "Done\nnot shown\n");
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"), context());
  QCOMPARE(recorder_.appended(), shown_lines(output + "Done\n"));
  QCOMPARE(recorder_.entries(QLatin1String("progress ")).mid(1), bar_values(shown_lines(output)));
  const QList<qsizetype>& batches = recorder_.batches();
  QVERIFY(batches.size() < 300); // a batch per read, not a request per line
  QVERIFY(*std::max_element(batches.begin(), batches.end()) <= 200);
}

QTEST_GUILESS_MAIN(TestFlashRun)
#include "test_flash_run.moc"
