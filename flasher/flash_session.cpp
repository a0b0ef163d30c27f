// The window's flash runs; see flash_session.h. Linux code, as the program is: the termination
// signals reach the event loop through a pipe2 self-pipe.
#include "flash_session.h"

#include "flash_run.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QWidget>
#include <csignal>
#include <fcntl.h>
#include <utility>

namespace {

// Written to by the signal handler, which may do little more than write(2); read on the GUI
// thread. One per process, as signal dispositions are.
int termination_pipe[2] = {-1, -1};

void on_termination_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(termination_pipe[1], &byte, 1);
}

} // namespace

FlashSession::FlashSession(QWidget& window) : window_(window) {}

FlashSession::~FlashSession() {
  if (worker_) {
    // Only reached when the window goes away by some other path than closing it. The run may be
    // waiting for an operation queued to the window's thread, so those are served (and, as the
    // session is stopping, skipped) while it winds down.
    stopping_ = true;
    while (!worker_->wait(50))
      QCoreApplication::sendPostedEvents(&window_, QEvent::MetaCall);
    worker_.reset();
  }
  // The tool's lines still waiting for a reader have their last chance; standard error says how
  // many of them it could not take.
  echo->finish();
  report_dropped_echo(echo.get(), standard_error.get());
  standard_error->finish();
}

void FlashSession::start_run(const QString& board_name, const QString& port_name,
                             WindowOperations operations, QStringList ports_found) {
  if (worker_)
    collect_worker();
  phase_ = Phase::before_tool;
  RunContext run{.window = std::move(operations),
                 .network = network,
                 .temp_dir = temp_dir,
                 .stop = &stopping_,
                 .echo = echo.get(),
                 .standard_error = standard_error.get(),
                 .ports_found = std::move(ports_found),
                 .tool_starting = [this] { return tool_starting(); }};
  worker_.reset(QThread::create([run = std::move(run), board_name, port_name] {
    flash_firmware(board_name, port_name, run);
  }));
  connect(worker_.get(), &QThread::finished, this, &FlashSession::on_worker_finished);
  worker_->start();
}

// Joins a run that has made its last request of the window. Never called on a run that may
// still be waiting for the GUI thread, so the wait is only for the thread to wind down.
void FlashSession::collect_worker() {
  worker_->wait();
  worker_.reset();
}

void FlashSession::on_worker_finished() {
  // The signal is queued: it may arrive after a quick second click has already collected this
  // run and started the next one.
  if (!worker_ || !worker_->isFinished())
    return;
  collect_worker();
  if (stopping_)
    window_.close();
}

void FlashSession::stop_run_and_quit() {
  stopping_ = true;
  Q_EMIT stopping_run();
}

bool FlashSession::may_close() {
  if (!run_in_progress())
    return true;
  if (stopping_)
    return false; // already stopping; the window closes when the run has ended
  if (Phase before = Phase::before_tool;
      phase_.compare_exchange_strong(before, Phase::quit_before_tool)) {
    stop_run_and_quit();
    return false;
  }
  QMessageBox question(
      QMessageBox::Question, QStringLiteral("Flash in progress"),
      QStringLiteral("A flash is in progress. Quitting now stops the flashing tool, which can "
                     "leave the board without working firmware.\n\nStop the flash and quit?"),
      QMessageBox::Yes | QMessageBox::No, &window_);
  question.setDefaultButton(QMessageBox::No);
  question_box_ = &question;
  if (question.exec() != QMessageBox::Yes)
    return false;
  if (!run_in_progress())
    return true; // the run ended while the question was open
  stop_run_and_quit();
  return false;
}

// On the run's thread, just before it starts the tool.
bool FlashSession::tool_starting() {
  Phase before = Phase::before_tool;
  return phase_.compare_exchange_strong(before, Phase::tool);
}

void FlashSession::quit_without_asking() {
  if (question_box_)
    question_box_->reject();
  if (run_in_progress())
    stop_run_and_quit();
  else
    window_.close();
}

void FlashSession::quit_on_termination_signals() {
  if (termination_pipe[0] < 0 && ::pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  auto* notifier = new QSocketNotifier(termination_pipe[0], QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    while (::read(termination_pipe[0], bytes, sizeof bytes) > 0) {
    }
    quit_without_asking();
  });
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(signal_number, &action, nullptr);
}

void ignore_broken_pipe_signal() {
  std::signal(SIGPIPE, SIG_IGN);
}
