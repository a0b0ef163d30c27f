// The window against what a user, the session or the terminal can do to it mid-run: quitting at
// each stage, a termination signal, clicks in quick succession, output that would choke the
// output area, and the program's own standard streams closed, gone or never read.
#include "fixtures.h"
#include "window.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stop_token>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// A run against the local server ends in well under a second; this is only the ceiling. Quitting
// must not wait for the built-in network limits (30 s and 60 s) either.
constexpr int limit_ms = 20000;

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

// A standard output that nobody reads, of a kind that a user meets: the end the program writes
// to, and the far end, which the test reads or closes.
class UnreadOutput {
public:
  explicit UnreadOutput(const QString& kind) {
    int ends[2] = {-1, -1};
    if (kind == QLatin1String("pipe") && ::pipe2(ends, O_CLOEXEC) == 0) {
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

// A private X server (Xvfb) on a display that it chooses itself, for the program started as a
// user starts it. Ended by its own process, with a bounded wait.
class XServer {
public:
  ~XServer() { stop(); }

  // Empty on success. A display can look free and still be taken where the file system shows
  // nothing (the abstract socket namespace), so each server is tried with a client of our own
  // and, if need be, replaced, a bounded number of times.
  QString start() {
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

class TestWindowFaults : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void quitting_at_each_stage_data();
  void quitting_at_each_stage();
  void quick_clicks_start_one_run();
  void huge_write_address_shows_a_full_bar();
  void long_line_reaches_the_output_area();
  void echo_into_a_pipe_whose_reader_has_gone();
  void program_started_with_standard_streams_closed_data();
  void program_started_with_standard_streams_closed();
  void program_survives_a_broken_standard_output();
  void failed_flash_says_so_in_the_window();
  void unread_standard_output_holds_nothing_up_data();
  void unread_standard_output_holds_nothing_up();
  void echo_goes_on_where_a_paused_reader_left_off_data();
  void echo_goes_on_where_a_paused_reader_left_off();

private:
  void start_run(const QString& board);

  HttpsServer server_;
  StandIn stand_in_;
  QTemporaryDir temp_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<BoxAnswerer> boxes_;
};

void TestWindowFaults::initTestCase() {
  QApplication::setQuitOnLastWindowClosed(false);
  ignore_broken_pipe_signal();
  const QString problem = server_.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  QVERIFY(temp_.isValid());
  server_.put(QStringLiteral("/good.bin"), QByteArray(4096, '\x55'));
  server_.put_catalogue("{\"NodeMCU\": {\"url\": \"" + server_.url("/good.bin").toUtf8() +
                        "\"}, \"Stalling\": {\"url\": \"" + server_.url("/stall").toUtf8() +
                        "\"}, \"Missing\": {\"url\": \"" + server_.url("/status/404").toUtf8() +
                        "\"}}");
}

void TestWindowFaults::init() {
  reset_stand_in_environment();
  stand_in_.forget_record();
  QFile::remove(temp_.filePath(QStringLiteral("firmware.bin")));
  window_ = open_window(server_, temp_.path());
  QVERIFY(window_);
  quit_on_termination_signals(*window_);
  boxes_ = std::make_unique<BoxAnswerer>();
}

void TestWindowFaults::cleanup() {
  boxes_.reset();
  window_.reset();
}

void TestWindowFaults::start_run(const QString& board) {
  window_->board_dropdown->setEditText(board);
  window_->port_dropdown->setEditText(QStringLiteral("/dev/ttyUSB0"));
  QTest::mouseClick(window_->flash_button, Qt::LeftButton);
}

void TestWindowFaults::quitting_at_each_stage_data() {
  QTest::addColumn<QString>("stage");
  QTest::addColumn<bool>("by_signal"); // SIGTERM, as when the session ends; else the close button
  for (const char* stage : {"catalogue fetch", "stalled download", "tool running", "error box"}) {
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
  if (stage == "catalogue fetch") {
    // A catalogue server that takes the request and never answers.
    w.network.catalogue_url = server_.url(QStringLiteral("/silent"));
    reached = [&w] { return w.progress->isVisible(); };
  } else if (stage == "stalled download") {
    board = QStringLiteral("Stalling");
    const QString image = temp_.filePath(QStringLiteral("firmware.bin"));
    // The file is opened when the first byte arrives; /stall sends one and then nothing.
    reached = [image] { return QFileInfo::exists(image); };
  } else if (stage == "tool running") {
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
  QVERIFY(QTest::qWaitFor(reached, limit_ms));
  QElapsedTimer clock;
  clock.start();
  if (stage != "error box")
    quit();
  QTRY_VERIFY_WITH_TIMEOUT(!w.root.isVisible(), limit_ms);
  qInfo("window gone %lld ms after quitting", static_cast<long long>(clock.elapsed()));
  QVERIFY(w.worker == nullptr);

  QStringList expected_boxes;
  if (stage == "error box")
    expected_boxes.append(QStringLiteral(
        "Download Error: Failed to download firmware: The requested URL returned error: 404"));
  if (!by_signal)
    expected_boxes.append(QStringLiteral("Flash in progress: A flash is in progress.*"));
  QCOMPARE(boxes_->seen.size(), expected_boxes.size());
  for (qsizetype i = 0; i < expected_boxes.size(); ++i)
    QVERIFY2(boxes_->seen[i].startsWith(expected_boxes[i].chopped(expected_boxes[i].endsWith('*'))),
             qPrintable(boxes_->seen[i]));
  if (stage == "tool running") {
    QVERIFY(!stand_in_.record().value("completed").toBool());
    QVERIFY(stand_in_.has_exited());
  } else {
    // Nothing half downloaded or never downloaded went to the tool.
    QCOMPARE(stand_in_.starts(), 0);
  }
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
      if (w.worker != nullptr && w.flash_button->isEnabled())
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
  QVERIFY(
      QTest::qWaitFor([&] { return runs_ended == runs && w.worker == nullptr; }, limit_ms * runs));
  w.flash_button->removeEventFilter(&watch);
  QCOMPARE(runs_begun, runs);
  QCOMPARE(clicks_before_the_end_came_in, runs - 1);
  QCOMPARE(stand_in_.starts(), runs);
  QVERIFY(w.flash_button->isEnabled());
  QCOMPARE(w.output_text->toPlainText(), output);
}

void TestWindowFaults::huge_write_address_shows_a_full_bar() {
  MainWindow& w = *window_;
  stand_in_.play("Writing at 0x" + QByteArray(30, 'f') + "... (100 %)\n");
  StandIn::set("STANDIN_HOLD", "50");
  start_run(QStringLiteral("NodeMCU"));
  // The line is shown first, then the bar moves.
  QVERIFY(QTest::qWaitFor([&w] { return w.progress->value() == 100; }, limit_ms));
  QVERIFY(w.output_text->toPlainText().endsWith("... (100 %)\n"));
  boxes_->question_answer = QMessageBox::Yes;
  w.root.close();
  QTRY_VERIFY_WITH_TIMEOUT(!w.root.isVisible(), limit_ms);
}

void TestWindowFaults::long_line_reaches_the_output_area() {
  MainWindow& w = *window_;
  const QByteArray line = QByteArray(1024 * 1024, 'x') + " Writing at 0x80000\n";
  stand_in_.play(line + "Done\n");
  QElapsedTimer clock;
  clock.start();
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(QTest::qWaitFor([&w] { return w.flash_button->isEnabled(); }, limit_ms * 3));
  qInfo("a run with a 1 MiB line took %lld ms", static_cast<long long>(clock.elapsed()));
  QCOMPARE(w.output_text->toPlainText(), QString::fromLatin1(line + "Done\n"));
}

void TestWindowFaults::echo_into_a_pipe_whose_reader_has_gone() {
  // As with `velkor-flasher | head -1` once head has gone: the first write meets a broken pipe.
  MainWindow& w = *window_;
  stand_in_.play("Connecting....\nWriting at 0x00080000... (50 %)\nDone\n");
  UnreadOutput output(QStringLiteral("pipe"));
  QVERIFY(output.is_open());
  w.echo = std::make_unique<Echo>(output.program_end());
  output.close_far_end();
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(QTest::qWaitFor([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  QVERIFY(boxes_->seen.isEmpty());
  QCOMPARE(w.output_text->toPlainText(),
           QStringLiteral("Connecting....\nWriting at 0x00080000... (50 %)\nDone\n"));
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
  QVERIFY2(QTest::qWaitFor([&] { return signals_set_up(program.processId(), SIGTERM, SIGPIPE); },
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
  QVERIFY2(QTest::qWaitFor([&] { return signals_set_up(program.processId(), SIGTERM, SIGPIPE); },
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
  QVERIFY(QTest::qWaitFor([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  const QString text = w.output_text->toPlainText();
  QVERIFY2(
      text.contains(QLatin1String(
          "\nA fatal error occurred: Failed to connect to ESP8266: No serial data received.\n")),
      qPrintable(text));
  QVERIFY2(text.endsWith(QLatin1String(
               "troubleshooting.html\n"
               "esptool.py failed (exit status 2); its messages above say why.\n"
               "The board did not answer: put it in download mode (hold FLASH or BOOT, or GPIO0 "
               "low, while pressing RESET or while plugging it in), check that /dev/ttyUSB0 is "
               "the board's port, and try another cable, as some USB cables carry power only.\n")),
           qPrintable(text));
  QVERIFY(w.output_text->isVisible());
  QVERIFY(!w.progress->isVisible());
  QVERIFY(boxes_->seen.isEmpty());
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
    boxes_.reset();
    window_.reset();
  });
  w.echo = std::make_unique<Echo>(unread.program_end());

  if (by_signal) {
    QVERIFY(unread.fill());
  } else {
    QByteArray output;
    for (int i = 0; output.size() < 1024 * 1024; ++i)
      output += "Writing at 0x" + QByteArray::number(i * 64, 16).rightJustified(8, '0') + "... (" +
                QByteArray::number(i % 100) + " %)\n";
    stand_in_.play(output);
    start_run(QStringLiteral("NodeMCU"));
    // The run hands these lines to the window in some 160 requests, each of which would wait
    // out one of QTest::qWaitFor's naps between its looks.
    QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, limit_ms));
    QCOMPARE(w.output_text->toPlainText(), QString::fromLatin1(output));
  }

  stand_in_.play("Connecting....\n");
  StandIn::set("STANDIN_HOLD", "50");
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(QTest::qWaitFor(
      [&w] { return w.output_text->toPlainText() == QLatin1String("Connecting....\n"); },
      limit_ms));
  boxes_->question_answer = QMessageBox::Yes;
  if (by_signal)
    std::raise(SIGTERM);
  else
    w.root.close();
  QTRY_VERIFY_WITH_TIMEOUT(!w.root.isVisible(), limit_ms);
  QVERIFY(w.worker == nullptr);
  QVERIFY(stand_in_.has_exited());
  // Still blocking for everybody else who writes there, the user's shell first.
  QCOMPARE(open_file_flags(unread.program_end()), flags);
}

void TestWindowFaults::echo_goes_on_where_a_paused_reader_left_off_data() {
  QTest::addColumn<QString>("kind");
  for (const char* kind : {"pipe", "pseudo-terminal", "socket"})
    QTest::newRow(kind) << kind;
}

void TestWindowFaults::echo_goes_on_where_a_paused_reader_left_off() {
  // A pager paused for a while, then read on: what did not fit is left out and counted, whole
  // lines at a time, and the rest comes in order once the reader is back.
  QFETCH(QString, kind);
  UnreadOutput paused(kind);
  QVERIFY(paused.is_open());
  const int flags = open_file_flags(paused.program_end());
  Echo echo(paused.program_end());
  constexpr int batches = 1000, lines_per_batch = 100; // 4 MB, four times the backlog limit
  qint64 lines_written = 0;
  // Written on a thread of its own, so that an echo that blocks fails the test instead of
  // holding it up: the far end's going away ends a blocked write.
  std::atomic<bool> all_written{false};
  std::thread writer([&] {
    for (int batch = 0; batch < batches; ++batch) {
      QByteArray lines;
      for (int i = 0; i < lines_per_batch; ++i)
        lines += "line " + QByteArray::number(lines_written++).rightJustified(8, '0') +
                 " of the tool's output\n";
      echo.write(lines);
    }
    all_written = true;
  });
  const auto join = qScopeGuard([&] {
    if (!all_written)
      paused.close_far_end();
    writer.join();
  });
  QVERIFY2(QTest::qWaitFor([&] { return all_written.load(); }, limit_ms),
           "the echo waited for a reader that was not reading");
  QCOMPARE(open_file_flags(paused.program_end()), flags);
  qint64 dropped = echo.take_dropped_lines();
  QVERIFY(dropped > 0);

  // The reader is back. Each new line pushes on what waits.
  QByteArray seen;
  QByteArray last;
  const QDeadlineTimer deadline(limit_ms);
  while (!seen.endsWith(last) || last.isEmpty()) {
    QVERIFY2(!deadline.hasExpired(), "what waited never came");
    last = "line " + QByteArray::number(lines_written++).rightJustified(8, '0') + " at the end\n";
    echo.write(last);
    // A terminal's far end gets a carriage return before each line feed.
    seen += paused.read_available(100).replace("\r", "");
  }
  dropped += echo.take_dropped_lines();
  const QList<QByteArray> lines = seen.chopped(1).split('\n');
  QCOMPARE(lines.size() + dropped, lines_written);
  qint64 previous = -1;
  for (const QByteArray& line : lines) {
    const qint64 number = line.mid(5, 8).toLongLong();
    QVERIFY2(number > previous && line.startsWith("line "), line.constData());
    previous = number;
  }
}

QTEST_MAIN(TestWindowFaults)
#include "test_window_faults.moc"
