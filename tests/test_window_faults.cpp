// The window against what a user, the session or the terminal can do to it mid-run: quitting at
// each stage, a termination signal, clicks in quick succession, output that would choke the
// output area, and the program's own standard streams closed, gone, never read, or another
// user's.
#include "advice.h"
#include "output_area.h"
#include "tool_output.h"
#include "window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <stop_token>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// A run against the local server ends in well under a second; this is only the ceiling. Quitting
// must not wait for the built-in network limits (30 s and 60 s) either.
constexpr int limit_ms = 20000;

// The program's own line after a run that succeeds, for the image the tests serve.
const QByteArray good_image = firmware_image(4096);
// After a tool that ended with status 0 but showed no write.
const QString no_write = no_write_line(QStringLiteral("esptool.py"));
// And its own lines before the tool's.
const QString before_the_tool = lines_before_the_tool(good_image.size()).join(QString());

// Whether /proc says that `pid` catches `caught` and ignores `ignored`.
bool signals_set_up(qint64 pid, int caught, int ignored) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly))
    return false;
  quint64 caught_mask = 0, ignored_mask = 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("SigCgt:"))
      caught_mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
    else if (line.startsWith("SigIgn:"))
      ignored_mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
  }
  return (caught_mask >> (caught - 1) & 1) && (ignored_mask >> (ignored - 1) & 1);
}

// Another user than the one the tests run as, whom a test runs the program as: nobody, when the
// tests run as root, who alone may take another user's identity.
struct OtherUser {
  uid_t uid;
  gid_t gid;
};

std::optional<OtherUser> other_user() {
  if (::geteuid() != 0)
    return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0)
    return std::nullopt;
  return OtherUser{nobody->pw_uid, nobody->pw_gid};
}

// The echo a program run as another user makes for `fd`, a stream of this process's user: while
// it is made, this thread opens files as that user (the file-system identity is the thread's
// own), so that opening the stream again through /proc is refused as it is under `sudo -u` or
// `runuser`. Empty when no other user is to be had.
std::unique_ptr<Echo> echo_of_other_user(int fd) {
  const std::optional<OtherUser> user = other_user();
  if (!user)
    return nullptr;
  ::setfsuid(user->uid);
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != user->uid)
    return nullptr;
  auto echo = std::make_unique<Echo>(fd);
  ::setfsuid(0);
  return echo;
}

// A standard output that nobody reads, of a kind that a user meets: the end the program writes
// to, and the far end, which the test reads or closes. "pipe of another user" is a pipe that the
// program, run as another user, did not make (see make_echo()).
class UnreadOutput {
public:
  explicit UnreadOutput(const QString& kind) {
    int ends[2] = {-1, -1};
    if (kind.startsWith(QLatin1String("pipe")) && ::pipe2(ends, O_CLOEXEC) == 0) {
      far_end_ = ends[0];
      program_end_ = ends[1];
    } else if (kind == QLatin1String("socket") &&
               ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      program_end_ = ends[0];
      far_end_ = ends[1];
    } else if (kind == QLatin1String("pseudo-terminal")) {
      far_end_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[128];
      if (far_end_ >= 0 && ::grantpt(far_end_) == 0 && ::unlockpt(far_end_) == 0 &&
          ::ptsname_r(far_end_, name, sizeof name) == 0)
        program_end_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  ~UnreadOutput() {
    close_far_end();
    if (program_end_ >= 0)
      ::close(program_end_);
  }
  UnreadOutput(const UnreadOutput&) = delete;
  UnreadOutput& operator=(const UnreadOutput&) = delete;

  bool is_open() const { return program_end_ >= 0 && far_end_ >= 0; }
  int program_end() const { return program_end_; }
  // Fills the program's end as a reader that stopped reading long ago leaves it, so that the
  // next write there would wait; through a descriptor of the test's own, as the program's end
  // keeps its flags. False if it could not be filled.
  bool fill() const {
    struct stat info {};
    if (::fstat(program_end_, &info) != 0)
      return false;
    const bool socket = S_ISSOCK(info.st_mode);
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(program_end_);
    const int fd = socket ? program_end_
                          : ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
      return false;
    const QByteArray lines = QByteArray("output of an earlier run\n").repeated(1000);
    bool full = false;
    for (int i = 0; i < 4000 && !full; ++i) { // 100 MB at most
      const ssize_t n = socket ? ::send(fd, lines.constData(), lines.size(), MSG_DONTWAIT)
                               : ::write(fd, lines.constData(), lines.size());
      if (n >= 0)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        break;
      // A terminal hands what it holds on to its far end a moment later, which makes room
      // again: full is when no room comes.
      pollfd room{fd, POLLOUT, 0};
      full = ::poll(&room, 1, 100) == 0;
    }
    if (!socket)
      ::close(fd);
    return full;
  }
  // A write blocked on the program's end returns then: a broken pipe, a hung-up terminal.
  void close_far_end() {
    if (far_end_ >= 0)
      ::close(std::exchange(far_end_, -1));
  }
  // The echo that the program, run as a user meets it for `kind`, makes for the program's end;
  // empty when that cannot be had here.
  std::unique_ptr<Echo> make_echo(const QString& kind) const {
    if (kind.endsWith(QLatin1String("of another user")))
      return echo_of_other_user(program_end_);
    return std::make_unique<Echo>(program_end_);
  }
  // Everything the far end holds now, after waiting up to `wait_ms` for the first byte.
  QByteArray read_available(int wait_ms) const {
    QByteArray bytes;
    char buffer[65536];
    pollfd ready{far_end_, POLLIN, 0};
    for (int wait = wait_ms; ::poll(&ready, 1, wait) > 0 && (ready.revents & POLLIN); wait = 0) {
      const ssize_t n = ::read(far_end_, buffer, sizeof buffer);
      if (n <= 0)
        break;
      bytes.append(buffer, n);
    }
    return bytes;
  }

private:
  int program_end_ = -1;
  int far_end_ = -1;
};

// The descriptor flags that matter to whoever else holds the same open file.
int open_file_flags(int fd) {
  return ::fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND);
}

// The lines that the echo tests write, each with its number; the first is longer than a pipe
// takes in one write. They are long, as what the output area costs goes by the line, and of an
// odd length, so that a write cut short after a number of pages seldom ends at a line end.
QByteArray numbered_line(qint64 number) {
  const QByteArray rest =
      number == 0 ? QByteArray(3 * PIPE_BUF, 'x') : "of the tool's output " + QByteArray(199, '.');
  return "line " + QByteArray::number(number).rightJustified(8, '0') + ' ' + rest + '\n';
}

// What is wrong with `seen` as numbered lines, each whole, at most once and in order; empty if
// nothing is.
QString numbered_lines_problem(const QByteArray& seen) {
  if (!seen.isEmpty() && !seen.endsWith('\n'))
    return QStringLiteral("the last line is cut short: ") + QString::fromLatin1(seen.right(40));
  qint64 previous = -1;
  for (const QByteArray& line : seen.split('\n')) {
    if (line.isEmpty())
      continue;
    const qint64 number = line.mid(5, 8).toLongLong();
    if (number <= previous || line + '\n' != numbered_line(number))
      return QStringLiteral("after line %1: %2")
          .arg(previous)
          .arg(QString::fromLatin1(line.left(60)));
    previous = number;
  }
  return {};
}

// The counts of the notes on standard error of lines not echoed, in order.
QList<qint64> counts_not_echoed(const QByteArray& notes) {
  static const QRegularExpression note(
      QStringLiteral("^velkor-flasher: (\\d+) lines? of the flashing tool's output not echoed: "
                     "standard output was not being read\\.$"),
      QRegularExpression::MultilineOption);
  QList<qint64> counts;
  for (auto match = note.globalMatch(QString::fromLocal8Bit(notes)); match.hasNext();)
    counts.append(match.next().captured(1).toLongLong());
  return counts;
}

// A folder of root's that another user may read, with copies of what a program run as that user
// needs from the build and the source tree, which may lie where that user cannot go (in root's
// home, say), and a home folder of that user's own.
class FolderForOtherUser {
public:
  explicit FolderForOtherUser(const OtherUser& user) {
    const QByteArray path = QFile::encodeName(dir_.path());
    const QByteArray home = QFile::encodeName(this->home());
    ready_ = dir_.isValid() && ::chmod(path.constData(), 0755) == 0 &&
             ::mkdir(home.constData(), 0700) == 0 &&
             ::chown(home.constData(), user.uid, user.gid) == 0;
  }
  bool is_ready() const { return ready_; }
  QString path(const QString& name) const { return dir_.filePath(name); }
  QString home() const { return dir_.filePath(QStringLiteral("home")); }
  // Copies `file` here as `name`, which may lie in a folder of its own; readable by all, and
  // executable where `executable`.
  bool copy(const QString& file, const QString& name, bool executable = false) const {
    const QString to = path(name);
    QDir().mkpath(QFileInfo(to).path());
    const QFile::Permissions read =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const QFile::Permissions run = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    return QFile::copy(file, to) && QFile::setPermissions(to, executable ? read | run : read) &&
           QFile::setPermissions(QFileInfo(to).path(), read | run);
  }

private:
  QTemporaryDir dir_;
  bool ready_ = false;
};

// Has `process` start its program as `user`, with no supplementary groups, and with `output` as
// its standard output where one is given.
void start_as(QProcess& process, const OtherUser& user, int output = -1) {
  // In the child, between fork and exec: system calls alone.
  process.setChildProcessModifier([user, output] {
    if ((output >= 0 && ::dup2(output, STDOUT_FILENO) < 0) || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
      ::_exit(126);
  });
}

// The environment of a program run as another user: its own home, and none of this user's
// runtime folder.
QProcessEnvironment environment_of_other_user(const FolderForOtherUser& folder) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("HOME"), folder.home());
  environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  return environment;
}

