// Many whole runs in a row through one window, watching the process for what a leak would
// leave behind: memory, open files and threads. A leak is what grows with the number of runs,
// or what a run of ours leaves behind; Qt's own helpers that come and go are named and bounded.
#include "advice.h"
#include "window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <unistd.h>

namespace {

#ifdef FLASHER_SANITIZER_BUILD
// Under the sanitizers the runs are there to find bad memory accesses, which a few dozen do;
// freed memory is held back on purpose there, so resident memory says nothing of leaks.
constexpr int measured_runs = 20;
constexpr bool resident_memory_tells = false;
#else
constexpr int measured_runs = 45;
constexpr bool resident_memory_tells = true;
#endif
constexpr int warm_up_runs = 10; // caches, fonts and TLS set up once do not count as growth
constexpr int run_limit_ms = 30000;
// A thread ends a moment after QThread::wait() has returned (Qt's threads are detached), and a
// new one runs under the process's name until it has named itself.
constexpr int settle_limit_ms = 5000;
// Resident memory grows now and then by a few hundred KiB (the allocator's arenas, Qt's caches),
// but not in every stretch of runs; a leak grows it in both halves of the measured runs, by
// more than this in each for a leak of a run's image (64 KiB): some 2.8 MiB.
constexpr qint64 growth_per_half_limit_kib = 512;

// The name Qt gives the threads of its pools. QPainter shares large fills and image conversions
// out among them; they start when drawing is busy and end after half a minute without work, so
// their number follows the load of the machine, never the number of runs.
const QString pooled_thread = QStringLiteral("Thread (pooled)");

// The soak's stand-in for the flashing tool: the same output as the Python one plays, without
// its fifty milliseconds of start-up in every run.
constexpr char quick_stand_in[] = R"(#!/bin/sh
if [ "$1" = version ]; then echo "esptool.py v4.5.1"; exit 0; fi
echo $$ >> "$STANDIN_LOG.starts"
exec cat "$STANDIN_PLAY"
)";

struct Footprint {
  qint64 resident_kib = 0;
  QMap<QString, int> threads; // by name
  QMap<QString, int> files;   // by kind: "pipe", "socket", "anon_inode:[eventfd]", a path
};

QString file_kind(const QString& target) {
  // A pipe's or a socket's number changes with every one made; its kind is what counts.
  for (const char* kind : {"pipe:", "socket:"})
    if (target.startsWith(QLatin1String(kind)))
      return QString::fromLatin1(kind).chopped(1);
  return target;
}

Footprint footprint() {
  Footprint now;
  now.resident_kib = process_status("VmRSS");
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly)) // a thread that has just ended has nothing to read
      ++now.threads[QString::fromLocal8Bit(comm.readAll().trimmed())];
  }
  const QDir descriptors(QStringLiteral("/proc/self/fd"));
  for (const QString& fd :
       descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    char target[4096];
    const QByteArray link = QFile::encodeName(descriptors.filePath(fd));
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    if (length > 0) // the listing's own descriptor is gone by now
      ++now.files[file_kind(QString::fromLocal8Bit(target, length))];
  }
  return now;
}

// What `after` holds beyond `before`, as "2 x name"; the names of `skip` aside.
QStringList more_than(const QMap<QString, int>& after, const QMap<QString, int>& before,
                      const QString& skip) {
  QStringList more;
  for (auto it = after.cbegin(); it != after.cend(); ++it)
    if (it.key() != skip && it.value() > before.value(it.key()))
      more.append(QStringLiteral("%1 x %2").arg(it.value() - before.value(it.key())).arg(it.key()));
  return more;
}

const QString eventfd = QStringLiteral("anon_inode:[eventfd]");

// What `after` has that `before` had not, beyond Qt's pooled threads and the one descriptor
// each of them wakes up by; empty when nothing was left behind.
QStringList left_behind(const Footprint& before, const Footprint& after) {
  QStringList problems;
  if (const QStringList more = more_than(after.threads, before.threads, pooled_thread);
      !more.isEmpty())
    problems.append(QStringLiteral("threads left behind: ") + more.join(QStringLiteral(", ")));
  // Each pool is at most as large as the machine has processors.
  if (after.threads.value(pooled_thread) > QThread::idealThreadCount())
    problems.append(QStringLiteral("%1 pooled threads").arg(after.threads.value(pooled_thread)));
  if (const QStringList more = more_than(after.files, before.files, eventfd); !more.isEmpty())
    problems.append(QStringLiteral("files left open: ") + more.join(QStringLiteral(", ")));
  const int new_pooled =
      std::max(0, after.threads.value(pooled_thread) - before.threads.value(pooled_thread));
  if (after.files.value(eventfd) - before.files.value(eventfd) > new_pooled)
    problems.append(QStringLiteral("event descriptors left open: %1 -> %2 with %3 more pooled "
                                   "threads")
                        .arg(before.files.value(eventfd))
                        .arg(after.files.value(eventfd))
                        .arg(new_pooled));
  return problems;
}

