// The main window: its widgets, start-up, the click that hands a flash to the window's session,
// and the window operations through which a run changes the window.
#pragma once

#include "end_notice.h"
#include "firmware_source.h"
#include "flash_session.h"
#include "output_area.h"
#include "picture.h"
#include "serial_ports.h"
#include "window_operations.h"

#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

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
  EndNotice* end_notice = nullptr;

  // The error box that a run may be waiting on, so that quitting can close it.
  QPointer<QMessageBox> error_box;
  // Where the focus went when the click disabled the button, so that the button can have it
  // back at the end of the run.
  QPointer<QWidget> focus_lent_to;
  // The lines that end the run, which reset_ui hands to the notice as its last step.
  QString end_lines;

  // The runs. Declared after the root widget, so that it ends (and waits for a run still in
  // progress) while the widgets are still there.
  FlashSession session{root};
};

// Builds the window (hidden); needs a QApplication. `list_ports` is asked once, for the
// entries of the port list.
std::unique_ptr<MainWindow> build_window(
    NetworkSettings network = default_network_settings(), QString temp_dir = {},
    const std::function<QList<SerialPort>()>& list_ports = [] { return get_serial_ports(); });

// Returns the window to idle: button enabled, bar at 0 and hidden, output left as it is; then
// presents the lines that end the run, if the run gave any, to a screen reader.
void reset_ui(MainWindow& window);

// The operations a run may ask of `window`, each carried out on the GUI thread while the
// run waits.
WindowOperations window_operations(MainWindow& window);

// Builds and shows the window and runs the event loop until it is closed. The program runs it
// as it is; the tests give it a catalogue server of their own and a folder for the image.
int create_gui(NetworkSettings network = default_network_settings(), QString temp_dir = {});
