// Figures for the three places where a flash spends its time or memory: the image download,
// the tool's output loop, and the window's handling of each line. Run through bench/run.sh.
#include "fixtures.h"
#include "flash_run.h"
#include "window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>
#include <thread>

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Every operation does nothing, except that error boxes are printed to stderr as "box title:
// message", so a failed run still shows why.
WindowOperations quiet_operations() {
  return {.set_button_enabled = [](bool) {},
          .hide_output = [] {},
          .clear_output = [] {},
          .show_progress_and_output = [] {},
          .set_progress = [](double) {},
          .append_output = [](const QString&) {},
          .reset_ui = [] {},
          .show_error =
              [](const QString& title, const QString& message) {
                std::fprintf(stderr, "box %s: %s\n", qPrintable(title), qPrintable(message));
              }};
}

QByteArray tool_output(int lines) {
  QByteArray output;
  for (int i = 0; i < lines; ++i)
    output += "Writing at 0x" + QByteArray::number(i * 1024, 16).rightJustified(8, '0') + "... (" +
              QByteArray::number(i * 100 / lines) + " %)\r";
  return output + "Done\n";
}

void bench_download(const HttpsServer& server, const QTemporaryDir& temp, qint64 size) {
  RunContext run{
      .window = quiet_operations(), .network = server.network(), .temp_dir = temp.path()};
  const double rss_before = peak_rss_mib();
  QElapsedTimer timer;
  timer.start();
  // The server's /bytes/ path is asked for exactly `size` bytes, which the check below relies on.
  const auto path = download_firmware(server.url(QStringLiteral("/bytes/%1").arg(size)), run);
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  // A missing file, or one of another size than asked for, counts as a failure, and no rate or
  // growth is printed.
  if (!path || QFileInfo(*path).size() != size) {
    std::printf("download of %.0f MiB FAILED\n", mib);
    return;
  }
  // ru_maxrss is a high-water mark that never falls, so a download that stays below an earlier
  // peak shows a growth of 0.
  const double growth = peak_rss_mib() - rss_before;
  std::printf("download %6.0f MiB: %7.1f MiB/s, peak memory growth %5.1f MiB (%.4f of the image)\n",
              mib, mib / seconds, growth, growth / mib);
}

void bench_output_loop(const HttpsServer& server, const QTemporaryDir& temp, StandIn& stand_in,
                       int lines) {
  stand_in.play(tool_output(lines));
  RunContext run{.window = quiet_operations(),
                 .network = server.network(),
                 .temp_dir = temp.path(),
                 .echo = std::fopen("/dev/null", "w")};
  QElapsedTimer timer;
  timer.start();
  // The time covers the whole run through the catalogue's Bench entry, not the output loop alone,
  // so the printed lines/s is a lower bound for the loop.
  flash_firmware(QStringLiteral("Bench"), QStringLiteral("/dev/null"), run);
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  std::fclose(run.echo);
  std::printf("output loop, whole run with %d lines: %.2f s, %.0f lines/s\n", lines, seconds,
              lines / seconds);
}

// Lines through the real window from a worker thread, each append and bar update waited for.
void bench_window(int lines) {
  auto window = build_window();
  window->root.show();
  const WindowOperations operations = window_operations(*window);
  operations.show_progress_and_output();
  QEventLoop loop;
  QElapsedTimer timer;
  timer.start();
  std::thread worker([&] {
    for (int i = 0; i < lines; ++i) {
      operations.append_output(QStringLiteral("Writing at 0x%1... (%2 %)\n")
                                   .arg(i * 1024, 8, 16, QLatin1Char('0'))
                                   .arg(i * 100 / lines));
      operations.set_progress(i * 100.0 / lines);
    }
    // The quit is queued to the GUI thread after the worker's last call, so loop.exec() returns
    // only once every line has been handled, and join then returns at once.
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  std::printf("window, %d lines appended with the bar moved: %.1f us per line (%.0f lines/s), "
              "%d blocks kept\n",
              lines, seconds * 1e6 / lines, lines / seconds, window->output_text->blockCount());
}

} // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  HttpsServer server;
  // start() returns an empty string on success and otherwise the text of the problem.
  if (const QString problem = server.start(); !problem.isEmpty()) {
    std::fprintf(stderr, "%s\n", qPrintable(problem));
    return 1;
  }
  QTemporaryDir temp;
  StandIn stand_in;
  server.put(QStringLiteral("/bench.bin"), QByteArray(65536, 'x'));
  server.put_catalogue("{\"Bench\": {\"url\": \"" + server.url("/bench.bin").toUtf8() + "\"}}");

  // The first transfer sets up TLS and the HTTP client; only later growth is the download's.
  bench_download(server, temp, 1LL << 20);
  for (const qint64 size : {16LL << 20, 256LL << 20})
    bench_download(server, temp, size);
  bench_output_loop(server, temp, stand_in, 20000);
  bench_window(5000);
  return 0;
}
