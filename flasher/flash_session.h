// The window's flash runs: each one started on a worker thread of its own, followed to its end
// and collected, or stopped when the user quits; the question asked when the window is closed
// while the tool runs; and the termination signals, which close the window without asking. The
// session owns what every run writes to: the program's standard output and standard error.
#pragma once

#include "echo.h"
#include "firmware_source.h"
#include "window_operations.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <memory>
#include <unistd.h>

class QMessageBox;
class QWidget;

class FlashSession final : public QObject {
  Q_OBJECT

public:
  // `window` is the top-level widget whose operations the runs ask for: the close question's
  // parent, and what a quit closes once the run has ended.
  explicit FlashSession(QWidget& window);
  // A run still in progress is stopped and waited for; then the echoes have their last chance.
  ~FlashSession() override;

  // Runs flash_firmware on a worker thread of its own. Only called while no run is in progress
  // (the button is disabled until a run's last request), so a worker still here has ended all
  // but in name and is collected first.
  void start_run(const QString& board_name, const QString& port_name, WindowOperations operations,
                 QStringList ports_found);

  bool run_in_progress() const { return worker_ && !worker_->isFinished(); }
  // Whether the user has chosen to quit during a run: the run stops, nothing more is shown,
  // and the window closes once the run has ended. Read on any thread.
  bool stopping() const { return stopping_; }
  // The run's thread; none once the run's end has collected it.
  QThread* worker() const { return worker_.get(); }

  // Asked when the user closes the window. Until the run starts the tool, nothing has been
  // written to the board: the run is stopped without a question. Once the tool has started, the
  // user confirms first. Either way the window closes once the run has ended, so no tool is left
  // running. Returns whether the window may close now.
  bool may_close();

  // SIGTERM, SIGINT and SIGHUP (the session ending, Ctrl-C in a terminal) close the window
  // without asking; a run in progress is stopped first, so that no flashing tool is left
  // running.
  void quit_on_termination_signals();

  // What each run is given: the network settings, and the image's folder (empty: the system's
  // temporary directory).
  NetworkSettings network = default_network_settings();
  QString temp_dir;
  // The program's standard output, where runs echo the tool's lines, and its standard error,
  // where they say when the tool failed. Replaced only between runs.
  std::unique_ptr<Echo> echo = std::make_unique<Echo>(STDOUT_FILENO);
  std::unique_ptr<Echo> standard_error = std::make_unique<Echo>(STDERR_FILENO);

Q_SIGNALS:
  // The run is being stopped: a box that it waits on is to be closed, or the run could not end
  // until somebody dismissed it.
  void stopping_run();

private:
  void collect_worker();
  void on_worker_finished();
  void stop_run_and_quit();
  void quit_without_asking();
  bool tool_starting();

  // How far the run has gone, as closing the window sees it. The run and a close each leave
  // before_tool by one compare-and-exchange, so exactly one of them has its way: either the tool
  // never starts, or the close finds it started and asks.
  enum class Phase { before_tool, tool, quit_before_tool };

  QWidget& window_;
  std::unique_ptr<QThread> worker_;
  std::atomic<bool> stopping_{false};
  std::atomic<Phase> phase_{Phase::before_tool};
  QPointer<QMessageBox> question_box_;
};

// A write to a closed pipe (the program's output piped into a command that has ended, or a
// server that dropped the connection) becomes an error to report, never a reason to die.
void ignore_broken_pipe_signal();
