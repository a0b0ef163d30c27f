// One image download through the program's own download function, for bench/run: prints the
// seconds it took (the image read back and checked included, as in a run, for a board of
// 16 MiB of flash), the bytes written and the process's peak resident memory. The peak is the
// kernel's VmHWM: getrusage's figure would also count the memory of the process that started
// this one, which Linux carries over across exec.
//   bench_download URL CA_FILE TEMP_DIR
#include "firmware_source.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <curl/curl.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL CA_FILE TEMP_DIR\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  SourceContext run;
  run.show_error = [](const QString& title, const QString& message) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(message));
  };
  run.network.ca_file = QString::fromLocal8Bit(argv[2]);
  run.temp_dir = QString::fromLocal8Bit(argv[3]);
  QElapsedTimer timer;
  timer.start();
  const ImageTarget target{.board = QStringLiteral("Bench"),
                           .flash_size = QStringLiteral("16MB"),
                           .flash_size_given = true};
  const auto image = download_firmware(QString::fromLocal8Bit(argv[1]), target, run);
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  if (!image)
    return 1;
  long peak_kib = -1;
  QFile status(QStringLiteral("/proc/self/status"));
  if (status.open(QIODevice::ReadOnly))
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("VmHWM:"))
        peak_kib = line.mid(6).trimmed().split(' ').value(0).toLong();
  std::printf("seconds %.6f bytes %lld peak_rss_kib %ld\n", seconds,
              static_cast<long long>(QFileInfo(image->path()).size()), peak_kib);
  curl_global_cleanup();
  return 0;
}
