// Writes to a standard stream only what it takes at once, by a way that cannot block: even after
// poll() reports room, a blocking write to a terminal whose reader has stopped waits for good.
#include "echo.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// A pipe takes a write of at most this many bytes whole or not at all, and takes it without
// waiting once poll() has said it has room: room is a free page, and this is a page.
constexpr qsizetype pipe_piece = PIPE_BUF;

// Held from poll() to write() on a pipe written as it stands. Standard output and standard
// error are often one pipe (2>&1), each with an echo of its own: were both told of the same
// free page, the second write would wait for the reader.
std::mutex& room_in_pipe_mutex() {
  static std::mutex mutex;
  return mutex;
}

qint64 count_lines(const char* begin, const char* end) {
  return std::count(begin, end, '\n');
}

} // namespace

Echo::Echo(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    gone_ = true; // closed
    return;
  }
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
    method_ = WriteMethod::plain_write;
    return;
  }
  int watched = fd;
  if (S_ISSOCK(info.st_mode)) {
    method_ = WriteMethod::socket_send; // a desktop session's journal, for one
  } else {
    // A pipe, a FIFO, a terminal or another device, opened again through /proc: that gives an
    // open file of our own for the same object, whose O_NONBLOCK concerns nobody else. Without
    // O_NOCTTY a terminal opened so could become the program's controlling terminal.
    pipe_ = S_ISFIFO(info.st_mode);
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    reopened_fd_ = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reopened_fd_ >= 0) {
      method_ = WriteMethod::reopened;
      watched = reopened_fd_;
    } else if (errno == ENXIO) {
      gone_ = true; // nobody has the pipe open for reading
      return;
    } else if (pipe_) {
      method_ = WriteMethod::room_in_pipe; // another user's pipe, or no /proc
    } else {
      // A terminal or a device that this process may write to but not open, such as another
      // user's: a blocking write there can wait for good, so there is no echo rather than a run
      // that may never end.
      refused_ = true;
      gone_ = true;
      return;
    }
  }
  // Without an event loop on this thread there is nobody to be told; what waits then goes out
  // with the next write.
  if (QAbstractEventDispatcher::instance() == nullptr)
    return;
  writable_ = std::make_unique<QSocketNotifier>(watched, QSocketNotifier::Write);
  writable_->setEnabled(false);
  QObject::connect(writable_.get(), &QSocketNotifier::activated, writable_.get(),
                   [this] { on_writable(); });
}

Echo::~Echo() {
  finish();
  // Before the descriptor it watches is closed.
  writable_.reset();
  if (reopened_fd_ >= 0)
    ::close(reopened_fd_);
}

void Echo::write(QByteArrayView bytes) {
  {
    const std::lock_guard lock(mutex_);
    if (gone_ || bytes.isEmpty())
      return;
    // Whatever size, a write is taken while nothing waits, so the backlog holds at most the
    // limit or one write.
    const qsizetype waiting = backlog_.size() - sent_;
    if (waiting > 0 && waiting + bytes.size() > backlog_limit)
      dropped_lines_ += count_lines(bytes.begin(), bytes.end());
    else
      backlog_.append(bytes);
    drain();
    if (!wants_watching())
      return;
  }
  watch();
}

qint64 Echo::take_dropped_lines() {
  const std::lock_guard lock(mutex_);
  return std::exchange(dropped_lines_, 0);
}

void Echo::finish() {
  const std::lock_guard lock(mutex_);
  // A pipe takes each piece whole or not at all. A terminal or a socket may take part of one,
  // and a line cut short now would stay so.
  if (pipe_)
    drain();
  if (!gone_)
    dropped_lines_ +=
        count_lines(backlog_.constData() + sent_, backlog_.constData() + backlog_.size());
  backlog_.clear();
  sent_ = 0;
  gone_ = true;
}

bool Echo::wants_watching() {
  if (writable_ == nullptr || watching_ || gone_ || sent_ == backlog_.size())
    return false;
  watching_ = true;
  return true;
}

void Echo::watch() {
  QSocketNotifier* const notifier = writable_.get();
  if (notifier->thread() == QThread::currentThread())
    notifier->setEnabled(true);
  else // gone with the notifier, should the echo end first
    QMetaObject::invokeMethod(
        notifier, [notifier] { notifier->setEnabled(true); }, Qt::QueuedConnection);
}

void Echo::on_writable() {
  const std::lock_guard lock(mutex_);
  drain();
  if (gone_ || sent_ == backlog_.size()) {
    watching_ = false;
    writable_->setEnabled(false);
  }
}

qsizetype Echo::next_piece() const {
  const qsizetype waiting = backlog_.size() - sent_;
  if (waiting <= pipe_piece)
    return waiting;
  // Up to the last line end that fits; a longer line goes a piece at a time.
  const QByteArrayView fits(backlog_.constData() + sent_, pipe_piece);
  const qsizetype last_line_end = fits.lastIndexOf('\n');
  return last_line_end >= 0 ? last_line_end + 1 : pipe_piece;
}

qsizetype Echo::write_some(const char* data, qsizetype size) {
  const auto length = static_cast<size_t>(size);
  switch (method_) {
  case WriteMethod::reopened:
    return ::write(reopened_fd_, data, length);
  case WriteMethod::room_in_pipe: {
    const std::lock_guard lock(room_in_pipe_mutex());
    pollfd room{fd_, POLLOUT, 0};
    if (::poll(&room, 1, 0) < 0)
      return -1;
    if (room.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      errno = EPIPE; // the reader has gone
      return -1;
    }
    if (!(room.revents & POLLOUT)) {
      errno = EAGAIN;
      return -1;
    }
    return ::write(fd_, data, std::min(length, static_cast<size_t>(pipe_piece)));
  }
  case WriteMethod::socket_send:
    return ::send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  case WriteMethod::plain_write:
    break;
  }
  return ::write(fd_, data, length);
}

void Echo::drain() {
  while (sent_ < backlog_.size() && !gone_) {
    const qsizetype written = write_some(backlog_.constData() + sent_, next_piece());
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