// A private X server (Xvfb) on a display that it chooses itself, for the program started as a
// user starts it. Ended by its own process, with a bounded wait.
class XServer {
public:
  ~XServer() { stop(); }

  // Empty on success. A display can look free and still be taken where the file system shows
  // nothing (the abstract socket namespace), so each server is tried with a client of our own
  // and, if need be, replaced, a bounded number of times.
  QString start() {
    // ./setup.sh installs both; without one, the server would be said to be of no use.
    QStringList missing;
    for (const auto& [program, package] : {std::pair{"Xvfb", "xvfb"}, std::pair{"xwd", "x11-apps"}})
      if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
        missing += QStringLiteral("%1 (Debian package %2)").arg(program, package);
    if (!missing.isEmpty())
      return QStringLiteral("not installed: ") + missing.join(QStringLiteral(", ")) +
             QStringLiteral("; ./setup.sh installs them");
    QString problems;
    for (int attempt = 0; attempt < 3; ++attempt) {
      server_.setProgram(QStringLiteral("Xvfb"));
      server_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                            QStringLiteral("-screen"), QStringLiteral("0"),
                            QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp"), QStringLiteral("-noreset")});
      server_.start();
      // The number comes once the server accepts clients.
      QDeadlineTimer deadline(limit_ms);
      while (!server_.canReadLine() && !deadline.hasExpired() &&
             server_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      }
      bool is_number = false;
      const int number = server_.readLine().trimmed().toInt(&is_number);
      if (is_number) {
        display_ = QStringLiteral(":%1").arg(number);
        if (xwd({QStringLiteral("-root")}))
          return {};
      }
      problems +=
          QStringLiteral("[%1] ").arg(QString::fromLocal8Bit(server_.readAllStandardError()));
      stop();
    }
    return QStringLiteral("no usable Xvfb: ") + problems;
  }
  QString display() const { return display_; }
  // Whether a window of that title is on view.
  bool has_window(const QString& title) const { return xwd({QStringLiteral("-name"), title}); }

private:
  // Whether a picture of what `arguments` name can be taken, which needs a working server.
  bool xwd(const QStringList& arguments) const {
    QProcess look;
    look.setStandardOutputFile(QProcess::nullDevice());
    look.setStandardErrorFile(QProcess::nullDevice());
    look.start(QStringLiteral("xwd"),
               QStringList{QStringLiteral("-silent"), QStringLiteral("-display"), display_} +
                   arguments);
    if (!look.waitForFinished(limit_ms)) {
      look.kill();
      look.waitForFinished(limit_ms);
      return false;
    }
    return look.exitStatus() == QProcess::NormalExit && look.exitCode() == 0;
  }

  void stop() {
    if (server_.state() == QProcess::NotRunning)
      return;
    server_.terminate();
    if (!server_.waitForFinished(5000)) {
      server_.kill();
      server_.waitForFinished(5000);
    }
  }

  QProcess server_;
  QString display_;
};

} // namespace

class TestWindowFaults : public QObject, protected WindowFixture {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void quitting_at_each_stage_data();
  void quitting_at_each_stage();
  void what_is_no_image_never_reaches_the_tool_data();
  void what_is_no_image_never_reaches_the_tool();
  void image_unlike_the_catalogues_sum_never_reaches_the_tool();
  void what_a_server_sends_is_shown_as_plain_text_data();
  void what_a_server_sends_is_shown_as_plain_text();
  void two_windows_flash_two_boards_each_its_own_image();
  void quick_clicks_start_one_run();
  void huge_write_address_shows_a_full_bar();
  void write_address_split_by_the_cut_moves_the_bar();
  void usage_text_and_status_0_is_no_write();
  void long_line_reaches_the_output_area();
  void echo_into_a_pipe_whose_reader_has_gone();
  void program_started_with_standard_streams_closed_data();
  void program_started_with_standard_streams_closed();
  void program_survives_a_broken_standard_output();
  void failed_flash_says_so_in_the_window();
  void an_esp32_on_the_port_is_named_data();
  void an_esp32_on_the_port_is_named();
  void no_port_is_told_in_a_box_and_the_area();
  void unread_standard_output_holds_nothing_up_data();
  void unread_standard_output_holds_nothing_up();
  void echo_goes_on_where_a_paused_reader_left_off_data();
  void echo_goes_on_where_a_paused_reader_left_off();
  void lines_waiting_when_the_window_closes_are_counted_data();
  void lines_waiting_when_the_window_closes_are_counted();
  void program_of_another_user_echoes_into_the_callers_pipe();
  void program_says_once_that_it_cannot_echo();
  void failure_before_the_tool_ends_with_what_to_do_data();
  void failure_before_the_tool_ends_with_what_to_do();

private:
  void start_run(const QString& board);
  static void start_run_in(MainWindow& window, const QString& board, const QString& port);
};

void TestWindowFaults::initTestCase() {
  ignore_broken_pipe_signal();
  const QString problem = start_fixture();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  server_.put(QStringLiteral("/good.bin"), good_image);
  server_.put_catalogue("{\"NodeMCU\": {\"url\": \"" + server_.url("/good.bin").toUtf8() +
                        "\"}, \"Stalling\": {\"url\": \"" + server_.url("/stall").toUtf8() +
                        "\"}, \"Missing\": {\"url\": \"" + server_.url("/status/404").toUtf8() +
                        "\"}}");
}

void TestWindowFaults::init() {
  QFile::remove(temp_.filePath(QStringLiteral("firmware.bin")));
  QVERIFY(open_test_window());
  window_->session.quit_on_termination_signals();
}

void TestWindowFaults::cleanup() {
  close_test_window();
}

void TestWindowFaults::start_run(const QString& board) {
  start_run_in(*window_, board, QStringLiteral("/dev/ttyUSB0"));
}

void TestWindowFaults::start_run_in(MainWindow& window, const QString& board, const QString& port) {
  window.board_dropdown->setEditText(board);
  window.port_dropdown->setEditText(port);
  QTest::mouseClick(window.flash_button, Qt::LeftButton);
}

void TestWindowFaults::quitting_at_each_stage_data() {
  QTest::addColumn<QString>("stage");
  QTest::addColumn<bool>("by_signal"); // SIGTERM, as when the session ends; else the close button
  for (const char* stage : {"catalogue fetch", "stalled download", "tool running",
                            "wrapped tool running", "error box"}) {
    QTest::addRow("closed during the %s", stage) << stage << false;
    QTest::addRow("SIGTERM during the %s", stage) << stage << true;
  }
}

void TestWindowFaults::quitting_at_each_stage() {
  QFETCH(QString, stage);
  QFETCH(bool, by_signal);
  MainWindow& w = *window_;
  const auto quit = [&w, by_signal] {
    if (by_signal)
      std::raise(SIGTERM);
    else
      w.root.close();
  };
  boxes_->question_answer = QMessageBox::Yes;
  QString board = QStringLiteral("NodeMCU");
  std::function<bool()> reached;
  QTemporaryDir wrapper;
  const QByteArray path = qgetenv("PATH");
  const auto restore = qScopeGuard([&path] { qputenv("PATH", path); });
  if (stage == "catalogue fetch") {
    // A catalogue server that takes the request and never answers.
    w.session.network.catalogue_url = server_.url(QStringLiteral("/silent"));
    reached = [&w] { return w.progress->isVisible(); };
  } else if (stage == "stalled download") {
    board = QStringLiteral("Stalling");
    const QString image = temp_.filePath(QStringLiteral("firmware.bin"));
    // The file is opened when the first byte arrives; /stall sends one and then nothing.
    reached = [image] { return QFileInfo::exists(image); };
  } else if (stage.endsWith("tool running")) {
    // A wrapper script that does not exec: the tool is its child, in the group it leads.
    if (stage.startsWith("wrapped")) {
      write_wrapper(wrapper.path());
      qputenv("PATH", QFile::encodeName(wrapper.path()) + ':' + path);
    }
    stand_in_.play("Connecting....\n");
    StandIn::set("STANDIN_HOLD", "50");
    reached = [&w] { return w.output_text->toPlainText().contains(QLatin1String("Connecting")); };
  } else {
    board = QStringLiteral("Missing");
    // The user quits while the download's error box waits to be dismissed.
    boxes_->on_box = [&quit](QMessageBox* box) {
      if (box->windowTitle() != QLatin1String("Download Error"))
        return true;
      QTimer::singleShot(0, quit);
      return false;
    };
    reached = [] { return true; };
  }
  start_run(board);
  QVERIFY(wait_in_event_loop(reached, limit_ms));
  QElapsedTimer clock;
  clock.start();
  if (stage != "error box")
    quit();
  QVERIFY(wait_in_event_loop([&] { return !w.root.isVisible(); }, limit_ms));
  qInfo("window gone %lld ms after quitting", static_cast<long long>(clock.elapsed()));
  QVERIFY(w.session.worker() == nullptr);

  QStringList expected_boxes;
  // The reason is libcurl's, whose words change between releases.
  if (stage == "error box")
    expected_boxes.append(QStringLiteral("Download Error: Failed to download firmware: *"));
  // Only once the tool has started can quitting leave the board without firmware: before, the
  // window quits without asking.
  if (!by_signal && stage.endsWith("tool running"))
    expected_boxes.append(QStringLiteral("Flash in progress: A flash is in progress.*"));
  QCOMPARE(boxes_->seen.size(), expected_boxes.size());
  for (qsizetype i = 0; i < expected_boxes.size(); ++i)
    QVERIFY2(boxes_->seen[i].startsWith(expected_boxes[i].chopped(expected_boxes[i].endsWith('*'))),
             qPrintable(boxes_->seen[i]));
  if (stage.endsWith("tool running")) {
    const QJsonObject record = stand_in_.record();
    QVERIFY(!record.value("completed").toBool());
    // Nothing of the tool's process group is left, the wrapper's child included.
    QVERIFY(group_is_gone(record.value("pgid").toInt()));
    QCOMPARE(record.value("pid") != record.value("pgid"), stage.startsWith("wrapped"));
  } else {
    // Nothing half downloaded or never downloaded went to the tool.
    QCOMPARE(stand_in_.starts(), 0);
  }
}