QString describe(const Footprint& footprint) {
  const QMap<QString, int> none;
  return QStringLiteral("%1 KiB; threads: %2; files: %3")
      .arg(footprint.resident_kib)
      .arg(more_than(footprint.threads, none, {}).join(QStringLiteral(", ")),
           more_than(footprint.files, none, {}).join(QStringLiteral(", ")));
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
  const QString tool_folder = temp.filePath(QStringLiteral("tool"));
  QVERIFY(QDir().mkpath(tool_folder));
  const QString tool = tool_folder + QStringLiteral("/esptool.py");
  write_file(tool, quick_stand_in);
  QVERIFY(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QFile::encodeName(tool_folder) + ':' + path);
  const auto restore_path = qScopeGuard([&path] { qputenv("PATH", path); });

  server.put_board(QStringLiteral("NodeMCU"), QStringLiteral("/nodemcu.bin"),
                   firmware_image(64 * 1024));
  QByteArray output = "esptool.py v4.5.1\nConnecting....\n";
  for (int address = 0; address <= 0x100000; address += 0x8000)
    output += QStringLiteral("Writing at 0x%1... (%2 %)\n")
                  .arg(address, 8, 16, QLatin1Char('0'))
                  .arg(address * 100 / 0x100000)
                  .toLatin1();
  output += "Wrote 65536 bytes at 0x00000000 in 0.1 seconds.\nHash of data verified.\n"
            "Leaving...\nHard resetting via RTS pin...\nDone\n";
  stand_in.play(output);
  const QString flashed = success_line(QStringLiteral("NodeMCU"), 64 * 1024, true) + '\n';

  // The tool's lines are echoed into a file, which never keeps anything waiting: a backlog for a
  // slow reader of the test's own output would look like a leak.
  QFile echo_file(temp.filePath(QStringLiteral("echo")));
  QVERIFY(echo_file.open(QIODevice::WriteOnly));
  const auto window = open_window(server, temp.path());
  QVERIFY(window);
  window->session.echo = std::make_unique<Echo>(echo_file.handle());
  BoxAnswerer boxes;
  window->board_dropdown->setEditText(QStringLiteral("NodeMCU"));
  window->port_dropdown->setEditText(QStringLiteral("/dev/ttyUSB0"));

  // Between runs, once the run's worker is collected.
  const auto between_runs = [&window](const std::function<bool(const Footprint&)>& settled) {
    Footprint now;
    wait_in_event_loop(
        [&] {
          if (window->session.worker() != nullptr)
            return false;
          now = footprint();
          return settled(now);
        },
        settle_limit_ms);
    return now;
  };
  const auto one_run = [&window, &flashed](int run) {
    QTest::mouseClick(window->flash_button, Qt::LeftButton);
    if (!wait_in_event_loop([&] { return window->flash_button->isEnabled(); }, run_limit_ms))
      return QStringLiteral("run %1 did not end").arg(run);
    if (!window->output_text->toPlainText().endsWith("Done\n" + flashed))
      return QStringLiteral("run %1 went wrong").arg(run);
    return QString();
  };

  const int runs = warm_up_runs + 2 * measured_runs;
  Footprint before;
  Footprint middle;
  QElapsedTimer clock;
  for (int run = 1; run <= runs; ++run) {
    if (run == warm_up_runs + 1) {
      before = between_runs([](const Footprint&) { return true; });
      clock.start();
    }
    if (run == warm_up_runs + measured_runs + 1)
      middle = between_runs(
          [&before](const Footprint& now) { return left_behind(before, now).isEmpty(); });
    const QString failure = one_run(run);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
  }
  const qint64 elapsed = clock.elapsed();
  const Footprint after =
      between_runs([&before](const Footprint& now) { return left_behind(before, now).isEmpty(); });
  QVERIFY(boxes.seen.isEmpty());
  QCOMPARE(stand_in.starts(), runs);

  qInfo("%d runs after %d to warm up, %.1f ms a run", runs - warm_up_runs, warm_up_runs,
        static_cast<double>(elapsed) / (runs - warm_up_runs));
  qInfo("before: %s", qPrintable(describe(before)));
  qInfo("after: %s", qPrintable(describe(after)));
  const QStringList problems = left_behind(before, middle) + left_behind(before, after);
  QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
  if (resident_memory_tells) {
    // What a leak keeps grows in both halves; what is set up once, in one of them at most.
    const qint64 first_half = middle.resident_kib - before.resident_kib;
    const qint64 second_half = after.resident_kib - middle.resident_kib;
    qInfo("resident memory grew by %lld KiB in the first half of the runs, %lld KiB in the second",
          first_half, second_half);
    QVERIFY2(std::min(first_half, second_half) <= growth_per_half_limit_kib,
             qPrintable(QStringLiteral("%1 KiB -> %2 KiB -> %3 KiB")
                            .arg(before.resident_kib)
                            .arg(middle.resident_kib)
                            .arg(after.resident_kib)));
  }
}

QTEST_MAIN(TestSoak)
#include "test_soak.moc"
