// Writes to a standard stream only as much as it takes at once. A blocking write can wait for
// good even after poll() reports room: a terminal takes fewer bytes than a pipe promises, and
// stops taking any when its reader stops. So the bytes go out through something that cannot
// block, chosen by what the stream is, and never through a mode change of the stream's own open
// file, which the shell that started the program shares.
#include "echo.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

Echo::Echo(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    gone_ = true; // closed
    return;
  }
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
    way_ = Way::as_it_is;
    return;
  }
  if (S_ISSOCK(info.st_mode)) {
    way_ = Way::send; // a desktop session's journal, for one
    return;
  }
  // A pipe, a FIFO, a terminal or another device, opened again through /proc: that gives an
  // open file of our own for the same object, whose O_NONBLOCK concerns nobody else. Without
  // O_NOCTTY a terminal opened so could become the program's controlling terminal.
  const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
  own_fd_ = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own_fd_ >= 0) {
    way_ = Way::own_file;
    return;
  }
  // ENXIO: nobody has the pipe open for reading. Otherwise it is a terminal or a pipe that this
  // process may write to but not open, such as another user's: a blocking write there can wait
  // for good, so there is no echo rather than a run that may never end.
  gone_ = true;
}

Echo::~Echo() {
  {
    // One last try for whatever is still waiting; a reader that is not reading loses it.
    const std::lock_guard lock(mutex_);
    drain();
  }
  if (own_fd_ >= 0)
    ::close(own_fd_);
}

void Echo::write(QByteArrayView bytes) {
  const std::lock_guard lock(mutex_);
  if (gone_ || bytes.isEmpty())
    return;
  // Whatever size, a write is taken while nothing waits, so the backlog holds at most the limit
  // or one write.
  const qsizetype waiting = backlog_.size() - sent_;
  if (waiting > 0 && waiting + bytes.size() > backlog_limit)
    dropped_lines_ += std::count(bytes.begin(), bytes.end(), '\n');
  else
    backlog_.append(bytes);
  drain();
}

qint64 Echo::take_dropped_lines() {
  const std::lock_guard lock(mutex_);
  return std::exchange(dropped_lines_, 0);
}

qsizetype Echo::write_some(const char* data, qsizetype size) {
  const auto length = static_cast<size_t>(size);
  switch (way_) {
  case Way::own_file:
    return ::write(own_fd_, data, length);
  case Way::send:
    return ::send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  case Way::as_it_is:
    break;
  }
  return ::write(fd_, data, length);
}

void Echo::drain() {
  while (sent_ < backlog_.size() && !gone_) {
    const qsizetype written = write_some(backlog_.constData() + sent_, backlog_.size() - sent_);
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    if (written <= 0) {
      gone_ = true; // a closed pipe (SIGPIPE is ignored), a hung-up terminal, a full disk
      break;
    }
    sent_ += written;
  }
  if (gone_ || sent_ == backlog_.size()) {
    backlog_.clear();
    sent_ = 0;
  } else if (sent_ > backlog_limit / 2) {
    backlog_.remove(0, sent_);
    sent_ = 0;
  }
}