void TestWindowFaults::what_is_no_image_never_reaches_the_tool_data() {
  // What a catalogue's image address can answer with 200 instead of firmware: a download page or
  // a sign-in portal, a file cut short on the maker's side, one for a larger board, nothing.
  QTest::addColumn<QString>("path");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("flash_size"); // the entry's; empty: it gives none
  QTest::addColumn<QString>("reason");     // after "the file at <its address>"; empty: flashed
  QTest::addColumn<QString>("chip");       // the entry's; empty: it gives none

  const QByteArray too_big = firmware_image(2 * 1048576);
  const QByteArray page = "<!DOCTYPE html>\n<html><body>Sign in to go on</body></html>\n";
  QTest::newRow("a web page, with status 200")
      << "/portal.html" << page << QString()
      << " is not ESP8266 firmware: it is a web page (text/html)" << QString();
  QTest::newRow("an image cut short, complete by its Content-Length")
      << "/short.bin" << firmware_image(65536).left(39321) << QString()
      << " is cut short: its segments need 65,536 bytes, the file has 39,321" << QString();
  QTest::newRow("an image too big for the board's flash")
      << "/big.bin" << too_big << "1MB"
      << " is 2,097,152 bytes, larger than the 1MB flash that the catalogue gives for NodeMCU"
      << QString();
  QTest::newRow("an image too big for the flash taken when the catalogue gives none")
      << "/big.bin" << too_big << QString()
      << " is 2,097,152 bytes, larger than the 1MB flash that NodeMCU is taken to have, as the "
         "catalogue gives no flash_size for it"
      << QString();
  QTest::newRow("a zero-byte image")
      << "/empty.bin" << QByteArray() << QString() << " is empty" << QString();
  QTest::newRow("a well-formed image")
      << "/sound.bin" << firmware_image(65536) << "1MB" << QString() << QString();
  // The flashing tool reads the chip in any case, without "-", "(" and ")", and "auto" has it
  // ask the board: each is an ESP8266, whose image is checked.
  const QByteArray json = R"({"error": "no such board", "code": 404, "x": 1})";
  for (const char* chip : {"ESP8266", "ESP-8266", "Esp8266", "esp(8266)", "auto"})
    QTest::addRow("a JSON document for an entry whose chip is \"%s\"", chip)
        << "/error.json" << json << QString()
        << " is not ESP8266 firmware: it begins with the byte 0x7B, where an ESP8266 image begins "
           "with 0xE9"
        << chip;
  QTest::newRow("a well-formed image for an entry whose chip is \"ESP-8266\"")
      << "/sound.bin" << firmware_image(65536) << "1MB" << QString() << "ESP-8266";
  QTest::newRow("a web page for an ESP32 entry") << "/portal.html" << page << "4MB"
                                                 << " is not firmware: it is a web page (text/html)"
                                                 << "ESP32";
  // The files that esptool makes of real programs.
  QTest::newRow("an ESP32-S2 application")
      << "/esp32s2.bin" << esptool_layout("esp32s2_application.bin") << "4MB"
      << " is firmware for an ESP32-S2, not an ESP8266" << QString();
  QTest::newRow("an image of esptool's second ESP8266 format, for a boot loader")
      << "/v2.bin" << esptool_layout("esp8266_v2.bin") << "1MB"
      << " is ESP8266 firmware of the format that needs a boot loader (it begins with the byte "
         "0xEA): it does not start from address 0, where it would be written"
      << QString();
  for (const char* name : {"esp8266_deepsleep.bin", "esp8266_merged_v1.bin"})
    QTest::addRow("esptool's %s", name)
        << "/sdk.bin" << esptool_layout(QLatin1String(name)) << "1MB" << QString() << QString();
}

void TestWindowFaults::what_is_no_image_never_reaches_the_tool() {
  QFETCH(QString, path);
  QFETCH(QByteArray, body);
  QFETCH(QString, flash_size);
  QFETCH(QString, reason);
  QFETCH(QString, chip);
  const QString url = server_.url(QStringLiteral("/served") + path);
  server_.put(QStringLiteral("/served") + path, body);
  QJsonObject entry{{"url", url}};
  if (!flash_size.isEmpty())
    entry.insert(QStringLiteral("flash_size"), flash_size);
  if (!chip.isEmpty())
    entry.insert(QStringLiteral("chip"), chip);
  server_.put(QStringLiteral("/served/catalogue.json"), catalogue_json("NodeMCU", entry));
  window_->session.network.catalogue_url = server_.url(QStringLiteral("/served/catalogue.json"));
  const QByteArray output =
      "Writing at 0x00000000... (0 %)\nWrote 65536 bytes at 0x00000000\nDone\n";
  stand_in_.play(output);

  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop([this] { return window_->flash_button->isEnabled(); }, limit_ms));

  if (reason.isEmpty()) {
    QCOMPARE(boxes_->seen, QStringList());
    QCOMPARE(stand_in_.starts(), 1);
    QCOMPARE(window_->output_text->toPlainText(),
             lines_before_the_tool(body.size()).join(QString()) + QString::fromLatin1(output) +
                 success_line(QStringLiteral("NodeMCU"), body.size(), false) + '\n');
    return;
  }
  const QString refusal = "Failed to download firmware: the file at " + url + reason;
  QCOMPARE(boxes_->seen,
           (QStringList{"Download Error: " + refusal, "Error: Firmware path not found"}));
  QCOMPARE(stand_in_.starts(), 0); // the board keeps its firmware
  // Once the boxes are gone, the window still says why.
  QVERIFY2(window_->output_text->toPlainText().contains(refusal),
           qPrintable(window_->output_text->toPlainText()));
}

void TestWindowFaults::image_unlike_the_catalogues_sum_never_reaches_the_tool() {
  // A well-formed image, but not the one whose SHA-256 the catalogue gives (in upper case).
  const QByteArray sum = QCryptographicHash::hash(good_image, QCryptographicHash::Sha256).toHex();
  const QByteArray named =
      QCryptographicHash::hash(firmware_image(good_image.size(), 1), QCryptographicHash::Sha256)
          .toHex();
  const QString url = server_.url(QStringLiteral("/good.bin"));
  server_.put(
      QStringLiteral("/served/catalogue.json"),
      catalogue_json("NodeMCU",
                     QJsonObject{{"url", url}, {"sha256", QString::fromLatin1(named.toUpper())}}));
  window_->session.network.catalogue_url = server_.url(QStringLiteral("/served/catalogue.json"));

  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop([this] { return window_->flash_button->isEnabled(); }, limit_ms));

  const QString refusal = "Failed to download firmware: the file at " + url +
                          " is not the one that the catalogue names: its SHA-256 is " + sum +
                          ", but the catalogue gives " + named;
  QCOMPARE(boxes_->seen,
           (QStringList{"Download Error: " + refusal, "Error: Firmware path not found"}));
  QCOMPARE(stand_in_.starts(), 0);
  const QString shown = window_->output_text->toPlainText();
  QVERIFY2(shown.contains(refusal) && shown.contains(QLatin1String("tell the maker")),
           qPrintable(shown));
}

void TestWindowFaults::what_a_server_sends_is_shown_as_plain_text_data() {
  // What an image's server and its address put into the refusal: markup in the Content-Type,
  // which a box in Qt's automatic format would draw with working links, and a password.
  QTest::addColumn<QString>("path");       // on the test server
  QTest::addColumn<bool>("with_password"); // the catalogue's address carries user:hunter2@
  QTest::addColumn<QString>("sent_as");    // how the refusal ends

  const QByteArray markup = "<b>BOLD</b> <font color=red size=6>Your board is locked. Visit</font> "
                            "<a href='https://127.0.0.1:1/fix'>the fix page</a>";
  QTest::newRow("a Content-Type of markup")
      << "/typed?type=" + QString::fromLatin1(QUrl::toPercentEncoding(markup)) << false
      << " (the server sent it with a Content-Type that names no type)";
  QTest::newRow("a media type whose parameters hold markup")
      << "/typed?type=" +
             QString::fromLatin1(QUrl::toPercentEncoding("Application/ZIP; name=\"<b>x</b>\""))
      << false << " (the server sent it as application/zip)";
  QTest::newRow("an address with a user and password")
      << "/typed?type=application%2Fzip" << true << " (the server sent it as application/zip)";
}

