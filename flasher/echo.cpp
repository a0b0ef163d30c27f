// Writes to a standard stream only as much as it can take at once: poll for room, then pieces
// of at most PIPE_BUF bytes, which a pipe with room takes whole without blocking.
#include "echo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>
#include <utility>

Echo::Echo(int fd) : fd_(fd) {}

Echo::~Echo() {
  // One last try for whatever is still waiting; a reader that is not reading loses it.
  const std::lock_guard lock(mutex_);
  drain();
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

void Echo::drain() {
  while (sent_ < backlog_.size() && !gone_) {
    pollfd room{fd_, POLLOUT, 0};
    const int ready = ::poll(&room, 1, 0);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    if (room.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      gone_ = true;
      break;
    }
    const size_t piece = std::min<size_t>(PIPE_BUF, static_cast<size_t>(backlog_.size() - sent_));
    const ssize_t written = ::write(fd_, backlog_.constData() + sent_, piece);
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    if (written <= 0) {
      gone_ = true; // a closed pipe (SIGPIPE is ignored), a closed descriptor, a full disk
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
