// The main window. Only this file touches a widget (the lists' accessible interface, in
// captioned_list.cpp, serves its own list); a run on its worker thread reaches the widgets
// through window_operations(), each call carried out on the GUI thread. Linux code, as
// the program is: the termination signals reach the event loop through a pipe2 self-pipe.
#include "window.h"

#include "captioned_list.h"
#include "contrast.h"
#include "flash_run.h"
#include "http_client.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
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

// The longest paragraph the output area is given. Breaking a paragraph at word boundaries
// looks ahead for the end of each word, so a run of text without a space costs time that grows
// with the square of its length: a megabyte held the window for most of a minute. The area lays
// out only the paragraphs in view, so a long line cut into pieces costs next to nothing more
// than its last pieces.
constexpr qsizetype longest_paragraph = 4096;

// Adds `line` to `text` as the area shows it: whole when it is short enough, else cut into
// paragraphs of at most longest_paragraph characters, each after a space where one lies near
// the end of a piece. Nothing is left out.
void add_cut(QString& text, const QString& line) {
  qsizetype from = 0;
  while (line.size() - from > longest_paragraph + 1) { // its own line end may follow the limit
    qsizetype cut = from + longest_paragraph;
    const qsizetype space = line.lastIndexOf(QLatin1Char(' '), cut - 1);
    if (space >= cut - longest_paragraph / 4)
      cut = space + 1;
    else if (line.at(cut - 1).isHighSurrogate())
      --cut;
    text += QStringView(line).mid(from, cut - from);
    text += QLatin1Char('\n');
    from = cut;
  }
  text += QStringView(line).mid(from);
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
  if (window.stopping)
    return;
  // Checked again on the GUI thread: the user may have chosen to quit while this was queued.
  const auto unless_stopping = [&window, &operation] {
    if (!window.stopping)
      operation();
  };
  if (QThread::currentThread() == window.root.thread())
    unless_stopping();
  else
    QMetaObject::invokeMethod(&window.root, unless_stopping, Qt::BlockingQueuedConnection);
}

// Joins a run that has made its last request of the window. Never called on a run that may
// still be waiting for the GUI thread, so the wait is only for the thread to wind down.
void collect_worker(MainWindow& window) {
  window.worker->wait();
  delete std::exchange(window.worker, nullptr);
}

void end_run(MainWindow& window) {
  // The signal is queued: it may arrive after a quick second click has already collected this
  // run and started the next one.
  if (window.worker == nullptr || !window.worker->isFinished())
    return;
  collect_worker(window);
  if (window.stopping)
    window.root.close();
}

void start_run(MainWindow& window) {
  // The button is enabled again only by a run's last request, so a run still here has ended
  // all but in name.
  if (window.worker != nullptr)
    collect_worker(window);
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
  RunContext run{.window = window_operations(window),
                 .network = window.network,
                 .temp_dir = window.temp_dir,
                 .stop = &window.stopping,
                 .echo = window.echo.get(),
                 .standard_error = window.notes.get(),
                 .ports_found = std::move(ports_found)};
  window.worker = QThread::create([run = std::move(run), board_name, port_name] {
    flash_firmware(board_name, port_name, run);
  });
  QObject::connect(window.worker, &QThread::finished, &window.root, [&window] { end_run(window); });
  window.worker->start();
}

bool run_in_progress(const MainWindow& window) {
  return window.worker != nullptr && !window.worker->isFinished();
}

// Stops the run in progress and has the window close once it has ended. A box the run is
// waiting on is closed too, or the run could not end until somebody dismissed it.
void stop_run_and_quit(MainWindow& window) {
  window.stopping = true;
  if (window.error_box)
    window.error_box->reject();
}

// Asked when the user closes the window. During a run the user confirms first; the window
// then stops the run and closes once the run has ended, so no tool is left running.
bool may_close(MainWindow& window) {
  if (!run_in_progress(window))
    return true;
  if (window.stopping)
    return false; // already stopping; the window closes when the run has ended
  QMessageBox question(
      QMessageBox::Question, QStringLiteral("Flash in progress"),
      QStringLiteral("A flash is in progress. Quitting now stops the flashing tool, which can "
                     "leave the board without working firmware.\n\nStop the flash and quit?"),
      QMessageBox::Yes | QMessageBox::No, &window.root);
  question.setDefaultButton(QMessageBox::No);
  window.question_box = &question;
  if (question.exec() != QMessageBox::Yes)
    return false;
  if (!run_in_progress(window))
    return true; // the run ended while the question was open
  stop_run_and_quit(window);
  return false;
}

void quit_without_asking(MainWindow& window) {
  if (window.question_box)
    window.question_box->reject();
  if (run_in_progress(window))
    stop_run_and_quit(window);
  else
    window.root.close();
}