void TestWindowFaults::what_a_server_sends_is_shown_as_plain_text() {
  QFETCH(QString, path);
  QFETCH(bool, with_password);
  QFETCH(QString, sent_as);
  const QString shown_url = server_.url(path);
  QString url = shown_url;
  if (with_password)
    url.replace(QStringLiteral("https://"), QStringLiteral("https://user:hunter2@"));
  server_.put(QStringLiteral("/served/catalogue.json"),
              catalogue_json("NodeMCU", QJsonObject{{"url", url}}));
  MainWindow& w = *window_;
  w.session.network.catalogue_url = server_.url(QStringLiteral("/served/catalogue.json"));
  QTemporaryFile notes;
  QVERIFY(notes.open());
  w.session.standard_error = std::make_unique<Echo>(notes.handle());
  QList<Qt::TextFormat> formats;
  boxes_->on_box = [&formats](QMessageBox* box) {
    formats.append(box->textFormat());
    return true;
  };

  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));

  // An address as long as the first two is cut short in the box, and only the last one's is
  // compared whole.
  const QString refusal = "Failed to download firmware: the file at " +
                          (with_password ? shown_url : QStringLiteral("+")) +
                          " is not ESP8266 firmware: it begins with the byte 0x50, where an "
                          "ESP8266 image begins with 0xE9" +
                          sent_as;
  QCOMPARE(boxes_->seen.size(), 2);
  QVERIFY2(matches(boxes_->seen[0], "Download Error: " + refusal), qPrintable(boxes_->seen[0]));
  QCOMPARE(boxes_->seen[1], QStringLiteral("Error: Firmware path not found"));
  QCOMPARE(formats, (QList<Qt::TextFormat>{Qt::PlainText, Qt::PlainText}));
  QCOMPARE(stand_in_.starts(), 0);
  // Nowhere a tag or the password: the boxes, the area, the screen reader's notice, standard
  // error; the last two hold the advice.
  const QString area = w.output_text->toPlainText();
  QVERIFY2(area.contains(boxes_->seen[0].section(QStringLiteral(": "), 1)), qPrintable(area));
  const QString notice = w.end_notice->findChild<QLabel*>()->text();
  const QString said = QString::fromLocal8Bit(read_file(notes.fileName()));
  QVERIFY(!notice.isEmpty() && !said.isEmpty());
  for (const QString& text : {boxes_->seen.join('\n'), area, notice, said})
    QVERIFY2(!text.contains(QLatin1String("hunter2")) && !text.contains(QLatin1Char('<')),
             qPrintable(text));
}

void TestWindowFaults::two_windows_flash_two_boards_each_its_own_image() {
  // A user with two adapters flashes two boards at once, each from its own catalogue entry: the
  // second window's download comes while the first window's tool reads its image.
  const QByteArray nodemcu = firmware_image(64 * 1024, 1);
  const QByteArray d1_mini = firmware_image(96 * 1024, 2);
  server_.put(QStringLiteral("/two/nodemcu.bin"), nodemcu);
  server_.put(QStringLiteral("/two/d1-mini.bin"), d1_mini);
  server_.put(
      QStringLiteral("/two/catalogue.json"),
      QJsonDocument(
          QJsonObject{
              {"NodeMCU", QJsonObject{{"url", server_.url(QStringLiteral("/two/nodemcu.bin"))}}},
              {"Wemos D1 Mini",
               QJsonObject{{"url", server_.url(QStringLiteral("/two/d1-mini.bin"))}}}})
          .toJson());
  const auto other = open_window(server_, temp_.path());
  QVERIFY(other);
  for (MainWindow* window : {window_.get(), other.get()})
    window->session.network.catalogue_url = server_.url(QStringLiteral("/two/catalogue.json"));
  // Each tool reads its image as it starts, and again once the test lets it end.
  const QString go_on = temp_.filePath(QStringLiteral("go on"));
  StandIn::set("STANDIN_HOLD_UNTIL", QFile::encodeName(go_on));
  stand_in_.play("Writing at 0x00000000... (0 %)\n");
  // Only the flashing runs of the tool count.
  const auto flashes = [this] {
    QList<QJsonObject> seen;
    for (const QJsonObject& look : stand_in_.images())
      if (look.value("argv").toArray().contains(QStringLiteral("write_flash")))
        seen.append(look);
    return seen;
  };
  const auto started = [&flashes] {
    const QList<QJsonObject> seen = flashes();
    return std::count_if(seen.begin(), seen.end(), [](const QJsonObject& look) {
      return look.value("when").toString() == QLatin1String("start");
    });
  };

  start_run_in(*window_, QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"));
  QVERIFY(wait_in_event_loop([&] { return started() == 1; }, limit_ms));
  start_run_in(*other, QStringLiteral("Wemos D1 Mini"), QStringLiteral("/dev/ttyUSB1"));
  QVERIFY(wait_in_event_loop([&] { return started() == 2; }, limit_ms));
  write_file(go_on, QByteArray());
  QVERIFY(wait_in_event_loop(
      [&] { return window_->flash_button->isEnabled() && other->flash_button->isEnabled(); },
      limit_ms));

  QCOMPARE(boxes_->seen, QStringList());
  const QMap<QString, QByteArray> own = {
      {"/dev/ttyUSB0", QCryptographicHash::hash(nodemcu, QCryptographicHash::Sha256).toHex()},
      {"/dev/ttyUSB1", QCryptographicHash::hash(d1_mini, QCryptographicHash::Sha256).toHex()}};
  QStringList seen;
  for (const QJsonObject& look : flashes()) {
    const QString port = look.value("argv").toArray().at(1).toString();
    const bool its_own = look.value("sha256").toString().toLatin1() == own.value(port);
    seen.append(port + " at its " + look.value("when").toString() + ": " +
                (its_own ? "its own board's image" : "another image"));
  }
  seen.sort();
  QCOMPARE(seen, (QStringList{"/dev/ttyUSB0 at its end: its own board's image",
                              "/dev/ttyUSB0 at its start: its own board's image",
                              "/dev/ttyUSB1 at its end: its own board's image",
                              "/dev/ttyUSB1 at its start: its own board's image"}));
  // The second run's file went with it; firmware.bin is the usual file.
  QCOMPARE(QDir(temp_.path()).entryList({QStringLiteral("firmware*")}, QDir::Files),
           QStringList{"firmware.bin"});
  QCOMPARE(read_file(temp_.filePath(QStringLiteral("firmware.bin"))), nodemcu);
}

void TestWindowFaults::quick_clicks_start_one_run() {
  MainWindow& w = *window_;
  const QString output = QStringLiteral("Writing at 0x00080000... (50 %)\nDone\n");
  stand_in_.play(output.toUtf8());
  constexpr int runs = 4;
  int runs_begun = 0, runs_ended = 0, clicks_before_the_end_came_in = 0;
  // A posted click comes in the turn of the event loop after the change, as a user's would: at
  // the end of a run, after reset_ui but before the queued end of the run's thread.
  const auto click_soon = [&w](bool by_key) {
    QTimer::singleShot(0, w.flash_button, [&w, by_key] {
      if (by_key)
        QTest::keyClick(w.flash_button, Qt::Key_Space);
      else
        QTest::mouseClick(w.flash_button, Qt::LeftButton);
    });
  };
  // The button has no signal for its enabled state, so the change is watched as an event.
  struct OnEnabledChange : QObject {
    std::function<void(bool)> act;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::EnabledChange)
        act(static_cast<QWidget*>(watched)->isEnabled());
      return false;
    }
  } watch;
  watch.act = [&](bool enabled) {
    if (!enabled) {
      ++runs_begun;
      // Clicks on the disabled button while the run goes on, each in a turn of its own.
      QTimer::singleShot(0, w.flash_button, [&w] {
        QTest::mouseDClick(w.flash_button, Qt::LeftButton);
        QTimer::singleShot(0, w.flash_button,
                           [&w] { QTest::mouseClick(w.flash_button, Qt::LeftButton); });
      });
      click_soon(true);
      return;
    }
    if (++runs_ended == runs)
      return;
    // The run's thread has not been collected yet: this click is the one that meets it.
    QTimer::singleShot(0, w.flash_button, [&w, &clicks_before_the_end_came_in] {
      if (w.session.worker() != nullptr && w.flash_button->isEnabled())
        ++clicks_before_the_end_came_in;
    });
    click_soon(runs_ended % 2 == 0);
  };
  w.flash_button->installEventFilter(&watch);
  // Should a late end of a run collect the next one, the GUI thread waits for that run, which
  // waits for the GUI thread; nothing on this thread could report it then.
  const std::jthread watchdog([](std::stop_token stop) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, stop, std::chrono::milliseconds(limit_ms * runs),
                                           [] { return false; });
    if (!stop.stop_requested())
      qFatal("the window's thread is stuck after a click at the end of a run");
  });

  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop([&] { return runs_ended == runs && w.session.worker() == nullptr; },
                             limit_ms * runs));
  w.flash_button->removeEventFilter(&watch);
  QCOMPARE(runs_begun, runs);
  QCOMPARE(clicks_before_the_end_came_in, runs - 1);
  QCOMPARE(stand_in_.starts(), runs);
  QVERIFY(w.flash_button->isEnabled());
  QCOMPARE(w.output_text->toPlainText(), before_the_tool + output + no_write + '\n');
}

