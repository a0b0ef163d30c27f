// The main window: its widgets, built once, and the window operations. A run on its worker
// thread reaches the widgets only through window_operations(), each call carried out on the GUI
// thread; otherwise only the widgets' own classes touch them.
#include "window.h"

#include "captioned_list.h"
#include "http_client.h"
#include "picture.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace {

const QStringList board_names = {
    QStringLiteral("ESP8266-01"),
    QStringLiteral("ESP8266-12E"),
    QStringLiteral("NodeMCU"),
    QStringLiteral("Wemos D1 Mini"),
    QStringLiteral("Wemos Mini"),
    QStringLiteral("Wemos D1"),
    QStringLiteral("Wemos D1 R2"),
    QStringLiteral("Velkor Core Kit"),
    QStringLiteral("Velkor Pill Minder"),
    QStringLiteral("Velkor Lookout"),
};

// Wide enough for the longest board name and a typical device path.
constexpr int dropdown_width_chars = 24;

void add_to_stack(QVBoxLayout* stack, QWidget* widget, int space_above, int space_below) {
  stack->addSpacing(space_above);
  stack->addWidget(widget, 0, Qt::AlignHCenter);
  if (space_below > 0)
    stack->addSpacing(space_below);
}

// The bar and the output area each sit in a box that holds their 10 pixels above and below,
// so that the space goes away with them when they are hidden.
void add_boxed_to_stack(QVBoxLayout* stack, QWidget* widget) {
  auto* box = new QWidget(stack->parentWidget());
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 10, 0, 10);
  layout->addWidget(widget, 0, Qt::AlignHCenter);
  stack->addWidget(box, 0, Qt::AlignHCenter);
}

// Past one mebibyte the bar stays full; it would ignore a value outside its range.
int bar_value(double percent) {
  return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

void set_boxed_shown(QWidget* widget, bool shown) {
  widget->parentWidget()->setVisible(shown);
  widget->setVisible(shown);
}

// Carries `operation` out on the GUI thread and returns once it is done. Once the user has
// chosen to quit mid-run, nothing more is shown, and the run no longer waits for the GUI.
// The blocking call orders what the run wrote before it, the operation, and what the run does
// afterwards: the operation may read what the run handed it, and the run may free that once the
// call has returned.
template <typename Operation> void on_gui(MainWindow& window, Operation operation) {
  if (window.session.stopping())
    return;
  // Checked again on the GUI thread: the user may have chosen to quit while this was queued.
  const auto unless_stopping = [&window, &operation] {
    if (!window.session.stopping())
      operation();
  };
  if (QThread::currentThread() == window.root.thread())
    unless_stopping();
  else
    QMetaObject::invokeMethod(&window.root, unless_stopping, Qt::BlockingQueuedConnection);
}

// The click: what the lists hold goes to a run, and the button is disabled until its end.
void start_flash(MainWindow& window) {
  const QString board_name = window.board_dropdown->currentText();
  const QString port_name = window.port_dropdown->currentText();
  const bool button_had_focus = window.flash_button->hasFocus();
  window.flash_button->setEnabled(false);
  // A disabled button passes the focus on, which would leave a keyboard user elsewhere after
  // the run.
  window.focus_lent_to = button_had_focus ? QApplication::focusWidget() : nullptr;
  // The entries of the port list are the adapters found at start-up: nothing adds to them.
  QStringList ports_found;
  for (int i = 0; i < window.port_dropdown->count(); ++i)
    ports_found.append(window.port_dropdown->itemText(i));
  window.session.start_run(board_name, port_name, window_operations(window),
                           std::move(ports_found));
}

QComboBox* make_dropdown(QWidget* parent, const QStringList& entries) {
  auto* dropdown = new CaptionedList(parent);
  dropdown->setEditable(true);
  dropdown->setInsertPolicy(QComboBox::NoInsert);
  // What is typed stays as typed, as the catalogue is looked up character for character ("Wemos
  // D1" is a board of its own). The entries that begin with the text are offered in a popup and
  // go in only when picked: Qt's inline completion would write the rest of "Wemos D1 Mini" into
  // the field, and a completer blind to case would turn "nodemcu" into "NodeMCU" when the field
  // is left, as Qt then looks the text up among the entries by the completer's rule of case.
  dropdown->completer()->setCompletionMode(QCompleter::PopupCompletion);
  dropdown->completer()->setCaseSensitivity(Qt::CaseSensitive);
  dropdown->setMinimumContentsLength(dropdown_width_chars);
  dropdown->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  dropdown->addItems(entries);
  dropdown->setCurrentIndex(-1);
  dropdown->clearEditText();
  return dropdown;
}

} // namespace