// Written to by the signal handler, which may do little more than write(2); read on the GUI
// thread. One per process, as signal dispositions are.
int termination_pipe[2] = {-1, -1};

void on_termination_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(termination_pipe[1], &byte, 1);
}

// Calls `action` once, when `widget` is first shown. Qt has no signal for that.
class OnFirstShow final : public QObject {
public:
  OnFirstShow(QWidget* widget, std::function<void()> action)
      : QObject(widget), action_(std::move(action)) {
    widget->installEventFilter(this);
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      watched->removeEventFilter(this);
      deleteLater();
      action_();
    }
    return false;
  }

private:
  std::function<void()> action_;
};

// The fixed-width font, and a size of 48 columns by 10 lines of it. Matching and loading that
// font is the dearest thing the area asks for, and the window starts with the area hidden, so
// it is done when a run first shows the area rather than before the first paint.
void fit_output_area(QPlainTextEdit* area) {
  area->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  const QFontMetrics metrics(area->font());
  const int margins =
      2 * (area->frameWidth() + static_cast<int>(std::ceil(area->document()->documentMargin())));
  area->setFixedSize(metrics.horizontalAdvance(QString(48, QLatin1Char('0'))) + margins +
                         area->verticalScrollBar()->sizeHint().width(),
                     metrics.lineSpacing() * 10 + margins);
}

QPlainTextEdit* make_output_area(QWidget* parent) {
  auto* area = new QPlainTextEdit(parent);
  area->setReadOnly(true);
  // Whole words, so that the tool's reason and the advice read plainly; a word longer than the
  // area is broken where it must be. Lines come cut into paragraphs of bounded length (see
  // add_cut), which keeps the search for word boundaries cheap.
  area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Nobody can edit the output, so an undo history would only double what each line costs.
  area->setUndoRedoEnabled(false);
  new OnFirstShow(area, [area] { fit_output_area(area); });
  return area;
}

// Where the label shows the picture: at its own size, centred in the area that follows the
// window.
QRect picture_area(const MainWindow& window) {
  return QStyle::alignedRect(window.root.layoutDirection(), Qt::AlignCenter,
                             window.background.deviceIndependentSize().toSize(),
                             window.background_label->geometry());
}

const std::pair<QColor, QColor>& picture_edges(MainWindow& window) {
  if (!window.picture_edges) {
    const QImage& image = window.background_pixels;
    window.picture_edges = {row_colour(image, 0), row_colour(image, image.height() - 1)};
  }
  return *window.picture_edges;
}

// A window larger than the picture, which keeps its own size in the middle, is filled around it
// with the picture's edge continued: level with the picture, a blend from the colour of its top
// row to that of its bottom row; above and below, those colours. The colours are found on the
// first paint that needs them, as a window of the picture's own size never does.
void paint_around_picture(MainWindow& window, QPainter& painter, const QRegion& region) {
  const QRect picture = picture_area(window);
  const QRegion around = region - picture;
  if (around.isEmpty())
    return;
  const auto& [top, bottom] = picture_edges(window);
  QLinearGradient blend(0, picture.top(), 0, picture.bottom());
  blend.setColorAt(0, top);
  blend.setColorAt(1, bottom);
  painter.setClipRegion(around);
  painter.fillRect(around.boundingRect(), blend);
}

// The darkest and the lightest luminance that lie behind `area` (in the window's coordinates)
// beneath every widget: the picture where it lies, over the window's own colour where the
// picture is translucent, and elsewhere the edge that paint_around_picture continues.
std::pair<double, double> luminance_behind(MainWindow& window, const QRect& area) {
  const QRect picture = picture_area(window);
  const QImage& image = window.background_pixels;
  const qreal scale = window.background.devicePixelRatio();
  const QColor plain = window.root.palette().color(window.root.backgroundRole());
  double darkest = 1;
  double lightest = 0;
  const auto take = [&](const QColor& colour) {
    const double l = luminance(colour);
    darkest = std::min(darkest, l);
    lightest = std::max(lightest, l);
  };
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const bool level = y >= picture.top() && y <= picture.bottom();
    if (!level || area.left() < picture.left() || area.right() > picture.right()) {
      const auto& [top, bottom] = picture_edges(window);
      const double t =
          picture.height() > 1
              ? std::clamp(double(y - picture.top()) / (picture.height() - 1), 0.0, 1.0)
              : 0.0;
      take(QColor::fromRgbF(float(top.redF() + t * (bottom.redF() - top.redF())),
                            float(top.greenF() + t * (bottom.greenF() - top.greenF())),
                            float(top.blueF() + t * (bottom.blueF() - top.blueF()))));
    }
    if (!level)
      continue;
    for (int x = std::max(area.left(), picture.left());
         x <= std::min(area.right(), picture.right()); ++x) {
      const QPoint pixel = (QPointF(x - picture.left(), y - picture.top()) * scale).toPoint();
      if (!image.valid(pixel))
        continue;
      const QColor colour = image.pixelColor(pixel);
      const float a = colour.alphaF();
      take(a >= 1 ? colour
                  : QColor::fromRgbF(a * colour.redF() + (1 - a) * plain.redF(),
                                     a * colour.greenF() + (1 - a) * plain.greenF(),
                                     a * colour.blueF() + (1 - a) * plain.blueF()));
    }
  }
  return {darkest, lightest};
}