void TestWindowFaults::huge_write_address_shows_a_full_bar() {
  MainWindow& w = *window_;
  stand_in_.play("Writing at 0x" + QByteArray(30, 'f') + "... (100 %)\n");
  StandIn::set("STANDIN_HOLD", "50");
  start_run(QStringLiteral("NodeMCU"));
  // The line is shown first, then the bar moves.
  QVERIFY(wait_in_event_loop([&w] { return w.progress->value() == 100; }, limit_ms));
  QVERIFY(w.output_text->toPlainText().endsWith("... (100 %)\n"));
  boxes_->question_answer = QMessageBox::Yes;
  w.root.close();
  QVERIFY(wait_in_event_loop([&] { return !w.root.isVisible(); }, limit_ms));
}

void TestWindowFaults::write_address_split_by_the_cut_moves_the_bar() {
  // The reader's cut falls after "Writing at 0x0008": the bar moves once the address is whole.
  MainWindow& w = *window_;
  const QString go_on = temp_.filePath(QStringLiteral("go on"));
  StandIn::set("STANDIN_HOLD_UNTIL", QFile::encodeName(go_on));
  stand_in_.play(QByteArray(LineReader::longest_piece - 17, 'x') +
                 "Writing at 0x00080000... (50 %)\n");
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY2(wait_in_event_loop([&w] { return w.progress->value() == 50; }, limit_ms),
           qPrintable(QString::number(w.progress->value())));
  write_file(go_on, QByteArray());
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  QVERIFY(boxes_->seen.isEmpty());
}

void TestWindowFaults::usage_text_and_status_0_is_no_write() {
  // A tool that answers with its version and usage and ends with status 0 wrote nothing.
  MainWindow& w = *window_;
  const QByteArray usage = "esptool.py v4.12.0\nusage: esptool [-h] [--chip {auto,esp8266}] "
                           "[--port PORT] [--baud BAUD]\n                [--after {hard_reset}]\n"
                           "                {write_flash,read_flash,version} ...\n";
  stand_in_.play(usage);
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  QVERIFY(boxes_->seen.isEmpty());
  const QString text = w.output_text->toPlainText();
  QCOMPARE(text, before_the_tool + QString::fromLatin1(usage) + no_write + '\n');
  QVERIFY2(!text.contains(QLatin1String("written")), qPrintable(text));
}

void TestWindowFaults::long_line_reaches_the_output_area() {
  MainWindow& w = *window_;
  const QByteArray line = QByteArray(1024 * 1024, 'x') + " Writing at 0x80000\n";
  stand_in_.play(line + "Done\n");
  QElapsedTimer clock;
  clock.start();
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms * 3));
  qInfo("a run with a 1 MiB line took %lld ms", static_cast<long long>(clock.elapsed()));
  // Shown in paragraphs of a few thousand characters, none of it left out: the run hands the
  // line on in pieces, which the area goes on with within the same bound.
  QCOMPARE(w.output_text->toPlainText().remove('\n'),
           QString(before_the_tool + QString::fromLatin1(line + "Done")).remove('\n') + no_write);
  for (QTextBlock block = w.output_text->document()->begin(); block.isValid(); block = block.next())
    QVERIFY2(block.length() - 1 <= OutputArea::longest_paragraph,
             qPrintable(QString::number(block.length() - 1)));
}

void TestWindowFaults::echo_into_a_pipe_whose_reader_has_gone() {
  // As with `velkor-flasher | head -1` once head has gone: the first write meets a broken pipe.
  MainWindow& w = *window_;
  stand_in_.play("Connecting....\nWriting at 0x00080000... (50 %)\nDone\n");
  UnreadOutput output(QStringLiteral("pipe"));
  QVERIFY(output.is_open());
  w.session.echo = std::make_unique<Echo>(output.program_end());
  output.close_far_end();
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  QVERIFY(boxes_->seen.isEmpty());
  QCOMPARE(w.output_text->toPlainText(),
           before_the_tool + "Connecting....\nWriting at 0x00080000... (50 %)\nDone\n" + no_write +
               '\n');
}

void TestWindowFaults::program_started_with_standard_streams_closed_data() {
  QTest::addColumn<QString>("redirections"); // as the shell is told them
  QTest::addColumn<QList<int>>("closed");
  QTest::newRow("standard output closed, as with >&-") << QStringLiteral(">&-") << QList<int>{1};
  QTest::newRow("all three closed, as a launcher may leave them")
      << QStringLiteral("<&- >&- 2>&-") << QList<int>{0, 1, 2};
}

void TestWindowFaults::program_started_with_standard_streams_closed() {
  // The program itself on an X display, as a user starts it. With a standard stream closed, the
  // X connection would take its number, and the echo of the tool's lines would go into the X
  // protocol stream and freeze the program for good.
  QFETCH(QString, redirections);
  QFETCH(QList<int>, closed);
  XServer x;
  const QString problem = x.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DISPLAY"), x.display());
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  program.setProcessEnvironment(environment);
  program.setWorkingDirectory(QStringLiteral(TEST_SOURCE_DIR "/../assets"));
  // The shell execs the program in its place, so the process is the program's.
  program.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("exec \"$0\" ") + redirections,
                 QStringLiteral(FLASHER_EXECUTABLE)});
  QVERIFY(program.waitForStarted(limit_ms));
  const auto end_program = qScopeGuard([&program] {
    if (program.state() != QProcess::NotRunning) {
      program.kill();
      program.waitForFinished(limit_ms);
    }
  });
  const QString title = QStringLiteral("Velkor ESP8266 Firmware Flasher Tool");
  QVERIFY2(QTest::qWaitFor([&] { return x.has_window(title); }, limit_ms),
           "the program's window did not come on view");
  const QString descriptors = QStringLiteral("/proc/%1/fd/").arg(program.processId());
  for (int fd = 0; fd <= 2; ++fd) {
    char link[256] = {};
    const QByteArray path = QFile::encodeName(descriptors + QString::number(fd));
    const QString target = ::readlink(path.constData(), link, sizeof link - 1) > 0
                               ? QString::fromLocal8Bit(link)
                               : QStringLiteral("closed");
    if (closed.contains(fd))
      QVERIFY2(target == QLatin1String("/dev/null"),
               qPrintable(QStringLiteral("descriptor %1 is %2").arg(fd).arg(target)));
    else // the pipe from this test, as given
      QVERIFY2(target.startsWith(QLatin1String("pipe:")),
               qPrintable(QStringLiteral("descriptor %1 is %2").arg(fd).arg(target)));
  }
  QVERIFY2(wait_in_event_loop([&] { return signals_set_up(program.processId(), SIGTERM, SIGPIPE); },
                              limit_ms),
           "the program did not set up its signals");
  program.terminate();
  QVERIFY(program.waitForFinished(limit_ms));
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  QCOMPARE(program.exitCode(), 0);
}

void TestWindowFaults::program_survives_a_broken_standard_output() {
  // The program itself, as `velkor-flasher | head -1` starts it once head has gone.
  QProcess program;
  program.setWorkingDirectory(QStringLiteral(TEST_SOURCE_DIR "/../assets"));
  program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  program.start(QStringLiteral(FLASHER_EXECUTABLE), {});
  QVERIFY(program.waitForStarted(limit_ms));
  program.closeReadChannel(QProcess::StandardOutput);
  QVERIFY2(wait_in_event_loop([&] { return signals_set_up(program.processId(), SIGTERM, SIGPIPE); },
                              limit_ms),
           "the program did not set up its signals");
  QCOMPARE(program.state(), QProcess::Running);
  program.terminate(); // SIGTERM: the window closes and the program ends normally
  QVERIFY(program.waitForFinished(limit_ms));
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  QCOMPARE(program.exitCode(), 0);
}

void TestWindowFaults::failed_flash_says_so_in_the_window() {
  // esptool 5 with a board that does not answer: its reason comes on standard error, and its
  // standard output alone would end as after a success.
  MainWindow& w = *window_;
  StandIn::set("STANDIN_RECORDED", TEST_SOURCE_DIR "/esptool-output/esptool-5.3/no-board-answers");
  StandIn::set("STANDIN_EXIT_CODE", "2");
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  const QString text = w.output_text->toPlainText();
  QVERIFY2(
      text.contains(QLatin1String(
          "\nA fatal error occurred: Failed to connect to ESP8266: No serial data received.\n")),
      qPrintable(text));
  QVERIFY2(text.endsWith(QLatin1String(
               "troubleshooting.html\n"
               "esptool.py failed (exit status 2): Failed to connect to ESP8266: No serial data "
               "received.\n"
               "The board did not answer: put it in download mode (hold FLASH or BOOT, or GPIO0 "
               "low, while pressing RESET or while plugging it in), check that /dev/ttyUSB0 is "
               "the board's port, and try another cable, as some USB cables carry power only.\n")),
           qPrintable(text));
  QVERIFY(w.output_text->isVisible());
  QVERIFY(!w.progress->isVisible());
  QVERIFY(boxes_->seen.isEmpty());
}

void TestWindowFaults::an_esp32_on_the_port_is_named_data() {
  // The entry's chip, for an image checked as an ESP8266 image; the stand-in answers as an
  // ESP32 would: refused when told esp8266, written to when told to detect the chip.
  QTest::addColumn<QString>("chip");
  for (const char* chip : {"esp8266", "auto", "AUTO", "Au-to"})
    QTest::newRow(chip) << chip;
}

