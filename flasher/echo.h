// The program's own standard output and standard error, written without ever waiting for a
// reader: a paused pager, a stalled SSH session, or a launcher that keeps the pipe but never
// reads it, must not hold a flash or a quit up.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <memory>
#include <mutex>

class QSocketNotifier;

class Echo {
public:
  // What may wait for a reader that has fallen behind; beyond it, whole writes are dropped. One
  // write larger than this is still taken when nothing else waits.
  static constexpr qsizetype backlog_limit = 1024 * 1024;

  // `fd` stays the caller's, neither closed nor made non-blocking: the shell that started the
  // program shares its open file. How it is written is chosen from what it is (WriteMethod); a
  // closed one, or a terminal this process may not open again, is written nowhere (refused()).
  // What waits goes out from the event loop of the thread that makes the echo.
  explicit Echo(int fd);
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;
  // Finishes the echo (see finish()).
  ~Echo();

  // Writes what the descriptor takes now and keeps the rest for later. `bytes` is kept or
  // dropped whole, and goes out in pieces that end at a line end where it has one, so that what
  // is written stays whole lines when it is given whole lines; a line longer than PIPE_BUF goes
  // in pieces of that size.
  void write(QByteArrayView bytes);
  // The lines dropped since the last call: left out because too much was waiting, or still
  // waiting when the echo was finished. A line that waits is not dropped, as it may still go out.
  qint64 take_dropped_lines();
  // Whether the stream is open but the echo writes nothing to it, as no way of writing to it
  // without the risk of waiting for good is left: another user's terminal, say.
  bool refused() const { return refused_; }
  // The echo's end: what still waits has a last chance to go out where the stream takes each
  // piece whole or not at all (a pipe); the rest counts as dropped. Nothing is written
  // afterwards.
  void finish();

private:
  // How the bytes go out, chosen once from what the descriptor is.
  enum class WriteMethod {
    reopened,     // a pipe or terminal, through a non-blocking open file of the echo's own
    room_in_pipe, // a pipe it may not open (another user's): a PIPE_BUF piece once poll() says
                  // there is room, which the pipe then takes whole
    socket_send,  // a socket: send() with MSG_DONTWAIT
    plain_write,  // a regular file or a block device, which never waits for a reader
  };

  // Each with `mutex_` held. Writes what waits, as far as the stream takes it now.
  void drain();
  qsizetype next_piece() const;
  // Writes some of what waits without blocking: the bytes taken, or -1 with errno set.
  qsizetype write_some(const char* data, qsizetype size);
  // Whether the notifier is to be switched on, which the caller does once `mutex_` is released.
  bool wants_watching();
  void watch();
  void on_writable();

  const int fd_;
  int reopened_fd_ = -1;
  WriteMethod method_ = WriteMethod::plain_write;
  bool pipe_ = false; // takes a piece of at most PIPE_BUF bytes whole or not at all
  bool refused_ = false;
  std::mutex mutex_;
  QByteArray backlog_;
  qsizetype sent_ = 0; // of the backlog, already written
  qint64 dropped_lines_ = 0;
  bool gone_ = false; // nothing more is written: the reader has gone, the descriptor is closed,
                      // the stream refused, or the echo finished
  // Says when the stream has room again while something waits. Made on the echo's own thread
  // and only switched there; `watching_` (under `mutex_`) says whether it is on or asked to be.
  std::unique_ptr<QSocketNotifier> writable_;
  bool watching_ = false;
};
