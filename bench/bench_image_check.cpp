// What the check of a downloaded image costs a run, for bench/run: the file read back from the
// start in pieces of the download's buffer and judged as an image for a board of 16 MiB of
// flash, beside the same file only read. The file is read once before the timing, so both find
// it where a run does, just written, in the page cache. Prints milliseconds.
//   bench_image_check FILE
#include "image_check.h"

#include <QElapsedTimer>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// As the download's own buffer.
constexpr size_t piece_size = 256 * 1024;

// Reads `fd` from its start, handing each piece to `take`; false when a read failed.
template <typename Take> bool read_whole(int fd, char* buffer, Take take) {
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, piece_size, at);
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    take(QByteArrayView(buffer, n));
    at += n;
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto buffer = std::make_unique<char[]>(piece_size);
  const ImageTarget target{.board = QStringLiteral("Bench"),
                           .flash_size = QStringLiteral("16MB"),
                           .flash_size_given = true};
  qint64 bytes = 0;
  if (!read_whole(fd, buffer.get(), [&bytes](QByteArrayView piece) { bytes += piece.size(); }))
    return 1;

  QElapsedTimer timer;
  timer.start();
  ImageCheck check;
  if (!read_whole(fd, buffer.get(), [&check](QByteArrayView piece) { check.feed(piece); }))
    return 1;
  const QString problem = check.problem({QStringLiteral("bench"), {}}, target);
  const double check_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;

  timer.restart();
  qint64 read = 0;
  if (!read_whole(fd, buffer.get(), [&read](QByteArrayView piece) { read += piece.size(); }))
    return 1;
  const double read_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  ::close(fd);

  if (!problem.isEmpty()) {
    std::fprintf(stderr, "%s\n", qPrintable(problem));
    return 1;
  }
  std::printf("check_ms %.4f read_ms %.4f bytes %lld\n", check_ms, read_ms,
              static_cast<long long>(bytes));
  return 0;
}
