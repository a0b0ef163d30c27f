// The image file's system calls: the checks before it is written, the lock, buffered writes
// and the read back.
#include "image_file.h"

#include "system_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How much of the image is gathered before it is written to the file: one system call per
// 8 KiB piece costs more than the copy into the buffer.
constexpr size_t write_buffer_size = 256 * 1024;

} // namespace

FirmwareImage& FirmwareImage::operator=(FirmwareImage&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    remove_at_end_ = std::exchange(other.remove_at_end_, false);
  }
  return *this;
}

void FirmwareImage::release() {
  if (fd_ < 0)
    return;
  if (remove_at_end_)
    ::unlink(QFile::encodeName(path_).constData());
  // Closing the last descriptor of the file releases the lock.
  ::close(std::exchange(fd_, -1));
}

ImageFile::ImageFile(QString path)
    : path_(std::move(path)), buffer_(std::make_unique<char[]>(write_buffer_size)) {}

bool ImageFile::open() {
  const QByteArray name = QFile::encodeName(path_);
  const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) {
    // With O_NOFOLLOW, ELOOP means that the name itself is a symbolic link; with O_NONBLOCK,
    // ENXIO means a FIFO or a device.
    if (errno == ELOOP)
      return fail(QStringLiteral("it is a symbolic link, which is not followed"));
    return fail(errno == ENXIO ? QStringLiteral("it is not a regular file") : system_reason(errno));
  }
  image_ = FirmwareImage(path_, fd, false);
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return fail(system_reason(errno));
  if (!S_ISREG(status.st_mode))
    return fail(QStringLiteral("it is not a regular file"));
  if (status.st_uid != ::geteuid())
    return fail(QStringLiteral("it belongs to another user"));
  if (status.st_nlink > 1)
    return fail(QStringLiteral("it has more than one hard link, which is refused"));
  // Taken before the file is cut to length, so that a tool that reads it now keeps its image.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? open_file_beside() : fail(system_reason(errno));
  if ((status.st_mode & 07777) != (S_IRUSR | S_IWUSR) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
    return fail(system_reason(errno));
  if (::ftruncate(fd, 0) != 0)
    return fail(system_reason(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(system_reason(errno));
  return true;
}

size_t ImageFile::write(const char* data, size_t size) {
  if (fd() < 0 && (!problem_.isEmpty() || !open()))
    return 0;
  if (pending_ + size > write_buffer_size && !flush())
    return 0;
  if (size > write_buffer_size)
    return write_out(data, size) ? size : 0;
  std::memcpy(buffer_.get() + pending_, data, size);
  pending_ += size;
  return size;
}

void ImageFile::finish(bool complete) {
  if (complete && fd() < 0 && problem_.isEmpty())
    open();
  if (fd() < 0 || (pending_ > 0 && !flush()))
    return;
  // A full disk on a network file system may only show when the file is closed. The file
  // stays open to hold the lock, so a duplicate is closed instead: every close writes out.
  const int probe = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
  if (probe < 0 || (::close(probe) != 0 && errno != EINTR))
    fail(system_reason(errno));
}

bool ImageFile::read_back(ImageCheck& check, QCryptographicHash* sum) {
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd(), buffer_.get(), write_buffer_size, at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(system_reason(errno), QStringLiteral("cannot read back"));
    if (n == 0)
      return true;
    check.feed(QByteArrayView(buffer_.get(), n));
    if (sum != nullptr)
      sum->addData(QByteArrayView(buffer_.get(), n));
    at += n;
  }
}

// Another run of this user flashes firmware.bin now. The new file's name did not exist before
// (so no link is followed), and the file is its owner's alone from the start.
bool ImageFile::open_file_beside() {
  QByteArray name = QFile::encodeName(
      QDir(QFileInfo(path_).path()).filePath(QStringLiteral("firmware-XXXXXX.bin")));
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0)
    return fail(QStringLiteral("another run of yours is flashing it, and no file of this run's "
                               "own could be made beside it: ") +
                system_reason(errno));
  path_ = QFile::decodeName(name);
  image_ = FirmwareImage(path_, fd, true);
  return true;
}

// Closes the file: what was written of firmware.bin stays, a file of the run's own goes.
bool ImageFile::fail(const QString& reason, const QString& what) {
  if (problem_.isEmpty())
    problem_ = QStringLiteral("%1 %2: %3").arg(what, QDir::toNativeSeparators(path_), reason);
  pending_ = 0;
  image_ = FirmwareImage();
  return false;
}

bool ImageFile::write_out(const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd(), data + written, size - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return fail(n < 0 ? system_reason(errno) : QStringLiteral("nothing could be written"));
    written += static_cast<size_t>(n);
  }
  return true;
}

bool ImageFile::flush() {
  return write_out(buffer_.get(), std::exchange(pending_, 0));
}