// Each caption in the colour that can be read against what lies behind it where it is now: the
// picture or the edge painted around it, and light or dark, as the user's own picture may be.
void colour_captions(MainWindow& window) {
  for (QLabel* caption : {window.board_label, window.port_label}) {
    const QRect area(caption->mapTo(&window.root, QPoint(0, 0)), caption->size());
    const auto [darkest, lightest] = luminance_behind(window, area);
    const QColor colour = caption_colour(darkest, lightest);
    if (caption->palette().color(QPalette::WindowText) == colour)
      continue;
    QPalette palette = caption->palette();
    palette.setColor(QPalette::WindowText, colour);
    caption->setPalette(palette);
  }
}

QComboBox* make_dropdown(QWidget* parent, const QStringList& entries) {
  auto* dropdown = new CaptionedList(parent);
  dropdown->setEditable(true);
  dropdown->setInsertPolicy(QComboBox::NoInsert);
  // What is typed stays as typed, since the catalogue is looked up character for character:
  // "Wemos D1" is a board of its own, not the start of "Wemos D1 Mini". The entries that begin
  // with the text are offered in a popup, and go into the field only when one is picked. Qt's
  // own completer would write the rest of the first such entry into the field; and as Qt looks
  // the text up among the entries when the field is left, with the completer's rule of case,
  // a completer blind to case would also turn "nodemcu" into "NodeMCU".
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
  if (may_close(window_))
    event->accept();
  else
    event->ignore();
}

void RootWidget::paintEvent(QPaintEvent* event) {
  // On the plain window the style's own background is all there is.
  if (window_.background.isNull())
    return;
  QPainter painter(this);
  paint_around_picture(window_, painter, event->region());
}

// Watches the captions and the picture's area, whose moves change what lies behind a caption.
bool RootWidget::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
    colour_captions(window_);
  return QWidget::eventFilter(watched, event);
}

MainWindow::~MainWindow() {
  if (worker != nullptr) {
    // Only reached when the window goes away by some other path than closing it. The run may be
    // waiting for an operation queued to this thread, so those are served while it winds down;
    // among them may be the run's end, which collects the worker itself.
    stopping = true;
    while (worker != nullptr && !worker->wait(50))
      QCoreApplication::sendPostedEvents(&root, QEvent::MetaCall);
    delete std::exchange(worker, nullptr);
  }
  // The tool's lines still waiting for a reader have their last chance; standard error says how
  // many of them it could not take.
  echo->finish();
  report_dropped_echo(echo.get(), notes.get());
  notes->finish();
}

std::unique_ptr<MainWindow> build_window(NetworkSettings network, QString temp_dir,
                                         const std::function<QList<SerialPort>()>& list_ports) {
  auto window = std::make_unique<MainWindow>();
  window->network = std::move(network);
  window->temp_dir = std::move(temp_dir);
  RootWidget& root = window->root;
  root.setWindowTitle(QStringLiteral("Velkor ESP8266 Firmware Flasher Tool"));
  root.resize(400, 400);
  auto* grid = new QGridLayout(&root);
  grid->setContentsMargins(0, 0, 0, 0);

  // Without a readable picture the pixmap stays null and the window simply has no background.
  window->background.load(QStringLiteral("background.png"));
  window->background_pixels = window->background.toImage();
  window->background_label = new QLabel(&root);
  window->background_label->setPixmap(window->background);
  window->background_label->setAlignment(Qt::AlignCenter);
  window->background_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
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
  // tells adapters apart.
  for (qsizetype i = 0; i < ports.size(); ++i)
    window->port_dropdown->setItemData(static_cast<int>(i), ports[i].details, Qt::ToolTipRole);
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

  window->output_text = make_output_area(stack_area);
  add_boxed_to_stack(stack, window->output_text);
  set_boxed_shown(window->output_text, false);
  stack->addStretch(1);

  // Over a picture each caption takes a colour from what lies behind it, chosen again whenever
  // that can have changed; on the plain window the captions keep the style's own colour.
  if (!window->background.isNull())
    for (QWidget* moving : {window->background_label, window->board_label, window->port_label})
      moving->installEventFilter(&root);

  // Keyboard and screen readers: the captions name their lists, the output area can be read
  // with the keyboard and is left again with Tab, and Enter presses the focused button as
  // Space does (a push button outside a dialog takes only Space by itself).
  // Each list keeps its caption as its name whatever it holds (see CaptionedListAccessible).
  for (auto [caption, list] : {std::pair{window->board_label, window->board_dropdown},
                               std::pair{window->port_label, window->port_dropdown}}) {
    caption->setBuddy(list);
    list->setAccessibleName(caption->text());
  }
  window->flash_button->setAutoDefault(true);
  window->progress->setAccessibleName(QStringLiteral("Flash progress"));
  window->output_text->setAccessibleName(QStringLiteral("Flashing tool output"));
  window->output_text->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                               Qt::TextSelectableByKeyboard);
  window->output_text->setTabChangesFocus(true);
  QWidget::setTabOrder(window->board_dropdown, window->port_dropdown);
  QWidget::setTabOrder(window->port_dropdown, window->flash_button);
  QWidget::setTabOrder(window->flash_button, window->output_text);

  MainWindow& w = *window;
  QObject::connect(w.flash_button, &QPushButton::clicked, &root, [&w] { start_run(w); });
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
}

