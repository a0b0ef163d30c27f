// The window against what a user, the session or the terminal can do to it mid-run: quitting at
// each stage, a termination signal, clicks in quick succession, output that would choke the
// output area, and the program's own standard output going away.
#include "fixtures.h"
#include "window.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unistd.h>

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

// Points the process's standard output elsewhere for a while, and back.
class StdoutSwap {
public:
  explicit StdoutSwap(int replacement) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    if (replacement >= 0)
      ::dup2(replacement, STDOUT_FILENO);
    else
      ::close(STDOUT_FILENO);
  }
  ~StdoutSwap() {
    std::fflush(stdout);
    std::clearerr(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutSwap(const StdoutSwap&) = delete;
  StdoutSwap& operator=(const StdoutSwap&) = delete;

private:
  int saved_;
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
  void echo_into_a_closed_output_data();
  void echo_into_a_closed_output();
  void program_survives_a_broken_standard_output();
  void failed_flash_says_so_in_the_window();
  void unread_standard_output_holds_nothing_up_data();
  void unread_standard_output_holds_nothing_up();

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
    // The file is opened when the first bytes arrive; /stall sends 10 and then nothing.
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

void TestWindowFaults::echo_into_a_closed_output_data() {
  QTest::addColumn<bool>("pipe_reader_gone"); // else standard output is closed outright
  QTest::newRow("reader of the pipe has gone, as with | head -1") << true;
  QTest::newRow("standard output closed") << false;
}

void TestWindowFaults::echo_into_a_closed_output() {
  QFETCH(bool, pipe_reader_gone);
  MainWindow& w = *window_;
  stand_in_.play("Connecting....\nWriting at 0x00080000... (50 %)\nDone\n");
  int pipe_ends[2] = {-1, -1};
  QCOMPARE(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ::close(pipe_ends[0]);
  {
    const StdoutSwap swap(pipe_reader_gone ? pipe_ends[1] : -1);
    start_run(QStringLiteral("NodeMCU"));
    QVERIFY(QTest::qWaitFor([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  }
  ::close(pipe_ends[1]);
  QVERIFY(boxes_->seen.isEmpty());
  QCOMPARE(w.output_text->toPlainText(),
           QStringLiteral("Connecting....\nWriting at 0x00080000... (50 %)\nDone\n"));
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
  QTest::addColumn<bool>("by_signal"); // the second run is quit by SIGTERM, else the close button
  QTest::newRow("quit with the close button") << false;
  QTest::newRow("quit with SIGTERM") << true;
}

void TestWindowFaults::unread_standard_output_holds_nothing_up() {
  // The program's standard output is a pipe that nobody reads, as a paused pager or a launcher
  // that keeps the pipe leaves it: the echo fills it within the first run. (The test's own
  // standard output, where Qt Test reports, stays as it is.)
  QFETCH(bool, by_signal);
  MainWindow& w = *window_;
  int pipe_ends[2] = {-1, -1};
  QCOMPARE(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const auto close_pipe = qScopeGuard([&w, &pipe_ends] {
    w.echo.reset();
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
  });
  w.echo = std::make_unique<Echo>(pipe_ends[1]);

  QByteArray output;
  for (int i = 0; output.size() < 1024 * 1024; ++i)
    output += "Writing at 0x" + QByteArray::number(i * 64, 16).rightJustified(8, '0') + "... (" +
              QByteArray::number(i % 100) + " %)\n";
  stand_in_.play(output);
  start_run(QStringLiteral("NodeMCU"));
  QVERIFY(QTest::qWaitFor([&w] { return w.flash_button->isEnabled(); }, limit_ms));
  QCOMPARE(w.output_text->toPlainText(), QString::fromLatin1(output));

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
}

QTEST_MAIN(TestWindowFaults)
#include "test_window_faults.moc"
