// The main window: its widgets, start-up, the click that starts a flash, and the window
// operations through which a run changes the window.
#pragma once

#include "echo.h"
#include "firmware_source.h"
#include "output_area.h"
#include "picture.h"
#include "serial_ports.h"
#include "window_operations.h"

#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <unistd.h>
#include <utility>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QThread;

struct MainWindow;

// The top-level widget. Qt has no signal for a close request, so closeEvent is how the window
// gets to ask before quitting in the middle of a flash.
class RootWidget final : public QWidget {
public:
  explicit RootWidget(MainWindow& window) : window_(window) {}

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  MainWindow& window_;
};

struct MainWindow {
  MainWindow() : root(*this) {}
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  RootWidget root;    // owns every widget below
  QPixmap background; // null when no picture could be read
  PictureArea* background_label = nullptr;
  QLabel* board_label = nullptr;
  QComboBox* board_dropdown = nullptr;
  QLabel* port_label = nullptr;
  QComboBox* port_dropdown = nullptr;
  QPushButton* flash_button = nullptr;
  QProgressBar* progress = nullptr;
  OutputArea* output_text = nullptr;

  // What each run is given.
  NetworkSettings network;
  QString temp_dir;

  // The run in progress, if any; only the GUI thread touches these.
  QThread* worker = nullptr;
  // The message boxes that may be open, so that quitting can close them.
  QPointer<QMessageBox> error_box;
  QPointer<QMessageBox> question_box;
  // Where the focus went when the click disabled the button, so that the button can have it
  // back at the end of the run.
  QPointer<QWidget> focus_lent_to;
  // Set on the GUI thread when the user quits during a run: the run stops, nothing more is
  // shown, and the window closes once the run has ended. Read by the run.
  std::atomic<bool> stopping{false};
  // The program's standard output, where runs echo the tool's lines, and its standard error,
  // where they say when the tool failed. Replaced only between runs.
  std::unique_ptr<Echo> echo = std::make_unique<Echo>(STDOUT_FILENO);
  std::unique_ptr<Echo> notes = std::make_unique<Echo>(STDERR_FILENO);
};

// Builds the window (hidden); needs a QApplication. `list_ports` is asked once, for the
// entries of the port list.
std::unique_ptr<MainWindow> build_window(
    NetworkSettings network = default_network_settings(), QString temp_dir = {},
    const std::function<QList<SerialPort>()>& list_ports = [] { return get_serial_ports(); });

// Returns the window to idle: button enabled, bar at 0 and hidden, output left as it is.
void reset_ui(MainWindow& window);

// The operations a run may ask of `window`, each carried out on the GUI thread while the
// run waits.
WindowOperations window_operations(MainWindow& window);

// A write to a closed pipe (the program's output piped into a command that has ended, or a
// server that dropped the connection) becomes an error to report, never a reason to die.
void ignore_broken_pipe_signal();

// SIGTERM, SIGINT and SIGHUP (the session ending, Ctrl-C in a terminal) close the window without
// asking; a run in progress is stopped first, so that no flashing tool is left running.
void quit_on_termination_signals(MainWindow& window);

// Builds and shows the window and runs the event loop until it is closed.
int create_gui();