WindowOperations window_operations(MainWindow& window) {
  MainWindow* w = &window;
  return {
      .set_button_enabled =
          [w](bool enabled) { on_gui(*w, [w, enabled] { w->flash_button->setEnabled(enabled); }); },
      .hide_output = [w] { on_gui(*w, [w] { set_boxed_shown(w->output_text, false); }); },
      .clear_output = [w] { on_gui(*w, [w] { w->output_text->clear(); }); },
      .show_progress_and_output =
          [w] {
            on_gui(*w, [w] {
              set_boxed_shown(w->progress, true);
              set_boxed_shown(w->output_text, true);
            });
          },
      .set_progress =
          [w](double percent) {
            on_gui(*w, [w, percent] {
              w->progress->setValue(bar_value(percent));
              w->progress->repaint();
            });
          },
      .append_lines =
          [w](const QList<OutputLine>& lines) {
            on_gui(*w, [w, &lines] {
              // One insertion for the lot: the area's cost is per insertion far more than per
              // line. The bar takes every value in turn, but QProgressBar repaints itself at
              // once for each visible change; it is drawn once, with the last value, instead.
              QString text;
              for (const OutputLine& line : lines)
                add_cut(text, line.text);
              w->output_text->moveCursor(QTextCursor::End);
              w->output_text->insertPlainText(text);
              w->output_text->ensureCursorVisible();
              w->progress->setUpdatesEnabled(false);
              bool moved = false;
              for (const OutputLine& line : lines)
                if (line.percent) {
                  w->progress->setValue(bar_value(*line.percent));
                  moved = true;
                }
              w->progress->setUpdatesEnabled(true);
              if (moved)
                w->progress->repaint();
            });
          },
      .reset_ui = [w] { on_gui(*w, [w] { reset_ui(*w); }); },
      .show_error =
          [w](const QString& title, const QString& message) {
            on_gui(*w, [w, &title, &message] {
              QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok, &w->root);
              w->error_box = &box;
              box.exec();
            });
          },
  };
}

void ignore_broken_pipe_signal() {
  std::signal(SIGPIPE, SIG_IGN);
}

void quit_on_termination_signals(MainWindow& window) {
  if (termination_pipe[0] < 0 && ::pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  auto* notifier = new QSocketNotifier(termination_pipe[0], QSocketNotifier::Read, &window.root);
  QObject::connect(notifier, &QSocketNotifier::activated, &window.root, [&window] {
    char bytes[16];
    while (::read(termination_pipe[0], bytes, sizeof bytes) > 0) {
    }
    quit_without_asking(window);
  });
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(signal_number, &action, nullptr);
}

int create_gui() {
  // Qt is given no command line of the user's: the program reads none.
  int argc = 1;
  char name[] = "velkor-flasher";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  // Lets the desktop match the window to the menu entry, and so to its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("velkor-flasher"));
  // libcurl runs with CURLOPT_NOSIGNAL (it is used from a worker thread), which leaves SIGPIPE
  // on a dropped TLS connection to the program; so does an echo into a closed pipe.
  ignore_broken_pipe_signal();
  const HttpClientSetup http_client_setup;
  int status = 0;
  {
    const auto window = build_window();
    if (window->echo->refused())
      window->notes->write(
          "velkor-flasher: the flashing tool's output is not echoed: standard output is a "
          "terminal that this program may not open for itself (another user's, say), and a "
          "write there could hold the program up for good.\n");
    quit_on_termination_signals(*window);
    window->root.show();
    status = QApplication::exec();
  }
  return status;
}