void TestWindowFaults::an_esp32_on_the_port_is_named() {
  QFETCH(QString, chip);
  MainWindow& w = *window_;
  server_.put(
      QStringLiteral("/served/catalogue.json"),
      catalogue_json("NodeMCU", QJsonObject{{"url", server_.url("/good.bin")}, {"chip", chip}}));
  w.session.network.catalogue_url = server_.url(QStringLiteral("/served/catalogue.json"));
  StandIn::set("STANDIN_BOARD", "esp32");
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  const QString text = w.output_text->toPlainText();
  QVERIFY2(text.endsWith(QLatin1String(
               "esptool.py failed (exit status 2): This chip is ESP32, not ESP8266. Wrong --chip "
               "argument?\n"
               "The board at /dev/ttyUSB0 is an ESP32, not an ESP8266: the firmware of NodeMCU "
               "is for ESP8266 boards. Check that the board plugged in is the one picked.\n")),
           qPrintable(text));
  QVERIFY(boxes_->seen.isEmpty());
}

void TestWindowFaults::no_port_is_told_in_a_box_and_the_area() {
  MainWindow& w = *window_;
  start_run_in(w, QStringLiteral("NodeMCU"), QString());
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  QCOMPARE(boxes_->seen, QStringList{"Error: No port was given for the board."});
  const QStringList last = {"No port was given for the board.",
                            "Pick the adapter's port from the port list, or type it, then flash "
                            "again."};
  QCOMPARE(w.output_text->toPlainText(), last.join('\n') + '\n');
  const QString unseen = not_in_view(w, last);
  QVERIFY2(unseen.isEmpty(), qPrintable(unseen));
  QCOMPARE(stand_in_.starts(), 0);
}

void TestWindowFaults::unread_standard_output_holds_nothing_up_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<bool>("by_signal"); // the second run is quit by SIGTERM, else the close button
  // A paused pager or a launcher that keeps the pipe; a stalled SSH session; a journal that has
  // stopped taking lines. A first run of 1 MiB of output fills each once; the other row finds
  // it full from the start.
  for (const char* kind : {"pipe", "pseudo-terminal", "socket"}) {
    QTest::addRow("%s, filled by a run, quit with the close button", kind) << kind << false;
    QTest::addRow("%s, full from the start, quit with SIGTERM", kind) << kind << true;
  }
}

void TestWindowFaults::unread_standard_output_holds_nothing_up() {
  // The program's standard output is one that nobody reads: the echo fills it within the first
  // run, or it is full already. (The test's own standard output, where Qt Test reports, stays
  // as it is.)
  QFETCH(QString, kind);
  QFETCH(bool, by_signal);
  MainWindow& w = *window_;
  UnreadOutput unread(kind);
  QVERIFY(unread.is_open());
  const int flags = open_file_flags(unread.program_end());
  // Should the echo block after all, the run waits in a write that only the far end's going
  // away can end: that comes first, then the window and its run, then the echo.
  const auto clean_up = qScopeGuard([this, &unread] {
    unread.close_far_end();
    close_test_window();
  });
  w.session.echo = std::make_unique<Echo>(unread.program_end());

  if (by_signal) {
    QVERIFY(unread.fill());
  } else {
    QByteArray output;
    for (int i = 0; output.size() < 1024 * 1024; ++i)
      output += "Writing at 0x" + QByteArray::number(i * 64, 16).rightJustified(8, '0') + "... (" +
                QByteArray::number(i % 100) + " %)\n";
    stand_in_.play(output);
    start_run(QStringLiteral("NodeMCU"));
    QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));
    QCOMPARE(w.output_text->toPlainText(),
             before_the_tool + QString::fromLatin1(output) + no_write + '\n');
  }

  stand_in_.play("Connecting....\n");
  StandIn::set("STANDIN_HOLD", "50");
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop(
      [&w] { return w.output_text->toPlainText() == before_the_tool + "Connecting....\n"; },
      limit_ms));
  boxes_->question_answer = QMessageBox::Yes;
  if (by_signal)
    std::raise(SIGTERM);
  else
    w.root.close();
  QVERIFY(wait_in_event_loop([&] { return !w.root.isVisible(); }, limit_ms));
  QVERIFY(w.session.worker() == nullptr);
  QVERIFY(stand_in_.has_exited());
  // Still blocking for everybody else who writes there, the user's shell first.
  QCOMPARE(open_file_flags(unread.program_end()), flags);
}

void TestWindowFaults::echo_goes_on_where_a_paused_reader_left_off_data() {
  QTest::addColumn<QString>("kind");
  for (const char* kind : {"pipe", "pipe of another user", "pseudo-terminal", "socket"})
    QTest::newRow(kind) << kind;
}

