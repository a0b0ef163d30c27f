// The program's own standard output and standard error, written without ever waiting for a
// reader: a paused pager, a stalled SSH session, or a launcher that keeps the pipe but never
// reads it, must not hold a flash or a quit up.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <mutex>

class Echo {
public:
  // What may wait for a reader that has fallen behind; beyond it, whole writes are dropped. One
  // write larger than this is still taken when nothing else waits.
  static constexpr qsizetype backlog_limit = 1024 * 1024;

  // `fd` stays the caller's: it is neither closed nor switched to non-blocking mode, since a
  // standard stream's open file is shared with the shell that started the program. What `fd`
  // is now decides how it is written: a pipe or a terminal through a non-blocking open file of
  // the echo's own for the same pipe or terminal (none to be had: no echo), a socket with
  // non-blocking sends, a regular file as it stands (it takes what it is given without waiting
  // for anybody). A closed `fd` is written nowhere.
  explicit Echo(int fd);
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;
  ~Echo();

  // Writes what the descriptor takes now and keeps the rest for later. `bytes` is kept or
  // dropped whole, so that what is written stays whole lines when it is given whole lines.
  void write(QByteArrayView bytes);
  // The lines dropped since the last call.
  qint64 take_dropped_lines();

private:
  // How the bytes go out, chosen once from what the descriptor is.
  enum class Way {
    own_file, // our own non-blocking open file of the same pipe or terminal
    send,     // a socket: send() with MSG_DONTWAIT
    as_it_is, // a regular file or a block device, which never waits for a reader
  };

  void drain();
  // Writes some of what waits without blocking: the bytes taken, or -1 with errno set.
  qsizetype write_some(const char* data, qsizetype size);

  const int fd_;
  int own_fd_ = -1;
  Way way_ = Way::as_it_is;
  std::mutex mutex_;
  QByteArray backlog_;
  qsizetype sent_ = 0; // of the backlog, already written
  qint64 dropped_lines_ = 0;
  bool gone_ = false; // nobody will ever read: the reader has gone, or the descriptor is closed
};