void RootWidget::closeEvent(QCloseEvent* event) {
  if (window_.session.may_close())
    event->accept();
  else
    event->ignore();
}

std::unique_ptr<MainWindow> build_window(NetworkSettings network, QString temp_dir,
                                         const std::function<QList<SerialPort>()>& list_ports) {
  auto window = std::make_unique<MainWindow>();
  window->session.network = std::move(network);
  window->session.temp_dir = std::move(temp_dir);
  RootWidget& root = window->root;
  root.setWindowTitle(QStringLiteral("Velkor ESP8266 Firmware Flasher Tool"));
  root.resize(400, 400);
  auto* grid = new QGridLayout(&root);
  grid->setContentsMargins(0, 0, 0, 0);

  // Without a readable picture the pixmap stays null and the window simply has no background.
  window->background.load(QStringLiteral("background.png"));
  window->background_label = new PictureArea(window->background, &root);
  grid->addWidget(window->background_label, 0, 0);

  // Created after the background, so the stack is drawn above it.
  auto* stack_area = new QWidget(&root);
  auto* stack = new QVBoxLayout(stack_area);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  grid->addWidget(stack_area, 0, 0);

  window->board_label = new QLabel(QStringLiteral("Select Board:"), stack_area);
  add_to_stack(stack, window->board_label, 10, 0);
  window->board_dropdown = make_dropdown(stack_area, board_names);
  add_to_stack(stack, window->board_dropdown, 5, 5);
  window->port_label = new QLabel(QStringLiteral("Select Serial Port:"), stack_area);
  add_to_stack(stack, window->port_label, 10, 0);
  // Enumerated once: a port plugged in later is offered after a restart, or typed.
  const QList<SerialPort> ports = list_ports();
  QStringList port_names;
  for (const SerialPort& port : ports)
    port_names.append(port.name);
  window->port_dropdown = make_dropdown(stack_area, port_names);
  // The entry's text stays the bare device name, which is what the run passes on; the tooltip
  // tells adapters apart. It holds what the adapter says of itself, which a tooltip takes for
  // rich text where it might be: that is written out as markup that shows it as it stands.
  for (qsizetype i = 0; i < ports.size(); ++i) {
    const QString& details = ports[i].details;
    window->port_dropdown->setItemData(
        static_cast<int>(i),
        Qt::mightBeRichText(details) ? Qt::convertFromPlainText(details) : details,
        Qt::ToolTipRole);
  }
  // The field starts empty; while it is, it says whether an adapter was found, or shows how a
  // port is named here. A screen reader reads it as the list's description.
  window->port_dropdown->lineEdit()->setPlaceholderText(
      ports.isEmpty() ? QStringLiteral("No adapter found: type the port")
                      : QStringLiteral("For example %1").arg(ports.front().name));
  add_to_stack(stack, window->port_dropdown, 5, 5);
  window->flash_button = new QPushButton(QStringLiteral("Flash Firmware"), stack_area);
  add_to_stack(stack, window->flash_button, 10, 0);

  window->progress = new QProgressBar(stack_area);
  window->progress->setOrientation(Qt::Horizontal);
  window->progress->setRange(0, 100);
  window->progress->setValue(0);
  window->progress->setFixedWidth(320);
  add_boxed_to_stack(stack, window->progress);
  set_boxed_shown(window->progress, false);

  window->output_text = new OutputArea(stack_area);
  add_boxed_to_stack(stack, window->output_text);
  set_boxed_shown(window->output_text, false);
  stack->addStretch(1);
  window->end_notice = new EndNotice(&root);

  for (QLabel* caption : {window->board_label, window->port_label})
    window->background_label->follow_caption(caption);

  // Keyboard and screen readers: the captions name their lists, whatever the lists hold (see
  // CaptionedList), and Enter presses the focused button as Space does (a push button outside a
  // dialog takes only Space by itself).
  for (auto [caption, list] : {std::pair{window->board_label, window->board_dropdown},
                               std::pair{window->port_label, window->port_dropdown}}) {
    caption->setBuddy(list);
    list->setAccessibleName(caption->text());
  }
  window->flash_button->setAutoDefault(true);
  window->progress->setAccessibleName(QStringLiteral("Flash progress"));
  QWidget::setTabOrder(window->board_dropdown, window->port_dropdown);
  QWidget::setTabOrder(window->port_dropdown, window->flash_button);
  QWidget::setTabOrder(window->flash_button, window->output_text);

  QObject::connect(window->flash_button, &QPushButton::clicked, &root,
                   [window = window.get()] { start_flash(*window); });
  QObject::connect(&window->session, &FlashSession::stopping_run, &root, [window = window.get()] {
    if (window->error_box)
      window->error_box->reject();
  });
  return window;
}