void TestWindowFaults::echo_goes_on_where_a_paused_reader_left_off() {
  // A pager paused for a while, then read on: what did not fit is left out and counted, whole
  // lines at a time, and what waited comes in order once the reader is back, with nothing more
  // written to push it on.
  QFETCH(QString, kind);
  UnreadOutput paused(kind);
  QVERIFY(paused.is_open());
  const int flags = open_file_flags(paused.program_end());
  const std::unique_ptr<Echo> echo = paused.make_echo(kind);
  if (!echo)
    QSKIP("only root may open files as another user");
  constexpr int batches = 1000, lines_per_batch = 20; // 4.5 MiB, over four times the backlog limit
  qint64 lines_written = 0;
  // Written on a thread of its own, so that an echo that blocks fails the test instead of
  // holding it up: the far end's going away ends a blocked write.
  std::atomic<bool> all_written{false};
  std::thread writer([&] {
    for (int batch = 0; batch < batches; ++batch) {
      QByteArray lines;
      for (int i = 0; i < lines_per_batch; ++i)
        lines += numbered_line(lines_written++);
      echo->write(lines);
    }
    all_written = true;
  });
  const auto join = qScopeGuard([&] {
    if (!all_written)
      paused.close_far_end();
    writer.join();
  });
  QVERIFY2(wait_in_event_loop([&] { return all_written.load(); }, limit_ms),
           "the echo waited for a reader that was not reading");
  QCOMPARE(open_file_flags(paused.program_end()), flags);
  const qint64 dropped = echo->take_dropped_lines();
  QVERIFY(dropped > 0);

  // The reader is back. A terminal's far end gets a carriage return before each line feed.
  QByteArray seen;
  const auto lines_seen = [&] {
    seen += paused.read_available(0).replace("\r", "");
    return seen.count('\n');
  };
  QVERIFY2(wait_in_event_loop([&] { return lines_seen() + dropped >= lines_written; }, limit_ms),
           qPrintable(QStringLiteral("%1 lines came and %2 were dropped of %3")
                          .arg(lines_seen())
                          .arg(dropped)
                          .arg(lines_written)));
  echo->finish();
  QCOMPARE(echo->take_dropped_lines(), 0);
  QCOMPARE(lines_seen() + dropped, lines_written);
  const QString problem = numbered_lines_problem(seen);
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestWindowFaults::lines_waiting_when_the_window_closes_are_counted_data() {
  QTest::addColumn<QString>("kind");
  for (const char* kind : {"pipe", "pipe of another user"})
    QTest::newRow(kind) << kind;
}

void TestWindowFaults::lines_waiting_when_the_window_closes_are_counted() {
  // Standard output is read for a while only after the run, and the window is closed before
  // all has come. The run's end says how many lines were left out, not counting those that
  // still wait; those come while the window is open and the reader reads; closing says how
  // many of those still waiting could not go out. Together the notes count exactly the lines
  // that never came, and every line that came is whole.
  QFETCH(QString, kind);
  MainWindow& w = *window_;
  UnreadOutput paused(kind);
  QVERIFY(paused.is_open());
  std::unique_ptr<Echo> echo = paused.make_echo(kind);
  if (!echo)
    QSKIP("only root may open files as another user");
  w.session.echo = std::move(echo);
  QTemporaryFile notes;
  QVERIFY(notes.open());
  w.session.standard_error = std::make_unique<Echo>(notes.handle());
  // Should the echo block after all, only the far end's going away ends the write.
  const auto clean_up = qScopeGuard([this, &paused] {
    paused.close_far_end();
    close_test_window();
  });

  QByteArray output;
  qint64 lines = 0;
  while (output.size() < Echo::backlog_limit * 5 / 4)
    output += numbered_line(lines++);
  stand_in_.play(output);
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  const QList<qint64> at_the_end = counts_not_echoed(read_file(notes.fileName()));
  QCOMPARE(at_the_end.size(), 1);
  QVERIFY(at_the_end[0] > 0);

  // More comes after the run than the pipe could hold.
  const int pipe_size = ::fcntl(paused.program_end(), F_GETPIPE_SZ);
  QVERIFY(pipe_size > 0);
  QByteArray seen;
  QVERIFY(wait_in_event_loop(
      [&] {
        seen += paused.read_available(0);
        return seen.size() > 4 * pipe_size;
      },
      limit_ms));

  close_test_window();
  const QList<qint64> all = counts_not_echoed(read_file(notes.fileName()));
  QCOMPARE(all.size(), 2);
  QVERIFY(all[1] > 0);
  seen += paused.read_available(0);
  QCOMPARE(seen.count('\n') + all[0] + all[1], lines);
  const QString problem = numbered_lines_problem(seen);
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestWindowFaults::program_of_another_user_echoes_into_the_callers_pipe() {
  // As root's `runuser -u nobody -- velkor-flasher 2>&1 | less`: the pipe is root's, which the
  // program may write to but not open again. The tool's lines, and the program's own closing
  // line and advice after them, reach it all the same, in order.
  const std::optional<OtherUser> user = other_user();
  if (!user)
    QSKIP("only root may start a program as another user");
  const FolderForOtherUser folder(*user);
  QVERIFY(folder.is_ready());
  const QString recorded = QStringLiteral(TEST_SOURCE_DIR "/esptool-output/esptool-4.12/");
  QVERIFY(folder.copy(QStringLiteral(FLASH_IN_WINDOW), QStringLiteral("flash_in_window"), true));
  QVERIFY(folder.copy(QStringLiteral(TEST_SOURCE_DIR "/standin/esptool.py"),
                      QStringLiteral("bin/esptool.py"), true));
  for (const char* part : {".merged", ".stderr"})
    QVERIFY(folder.copy(recorded + "no-board-answers" + part,
                        QStringLiteral("no-board-answers") + part));
  QVERIFY(folder.copy(server_.ca_file(), QStringLiteral("ca.pem")));

  QProcess program;
  QProcessEnvironment environment = environment_of_other_user(folder);
  environment.insert(QStringLiteral("PATH"), folder.path(QStringLiteral("bin:")) +
                                                 environment.value(QStringLiteral("PATH")));
  environment.remove(QStringLiteral("STANDIN_LOG")); // in a folder of this user's
  environment.insert(QStringLiteral("STANDIN_RECORDED"),
                     folder.path(QStringLiteral("no-board-answers")));
  environment.insert(QStringLiteral("STANDIN_EXIT_CODE"), QStringLiteral("2"));
  program.setProcessEnvironment(environment);
  // One pipe for both of the program's streams, each with an echo of its own.
  program.setProcessChannelMode(QProcess::MergedChannels);
  start_as(program, *user);
  const QString shown_file = QDir(folder.home()).filePath(QStringLiteral("shown"));
  program.start(folder.path(QStringLiteral("flash_in_window")),
                {server_.network().catalogue_url, folder.path(QStringLiteral("ca.pem")),
                 folder.home(), QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"),
                 shown_file});
  const auto end_program = qScopeGuard([&program] {
    if (program.state() != QProcess::NotRunning) {
      program.kill();
      program.waitForFinished(limit_ms);
    }
  });
  QVERIFY(program.waitForFinished(limit_ms));
  const QByteArray said = program.readAll();
  QVERIFY2(program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0,
           said.constData());

  // What the window showed, line by line, is what the pipe got, in the same order, with other
  // lines (Qt's own warnings) between them; but for the lines of the steps before the tool,
  // which are the window's alone.
  const QStringList shown = QString::fromLocal8Bit(read_file(shown_file))
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                .mid(lines_before_the_tool(good_image.size()).size());
  QVERIFY2(shown.size() > 2, qPrintable(shown.join(QLatin1Char('\n'))));
  const QStringList echoed = QString::fromLocal8Bit(said).split(QLatin1Char('\n'));
  qsizetype at = 0;
  for (const QString& line : shown) {
    while (at < echoed.size() && echoed[at].trimmed() != line.trimmed())
      ++at;
    QVERIFY2(at < echoed.size(),
             qPrintable(QStringLiteral("not echoed: %1\nin:\n%2").arg(line, said)));
    ++at;
  }
}

void TestWindowFaults::program_says_once_that_it_cannot_echo() {
  // As root's `runuser -u nobody -- velkor-flasher 2>log` in a terminal: the program may write to
  // the terminal but not open it, and a plain write there could wait for good. It says so,
  // once, on standard error.
  const std::optional<OtherUser> user = other_user();
  if (!user)
    QSKIP("only root may start a program as another user");
  const FolderForOtherUser folder(*user);
  QVERIFY(folder.is_ready());
  QVERIFY(folder.copy(QStringLiteral(FLASHER_EXECUTABLE), QStringLiteral("velkor-flasher"), true));
  UnreadOutput terminal(QStringLiteral("pseudo-terminal"));
  QVERIFY(terminal.is_open());

  QProcess program;
  program.setProcessEnvironment(environment_of_other_user(folder));
  start_as(program, *user, terminal.program_end());
  program.start(folder.path(QStringLiteral("velkor-flasher")), {});
  QVERIFY(program.waitForStarted(limit_ms));
  const auto end_program = qScopeGuard([&program] {
    if (program.state() != QProcess::NotRunning) {
      program.kill();
      program.waitForFinished(limit_ms);
    }
  });
  QByteArray said;
  QVERIFY2(wait_in_event_loop(
               [&] {
                 said += program.readAllStandardError();
                 return signals_set_up(program.processId(), SIGTERM, SIGPIPE);
               },
               limit_ms),
           said.constData());
  program.terminate();
  QVERIFY(program.waitForFinished(limit_ms));
  said += program.readAllStandardError();
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  QCOMPARE(program.exitCode(), 0);
  QVERIFY2(said.count("velkor-flasher: the flashing tool's output is not echoed: ") == 1,
           said.constData());
}

void TestWindowFaults::failure_before_the_tool_ends_with_what_to_do_data() {
  // Each as a user meets it through the window at its first size: the boxes, then their words
  // in the output area with a line of advice below them, all of it on view.
  QTest::addColumn<QString>("catalogue"); // a test URL ({tls}, {refused}, {future}); empty: usual
  QTest::addColumn<QString>("board");
  QTest::addColumn<QStringList>("environment"); // proxy variables, NAME=value
  QTest::addColumn<QString>("first");           // the area's first line, the run's first step
  QTest::addColumn<QStringList>("during");      // lines on view, in turn, while the run goes on
  QTest::addColumn<QStringList>("boxes");       // Title: message; * and + as in matches()
  QTest::addColumn<QString>("advice");

  const QString fetch_failed = QStringLiteral("Error: Failed to retrieve firmware data: ");
  const QString not_found = QStringLiteral("Error: Firmware not found for the selected board.");
  const QStringList fetch_boxes = {fetch_failed + "+", not_found};
  const QString not_looked_up = QStringLiteral("The board was not looked up. ");
  const QString offline = QStringLiteral(
      "check that the computer is online. The server may be out of service, so try again later.");
  const QString catalogue = QStringLiteral("/firmware/node/firmware-mapping.json");
  const QString fetching = QStringLiteral("Fetching the catalogue from 127.0.0.1 ...");

  QTest::newRow("a catalogue host under .invalid")
      << "https://catalogue.velkor.invalid" + catalogue << "NodeMCU" << QStringList()
      << "Fetching the catalogue from catalogue.velkor.invalid ..." << QStringList() << fetch_boxes
      << not_looked_up + "The name catalogue.velkor.invalid could not be looked up: check that "
                         "the computer is online.";
  QTest::newRow("a closed port on 127.0.0.1")
      << "{refused}" + catalogue << "NodeMCU" << QStringList() << fetching << QStringList()
      << fetch_boxes << not_looked_up + "No connection to 127.0.0.1 could be made: " + offline;
  QTest::newRow("https_proxy at a closed port")
      << "{tls}" + catalogue << "NodeMCU" << QStringList{"https_proxy={refused proxy}"} << fetching
      << QStringList() << fetch_boxes
      << not_looked_up + "The proxy in https_proxy, {refused proxy}, cannot be reached: check the "
                         "proxy's address, or unset https_proxy to connect directly.";
  QTest::newRow("a proxy that refuses the tunnel")
      << "{tls}" + catalogue << "NodeMCU" << QStringList{"https_proxy={refusing proxy}"} << fetching
      << QStringList() << fetch_boxes
      << not_looked_up + "The proxy in https_proxy, {refusing proxy}, refused to connect to "
                         "127.0.0.1 (status 403): check the proxy's settings, or unset "
                         "https_proxy to connect directly.";
  QTest::newRow("a certificate valid only from tomorrow")
      << "{future}" + catalogue << "NodeMCU" << QStringList() << fetching << QStringList()
      << fetch_boxes
      << not_looked_up + "The computer's clock reads +, before the start of 127.0.0.1's "
                         "certificate: if that date is right, the server is at fault, on the "
                         "maker's side; else set the date and time.";
  QTest::newRow("no catalogue at its address (404)")
      << "{tls}/status/404"
      << "NodeMCU" << QStringList() << fetching << QStringList() << fetch_boxes
      << not_looked_up + "The maker's server 127.0.0.1 has no catalogue at its address (status "
                         "404): the fault is on the maker's side; try again later, or tell the "
                         "maker.";
  QTest::newRow("a catalogue server at fault (500)")
      << "{tls}/status/500"
      << "NodeMCU" << QStringList() << fetching << QStringList() << fetch_boxes
      << not_looked_up + "127.0.0.1 has a fault of its own (status 500): try again in a few "
                         "minutes.";
  QTest::newRow("a sign-in page sent with 200 for the catalogue")
      << "{tls}/served/sign-in.html"
      << "NodeMCU" << QStringList() << fetching << QStringList()
      << QStringList{fetch_failed + "the catalogue is not valid JSON (+)", not_found}
      << not_looked_up + "127.0.0.1 answered with a web page, not the catalogue, as a network "
                         "that asks you to sign in first does: open any web page in a browser, "
                         "sign in, then flash again.";
  QTest::newRow("a board name typed in another case")
      << QString() << "nodemcu" << QStringList() << fetching << QStringList()
      << QStringList{not_found}
      << "The catalogue spells it \"NodeMCU\": pick that entry or type it so.";
  QTest::newRow("a catalogue that spells the board in 127 other ways")
      << "{tls}/served/spellings.json"
      << "nodemcu" << QStringList() << fetching << QStringList() << QStringList{not_found}
      << "The catalogue spells it \"NODEMCU\" or \"NODEMCu\" or \"NODEMcU\", and 124 more: "
         "pick one of them or type it so.";
  const QStringList download_boxes = {"Download Error: Failed to download firmware: +",
                                      "Error: Firmware path not found"};
  QTest::newRow("no image at its address (404)")
      << QString() << "Missing" << QStringList() << fetching << QStringList() << download_boxes
      << "127.0.0.1 has no image at the address that the catalogue gives for Missing (status "
         "404): the catalogue's entry is at fault, on the maker's side, and nothing on your side "
         "needs to change; tell the maker.";
  QTest::newRow("a sign-in page where the image should be")
      << "{tls}/served/portal.json"
      << "NodeMCU" << QStringList() << fetching << QStringList() << download_boxes
      << "The catalogue's entry for NodeMCU is at fault, on the maker's side: try again later, "
         "or tell the maker. Nothing was written to the board.";
  // The step is on view while the download stalls, and then what it waits for.
  QTest::newRow("a download that stalls")
      << QString() << "Stalling" << QStringList() << fetching
      << QStringList{"Downloading the image from 127.0.0.1 ...",
                     "Nothing received from 127.0.0.1 for 0.2 seconds; waiting up to 0.4 seconds "
                     "more."}
      << download_boxes << "127.0.0.1 stopped answering: " + offline;
  QTest::newRow("an image host that cannot be found, once the catalogue came")
      << "{tls}/served/far-image.json"
      << "NodeMCU" << QStringList() << fetching << QStringList() << download_boxes
      << "The catalogue came from 127.0.0.1, but the image's address in its entry for NodeMCU "
         "leads to firmware.velkor.invalid, which cannot be found: the fault is on the maker's "
         "side; try again later, or tell the maker.";
  QTest::newRow("an image server that limits how often it is asked (429)")
      << "{tls}/served/limited.json"
      << "NodeMCU" << QStringList() << fetching << QStringList() << download_boxes
      << "127.0.0.1 limits how often it is asked, and has been asked too often (status 429): "
         "wait 2 minutes, as it asks, then flash again.";
  // Through a proxy that makes tunnels; the password in its address is never on view.
  QTest::newRow("a proxy that asks for a password (407)")
      << "{tls}" + catalogue << "NodeMCU" << QStringList{"https_proxy=http://407:secret@{tunnel}"}
      << fetching << QStringList() << fetch_boxes
      << not_looked_up + "The proxy in https_proxy, http://407@{tunnel}, asks for a user name and "
                         "password (status 407): give them in https_proxy "
                         "(http://user:password@proxy:port), or check the proxy's settings.";
  QTest::newRow("a proxy that cannot reach the server (502)")
      << "{tls}" + catalogue << "NodeMCU" << QStringList{"https_proxy=http://502:secret@{tunnel}"}
      << fetching << QStringList() << fetch_boxes
      << not_looked_up + "The proxy in https_proxy, http://502@{tunnel}, could not reach "
                         "127.0.0.1 (status 502): 127.0.0.1 or the network beyond the proxy is "
                         "out of service; try again later.";
  // The proxy took the connection, so the network beyond it is blamed, not the proxy's address.
  QTest::newRow("a proxy that takes the connection and never answers")
      << "{tls}" + catalogue << "NodeMCU" << QStringList{"https_proxy={mute proxy}"} << fetching
      << QStringList() << fetch_boxes
      << not_looked_up + "The proxy in https_proxy, {mute proxy}, took the connection but made "
                         "none to 127.0.0.1 in time: 127.0.0.1 or the network beyond the proxy "
                         "may be out of service; try again later, or check the proxy's settings.";
  // A build from a clone: the placeholder is never looked up.
  QTest::newRow("a build whose catalogue address is the placeholder")
      << "https://firmware.velkor.example" + catalogue << "NodeMCU" << QStringList()
      << "Failed to retrieve firmware data: this build has no catalogue address" << QStringList()
      << QStringList{fetch_failed + "this build has no catalogue address", not_found}
      << not_looked_up + "This build has no catalogue address, only the placeholder "
                         "firmware.velkor.example: build it with the maker's address, given to "
                         "CMake as FLASHER_CATALOGUE_URL (for example "
                         "FLASHER_CATALOGUE_URL=https://... ./setup.sh run).";
}

void TestWindowFaults::failure_before_the_tool_ends_with_what_to_do() {
  QFETCH(QString, catalogue);
  QFETCH(QString, board);
  QFETCH(QStringList, environment);
  QFETCH(QString, first);
  QFETCH(QStringList, during);
  QFETCH(QStringList, boxes);
  QFETCH(QString, advice);
  const auto resolve = [this](QString text) {
    return text.replace("{refused proxy}", QStringLiteral("http://127.0.0.1:1"))
        .replace("{refused}", QStringLiteral("https://127.0.0.1:1"))
        .replace("{refusing proxy}", server_.refusing_proxy())
        .replace("{mute proxy}", "http://" + server_.mute_url().section('/', 2, 2))
        .replace("{tunnel}", server_.tunnelling_proxy().section('/', 2, 2))
        .replace("{future}", server_.future_url(QString()))
        .replace("{tls}", server_.url(QString()));
  };
  MainWindow& w = *window_;
  server_.put(QStringLiteral("/served/sign-in.html"),
              "<!DOCTYPE html>\n<html><body>Sign in to use the Wi-Fi</body></html>\n");
  server_.put(QStringLiteral("/served/portal.json"),
              catalogue_json("NodeMCU", QJsonObject{{"url", server_.url("/served/sign-in.html")}}));
  // "nodemcu" in every other case.
  QJsonObject spellings;
  for (int upper = 1; upper < 128; ++upper) {
    QString name = QStringLiteral("nodemcu");
    for (int i = 0; i < name.size(); ++i)
      if (upper >> i & 1)
        name[i] = name[i].toUpper();
    spellings.insert(name, QJsonObject{{"url", server_.url("/good.bin")}});
  }
  server_.put(QStringLiteral("/served/spellings.json"), QJsonDocument(spellings).toJson());
  server_.put(QStringLiteral("/served/far-image.json"),
              catalogue_json("NodeMCU", QJsonObject{{"url", QStringLiteral("https://"
                                                                           "firmware.velkor."
                                                                           "invalid/good.bin")}}));
  server_.put(
      QStringLiteral("/served/limited.json"),
      catalogue_json("NodeMCU", QJsonObject{{"url", server_.url("/status/429?retry-after=120")}}));
  if (!catalogue.isEmpty())
    w.session.network.catalogue_url = resolve(catalogue);
  // The user's limits are 30 s and 60 s, and 10 s before the wait is told; here the wait is
  // told after 0.2 s, and the stall waited out 0.4 s later, while the test looks at the window.
  w.session.network.connect_timeout = std::chrono::seconds(10);
  // A proxy that never answers is waited out at a limit of 0.4 s; every other connection here
  // is made at once, and keeps the usual room for a loaded machine.
  if (environment.join(' ').contains("{mute proxy}"))
    w.session.network.connect_timeout = std::chrono::milliseconds(400);
  w.session.network.stall_timeout = std::chrono::milliseconds(600);
  w.session.network.quiet_notice = std::chrono::milliseconds(200);
  QTemporaryFile notes;
  QVERIFY(notes.open());
  w.session.standard_error = std::make_unique<Echo>(notes.handle());
  ProxyVariables variables;
  for (const QString& setting : environment)
    variables.set(setting.section('=', 0, 0), resolve(setting.section('=', 1)));

  QElapsedTimer clock;
  clock.start();
  start_run(board);
  for (const QString& line : during) {
    QVERIFY2(wait_in_event_loop([&] { return w.output_text->toPlainText().contains(line + '\n'); },
                                limit_ms),
             qPrintable(w.output_text->toPlainText()));
    QVERIFY2(!w.flash_button->isEnabled() && boxes_->seen.isEmpty(),
             qPrintable("not during the run: " + line));
    qInfo("\"%s\" on view %lld ms after the click", qPrintable(line),
          static_cast<long long>(clock.elapsed()));
  }
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));

  QCOMPARE(boxes_->seen.size(), boxes.size());
  for (qsizetype i = 0; i < boxes.size(); ++i)
    QVERIFY2(matches(boxes_->seen[i], boxes[i]), qPrintable(boxes_->seen[i]));
  QCOMPARE(w.root.size(), QSize(400, 400));
  // The boxes' words, then the advice, are the area's last lines, and all of them on view; where
  // they are more than the area holds, its end is: the advice whole, the area scrolled to its end.
  QStringList last;
  for (const QString& box : boxes_->seen)
    last.append(box.section(QStringLiteral(": "), 1));
  const QString text = w.output_text->toPlainText();
  QVERIFY2(text.startsWith(first + '\n'), qPrintable(text));
  last.append(text.section('\n', -2, -2));
  QVERIFY2(matches(last.last(), resolve(advice)), qPrintable(text));
  // The area scrolls by lines, one of them the empty one after the last line end.
  const bool all_fit = w.output_text->verticalScrollBar()->maximum() <= 1;
  const QString unseen = not_in_view(w, all_fit ? last : QStringList{last.last()});
  QVERIFY2(unseen.isEmpty(), qPrintable(unseen));
  // And on standard error, as the tool's advice goes.
  QCOMPARE(QString::fromLocal8Bit(read_file(notes.fileName())), last.last() + '\n');
  QCOMPARE(stand_in_.starts(), 0);
  // A password in a proxy's address is never on view.
  QVERIFY2(!text.contains("secret"), qPrintable(text));
  for (const QString& box : boxes_->seen)
    QVERIFY2(!box.contains("secret"), qPrintable(box));
}

QTEST_MAIN(TestWindowFaults)
#include "test_window_faults.moc"
