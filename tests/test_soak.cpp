// Two hundred whole runs in a row through one window, watching the process for what a leak
// would leave behind: memory, open files and threads.
#include "advice.h"
#include "fixtures.h"
#include "window.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

#ifdef FLASHER_SANITIZER_BUILD
// Under the sanitizers the runs are there to find bad memory accesses, which a few dozen do;
// freed memory is held back on purpose there, so resident memory says nothing of leaks.
constexpr int runs = 50;
constexpr bool resident_memory_tells = false;
#else
constexpr int runs = 200;
constexpr bool resident_memory_tells = true;
#endif
constexpr int warm_up_runs = 10; // caches, fonts and TLS set up once do not count as growth
constexpr int run_limit_ms = 30000;

struct Footprint {
  qint64 resident_kib = 0;
  int open_files = 0;
  int threads = 0;
};

Footprint footprint() {
  Footprint now;
  now.resident_kib = process_status("VmRSS");
  now.threads = static_cast<int>(process_status("Threads"));
  now.open_files = static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                                        .size());
  return now;
}

} // namespace

class TestSoak : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void many_runs_leave_nothing_behind();
};

void TestSoak::many_runs_leave_nothing_behind() {
  QApplication::setQuitOnLastWindowClosed(false);
  HttpsServer server;
  const QString problem = server.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  StandIn stand_in;
  QTemporaryDir temp;
  QVERIFY(temp.isValid());
  server.put_board(QStringLiteral("NodeMCU"), QStringLiteral("/nodemcu.bin"),
                   firmware_image(64 * 1024));
  QByteArray output = "esptool.py v4.5.1\nConnecting....\n";
  for (int address = 0; address <= 0x100000; address += 0x8000)
    output += QStringLiteral("Writing at 0x%1... (%2 %)\n")
                  .arg(address, 8, 16, QLatin1Char('0'))
                  .arg(address * 100 / 0x100000)
                  .toLatin1();
  output += "Leaving...\nHard resetting via RTS pin...\nDone\n";
  stand_in.play(output);
  const QString flashed = success_line(QStringLiteral("NodeMCU"), 64 * 1024, false) + '\n';

  const auto window = open_window(server, temp.path());
  QVERIFY(window);
  BoxAnswerer boxes;
  window->board_dropdown->setEditText(QStringLiteral("NodeMCU"));
  window->port_dropdown->setEditText(QStringLiteral("/dev/ttyUSB0"));

  Footprint before;
  QElapsedTimer clock;
  for (int run = 1; run <= runs; ++run) {
    if (run == warm_up_runs + 1) {
      before = footprint();
      clock.start();
    }
    QTest::mouseClick(window->flash_button, Qt::LeftButton);
    QVERIFY2(wait_in_event_loop([&] { return window->flash_button->isEnabled(); }, run_limit_ms),
             qPrintable(QStringLiteral("run %1 did not end").arg(run)));
    QVERIFY2(window->output_text->toPlainText().endsWith("Done\n" + flashed),
             qPrintable(QStringLiteral("run %1 went wrong").arg(run)));
  }
  const qint64 elapsed = clock.elapsed();
  const Footprint after = footprint();
  QVERIFY(boxes.seen.isEmpty());
  QCOMPARE(stand_in.starts(), runs);

  qInfo("%d runs after %d to warm up, %.1f ms a run", runs - warm_up_runs, warm_up_runs,
        static_cast<double>(elapsed) / (runs - warm_up_runs));
  // Generous bounds, which a leak of one file or one thread per run would still exceed by far;
  // keeping a run's output or image (64 KiB) would show as over 12 MiB.
  const QByteArray figures = QStringLiteral("%1 KiB -> %2 KiB, %3 -> %4 files, %5 -> %6 threads")
                                 .arg(before.resident_kib)
                                 .arg(after.resident_kib)
                                 .arg(before.open_files)
                                 .arg(after.open_files)
                                 .arg(before.threads)
                                 .arg(after.threads)
                                 .toUtf8();
  qInfo("%s", figures.constData());
  if (resident_memory_tells)
    QVERIFY2(after.resident_kib - before.resident_kib < 24 * 1024, figures.constData());
  QVERIFY2(after.open_files - before.open_files <= 3, figures.constData());
  QVERIFY2(after.threads - before.threads <= 2, figures.constData());
}

QTEST_MAIN(TestSoak)
#include "test_soak.moc"