void reset_ui(MainWindow& window) {
  window.flash_button->setEnabled(true);
  // Unless the user has moved on during the run, the focus returns to the button.
  if (window.focus_lent_to && window.focus_lent_to == QApplication::focusWidget())
    window.flash_button->setFocus(Qt::OtherFocusReason);
  window.focus_lent_to = nullptr;
  window.progress->setValue(0);
  set_boxed_shown(window.progress, false);
  if (!window.end_lines.isEmpty())
    window.end_notice->present(std::exchange(window.end_lines, QString()));
}

WindowOperations window_operations(MainWindow& window) {
  return {
      .set_button_enabled =
          [window = &window](bool enabled) {
            on_gui(*window, [window, enabled] { window->flash_button->setEnabled(enabled); });
          },
      .hide_output =
          [window = &window] {
            on_gui(*window, [window] {
              // After the first run the click lends the focus to the area, and hiding the area
              // passes it on: the button has it back at the end all the same.
              const bool lent_here = window->focus_lent_to != nullptr &&
                                     window->focus_lent_to == QApplication::focusWidget();
              set_boxed_shown(window->output_text, false);
              if (lent_here)
                window->focus_lent_to = QApplication::focusWidget();
            });
          },
      .clear_output =
          [window = &window] { on_gui(*window, [window] { window->output_text->clear(); }); },
      .show_progress_and_output =
          [window = &window] {
            on_gui(*window, [window] {
              set_boxed_shown(window->progress, true);
              set_boxed_shown(window->output_text, true);
            });
          },
      .set_progress =
          [window = &window](double percent) {
            on_gui(*window, [window, percent] {
              window->progress->setValue(bar_value(percent));
              window->progress->repaint();
            });
          },
      .append_lines =
          [window = &window](const QList<OutputLine>& lines) {
            on_gui(*window, [window, &lines] {
              window->output_text->append_lines(lines);
              // The bar takes every value in turn, but QProgressBar repaints itself at once for
              // each visible change; it is drawn once, with the last value, instead.
              window->progress->setUpdatesEnabled(false);
              bool moved = false;
              for (const OutputLine& line : lines)
                if (line.percent) {
                  window->progress->setValue(bar_value(*line.percent));
                  moved = true;
                }
              window->progress->setUpdatesEnabled(true);
              if (moved)
                window->progress->repaint();
            });
          },
      .reset_ui = [window = &window] { on_gui(*window, [window] { reset_ui(*window); }); },
      .announce =
          [window = &window](const QString& text) {
            on_gui(*window, [window, &text] { window->end_lines = text; });
          },
      .show_error =
          [window = &window](const QString& title, const QString& message) {
            on_gui(*window, [window, &title, &message] {
              QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok,
                              &window->root);
              // The message quotes servers and the catalogue: in Qt's automatic format, a
              // header with a tag in it would be drawn as rich text, with working links.
              box.setTextFormat(Qt::PlainText);
              window->error_box = &box;
              box.exec();
            });
          },
  };
}

int create_gui(NetworkSettings network, QString temp_dir) {
  // Qt is given no command line of the user's: the program reads none.
  int argc = 1;
  char name[] = "velkor-flasher";
  char* argv[] = {name, nullptr};
  // Qt 6.8's accessibility bridge warns of every object that a screen reader asks after once it
  // has gone: over a thousand lines when a box closes under Orca, on the standard error that
  // carries the program's own lines. QT_LOGGING_RULES can still turn them on.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.accessibility.atspi.warning=false"));
  QApplication app(argc, argv);
  // Lets the desktop match the window to the menu entry, and so to its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("velkor-flasher"));
  // libcurl runs with CURLOPT_NOSIGNAL (it is used from a worker thread), which leaves SIGPIPE
  // on a dropped TLS connection to the program; so does an echo into a closed pipe.
  ignore_broken_pipe_signal();
  const HttpClientSetup http_client_setup;
  int status = 0;
  {
    const auto window = build_window(std::move(network), std::move(temp_dir));
    if (window->session.echo->refused())
      window->session.standard_error->write(
          "velkor-flasher: the flashing tool's output is not echoed: standard output is a "
          "terminal that this program may not open for itself (another user's, say), and a "
          "write there could hold the program up for good.\n");
    window->session.quit_on_termination_signals();
    window->root.show();
    status = QApplication::exec();
  }
  return status;
}
