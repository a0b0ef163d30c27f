// The window on the offscreen platform, with whole runs against the local HTTPS server and
// the stand-in esptool.py.
#include "advice.h"
#include "serial_ports.h"
#include "window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// A run against the local server ends in well under a second; this is only the ceiling.
constexpr int run_limit_ms = 30000;

// The program's own line after a run that succeeds, for the image the tests serve.
const QByteArray served_image = firmware_image(4096);
const QString flashed = success_line(QStringLiteral("NodeMCU"), served_image.size(), false) + '\n';
// After a tool that ended with status 0 but showed no write.
const QString no_write = no_write_line(QStringLiteral("esptool.py")) + '\n';
// And its own lines before the tool's.
const QString before_the_tool = lines_before_the_tool(served_image.size()).join(QString());

int y_in(const MainWindow& window, const QWidget* widget) {
  return widget->mapTo(&window.root, QPoint(0, 0)).y();
}

// Contrast ratio as the WCAG define it: 1 for equal colours, 21 for black on white.
double contrast(QColor a, QColor b) {
  const auto luminance = [](QColor c) {
    const auto channel = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const auto [dark, light] = std::minmax({luminance(a), luminance(b)});
  return (light + 0.05) / (dark + 0.05);
}

// The lowest contrast between `text` and the pixels of `shot` just around `area`: what lies
// behind a caption, where its letters do not reach.
double lowest_contrast_around(const QImage& shot, const QRect& area, QColor text) {
  double lowest = 21;
  const QRect ring = area.adjusted(-2, -2, 2, 2) & shot.rect();
  for (int x = ring.left(); x <= ring.right(); ++x)
    for (int y : {ring.top(), ring.bottom()})
      lowest = std::min(lowest, contrast(text, shot.pixelColor(x, y)));
  for (int y = ring.top(); y <= ring.bottom(); ++y)
    for (int x : {ring.left(), ring.right()})
      lowest = std::min(lowest, contrast(text, shot.pixelColor(x, y)));
  return lowest;
}

// A picture of the window's own size: `top` down to between the two captions, so that each
// caption lies on a colour of its own, and `bottom` below.
QImage two_tone_picture(QColor top, QColor bottom) {
  QImage picture(400, 400, QImage::Format_RGB32);
  picture.fill(bottom);
  QPainter(&picture).fillRect(0, 0, 400, 50, top);
  return picture;
}

// Where the output area draws a paragraph, in its viewport's coordinates: what QPlainTextEdit
// keeps to itself and its subclasses, reached through pointers to its own members.
struct OutputGeometry : QPlainTextEdit {
  static QPointF block_position(const QPlainTextEdit* area, const QTextBlock& block) {
    const auto geometry = &OutputGeometry::blockBoundingGeometry;
    const auto offset = &OutputGeometry::contentOffset;
    return (area->*geometry)(block).translated((area->*offset)()).topLeft();
  }
};

} // namespace

class TestWindow : public QObject, protected WindowFixture {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void window_at_start();
  void window_without_background_picture();
  void captions_stay_readable_at_any_size_data();
  void captions_stay_readable_at_any_size();
  void detected_ports_are_offered_with_their_details();
  void port_field_says_whether_an_adapter_was_found_data();
  void port_field_says_whether_an_adapter_was_found();
  void run_shows_output_and_returns_to_idle();
  void failed_run_shows_its_box_above_a_busy_window();
  void second_run_clears_the_output_first();
  void closing_during_a_run_asks_then_stops_the_tool();
  void return_in_the_close_question_keeps_the_run_going();
  void yes_after_the_run_ended_while_asking_closes_the_window();
  void end_of_a_recorded_run_is_in_view_data();
  void end_of_a_recorded_run_is_in_view();

private:
  bool run_once(const QString& board);
  bool click_and_wait_for_idle();
  bool start_run_held_until(const QString& release);
};

void TestWindow::initTestCase() {
  const QString problem = start_fixture();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  server_.put_board(QStringLiteral("NodeMCU"), QStringLiteral("/nodemcu.bin"), served_image);
}

void TestWindow::init() {
  QVERIFY(open_test_window());
}

void TestWindow::cleanup() {
  close_test_window();
}

bool TestWindow::run_once(const QString& board) {
  window_->board_dropdown->setEditText(board);
  window_->port_dropdown->setEditText(QStringLiteral("/dev/ttyUSB0"));
  return click_and_wait_for_idle();
}

bool TestWindow::click_and_wait_for_idle() {
  QTest::mouseClick(window_->flash_button, Qt::LeftButton);
  // The click disables the button at once, before the run has done anything.
  if (window_->flash_button->isEnabled())
    return false;
  return wait_in_event_loop([this] { return window_->flash_button->isEnabled(); }, run_limit_ms);
}

void TestWindow::window_at_start() {
  // As the user starts it, from where its picture is, with ports that the test knows.
  window_ = build_window(server_.network(), temp_.path(), [] {
    return QList<SerialPort>{{"/dev/ttyUSB1", ""}, {"/dev/ttyACM0", ""}, {"/dev/ttyUSB0", ""}};
  });
  window_->root.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window_->root));
  MainWindow& w = *window_;
  QCOMPARE(w.root.windowTitle(), QStringLiteral("Velkor ESP8266 Firmware Flasher Tool"));
  QCOMPARE(w.root.size(), QSize(400, 400));

  QVERIFY(!w.background.isNull());
  QCOMPARE(w.background_label->geometry(), w.root.rect());

  QCOMPARE(w.board_label->text(), QStringLiteral("Select Board:"));
  QCOMPARE(w.port_label->text(), QStringLiteral("Select Serial Port:"));
  QCOMPARE(w.flash_button->text(), QStringLiteral("Flash Firmware"));
  const QList<QWidget*> stack = {w.board_label, w.board_dropdown, w.port_label, w.port_dropdown,
                                 w.flash_button};
  for (qsizetype i = 1; i < stack.size(); ++i)
    QVERIFY2(y_in(w, stack[i - 1]) < y_in(w, stack[i]),
             qPrintable(stack[i]->metaObject()->className()));
  QCOMPARE(y_in(w, w.board_label), 10);
  for (QWidget* widget : stack) // centred
    QVERIFY(qAbs(widget->mapTo(&w.root, widget->rect().center()).x() - w.root.width() / 2) <= 1);

  QStringList boards;
  for (int i = 0; i < w.board_dropdown->count(); ++i)
    boards.append(w.board_dropdown->itemText(i));
  QCOMPARE(boards, (QStringList{"ESP8266-01", "ESP8266-12E", "NodeMCU", "Wemos D1 Mini",
                                "Wemos Mini", "Wemos D1", "Wemos D1 R2", "Velkor Core Kit",
                                "Velkor Pill Minder", "Velkor Lookout"}));
  QStringList ports;
  for (int i = 0; i < w.port_dropdown->count(); ++i)
    ports.append(w.port_dropdown->itemText(i));
  QCOMPARE(ports, (QStringList{"/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyUSB0"}));
  for (QComboBox* dropdown : {w.board_dropdown, w.port_dropdown}) {
    QVERIFY(dropdown->isEditable());
    QCOMPARE(dropdown->currentText(), QString());
  }

  QVERIFY(w.flash_button->isEnabled());
  QVERIFY(w.progress->isHidden());
  QVERIFY(w.output_text->isHidden());
  QCOMPARE(w.progress->minimum(), 0);
  QCOMPARE(w.progress->maximum(), 100);
  QCOMPARE(w.progress->width(), 320);
  QCOMPARE(w.progress->orientation(), Qt::Horizontal);
}

void TestWindow::window_without_background_picture() {
  window_.reset();
  QVERIFY(QDir::setCurrent(temp_.path()));
  window_ = build_window(server_.network(), temp_.path(), [] { return QList<SerialPort>{}; });
  window_->root.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window_->root));
  MainWindow& w = *window_;
  QVERIFY(w.background.isNull());
  QVERIFY(w.background_label->pixmap().isNull());

  // The plain window: nothing painted beneath the widgets, and captions in the style's own
  // colour, which can be read on it, wherever the window is enlarged to.
  w.root.resize(700, 550);
  QTRY_COMPARE(w.root.size(), QSize(700, 550));
  const QImage shot = w.root.grab().toImage();
  const QColor plain = w.root.palette().color(w.root.backgroundRole());
  for (const QPoint corner : {QPoint(0, 0), QPoint(699, 0), QPoint(0, 549), QPoint(699, 549)})
    QCOMPARE(shot.pixelColor(corner), plain);
  for (QLabel* caption : {w.board_label, w.port_label}) {
    const QColor text = caption->palette().color(caption->foregroundRole());
    QCOMPARE(text, QApplication::palette(caption).color(QPalette::WindowText));
    const QRect area(caption->mapTo(&w.root, QPoint(0, 0)), caption->size());
    QVERIFY2(lowest_contrast_around(shot, area, text) >= 4.5, qPrintable(caption->text()));
  }

  // And it flashes as the window with a picture does.
  stand_in_.play("Writing at 0x00000000... (0 %)\nWrote 4096 bytes at 0x00000000\nDone\n");
  QVERIFY(run_once(QStringLiteral("NodeMCU")));
  QVERIFY(boxes_->seen.isEmpty());
  QCOMPARE(w.output_text->toPlainText(),
           before_the_tool +
               "Writing at 0x00000000... (0 %)\nWrote 4096 bytes at 0x00000000\nDone\n" + flashed);
}

void TestWindow::captions_stay_readable_at_any_size_data() {
  QTest::addColumn<QImage>("picture"); // none: the program's own
  QTest::addColumn<QSize>("size");
  const QColor dark(25, 30, 45);
  const QColor light(245, 240, 225);
  // As far from white as from black: only pure white or pure black reach 4.5 on it.
  const QColor grey(118, 118, 118);
  const std::pair<const char*, QImage> pictures[] = {
      {"the program's own picture", QImage()},
      {"a dark picture", two_tone_picture(dark, dark)},
      {"a light picture", two_tone_picture(light, light)},
      {"a mid-grey picture", two_tone_picture(grey, grey)},
      {"light at the top, dark below", two_tone_picture(light, dark)},
  };
  // Enlarged, the window may have the picture's painted edge behind a caption, not the picture.
  const std::pair<const char*, QSize> sizes[] = {
      {"as it starts, 400 by 400", QSize(400, 400)},
      {"enlarged to 700 by 550", QSize(700, 550)},
      {"larger than the screen, 1600 by 1200", QSize(1600, 1200)},
      {"tall and narrow, 420 by 900", QSize(420, 900)},
  };
  for (const auto& [picture_name, picture] : pictures)
    for (const auto& [size_name, size] : sizes)
      QTest::addRow("%s, %s", picture_name, size_name) << picture << size;
}

void TestWindow::captions_stay_readable_at_any_size() {
  QFETCH(QImage, picture);
  QFETCH(QSize, size);
  QTemporaryDir picture_dir;
  if (!picture.isNull()) {
    QVERIFY(picture.save(picture_dir.filePath(QStringLiteral("background.png"))));
    QVERIFY(QDir::setCurrent(picture_dir.path()));
    window_ = build_window(server_.network(), temp_.path(), [] { return QList<SerialPort>{}; });
    window_->root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window_->root));
  }
  MainWindow& w = *window_;
  w.root.resize(size);
  QTRY_COMPARE(w.root.size(), size);
  const QImage shot = w.root.grab().toImage();
  QCOMPARE(shot.size(), size);
  for (QLabel* caption : {w.board_label, w.port_label}) {
    const QRect area(caption->mapTo(&w.root, QPoint(0, 0)), caption->size());
    const QColor text = caption->palette().color(caption->foregroundRole());
    const double lowest = lowest_contrast_around(shot, area, text);
    QVERIFY2(lowest >= 4.5, qPrintable(QStringLiteral("\"%1\": contrast %2 with what lies behind")
                                           .arg(caption->text())
                                           .arg(lowest, 0, 'f', 2)));
  }
  // The picture itself stays at its own size in the middle: its lower part, where no widget
  // lies, is on the screen pixel for pixel.
  const QImage shown = w.background.toImage().convertToFormat(QImage::Format_RGB32);
  const QPoint corner((size.width() - shown.width()) / 2, (size.height() - shown.height()) / 2);
  const QRect lower(0, shown.height() - 100, shown.width(), 100);
  QCOMPARE(shot.copy(lower.translated(corner)).convertToFormat(QImage::Format_RGB32),
           shown.copy(lower));
}

void TestWindow::detected_ports_are_offered_with_their_details() {
  window_ = build_window(server_.network(), temp_.path(), [] {
    return QList<SerialPort>{{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller\nSilicon Labs"},
                             {"/dev/ttyACM0", ""}};
  });
  QComboBox* ports = window_->port_dropdown;
  QCOMPARE(ports->count(), 2);
  QCOMPARE(ports->itemText(0), QStringLiteral("/dev/ttyUSB0"));
  QCOMPARE(ports->itemData(0, Qt::ToolTipRole).toString(),
           QStringLiteral("CP2102 USB to UART Bridge Controller\nSilicon Labs"));
  QCOMPARE(ports->itemText(1), QStringLiteral("/dev/ttyACM0"));
  QCOMPARE(ports->currentText(), QString()); // nothing picked until the user does
  // What an adapter says of itself is outside text: a tooltip takes a tag in it for rich text,
  // so such details must come as markup that shows them as they stand.
  const QString markup = QStringLiteral("<b>Adapter</b> <a href='https://127.0.0.1:1/'>fix</a>");
  const auto marked = build_window(server_.network(), temp_.path(), [&markup] {
    return QList<SerialPort>{{"/dev/ttyUSB0", markup}};
  });
  const QString tooltip = marked->port_dropdown->itemData(0, Qt::ToolTipRole).toString();
  QTextDocument drawn;
  drawn.setHtml(tooltip);
  QVERIFY2(Qt::mightBeRichText(tooltip) && drawn.toPlainText() == markup, qPrintable(tooltip));

  // A picked entry reaches the tool as its bare name.
  stand_in_.play("Done\n");
  window_->root.show();
  window_->board_dropdown->setEditText(QStringLiteral("NodeMCU"));
  ports->setCurrentIndex(0);
  QVERIFY(click_and_wait_for_idle());
  QCOMPARE(stand_in_.record().value("argv").toVariant().toStringList().at(1),
           QStringLiteral("/dev/ttyUSB0"));
}

void TestWindow::port_field_says_whether_an_adapter_was_found_data() {
  QTest::addColumn<QList<SerialPort>>("found");
  QTest::addColumn<QString>("placeholder");
  QTest::newRow("none found: it says so, and that the port can be typed")
      << QList<SerialPort>{} << QStringLiteral("No adapter found: type the port");
  QTest::newRow("adapters found: how a port is named here, the first one")
      << QList<SerialPort>{{"/dev/ttyACM0", ""}, {"/dev/ttyUSB0", ""}}
      << QStringLiteral("For example /dev/ttyACM0");
}

void TestWindow::port_field_says_whether_an_adapter_was_found() {
  QFETCH(QList<SerialPort>, found);
  QFETCH(QString, placeholder);
  window_ = build_window(server_.network(), temp_.path(), [&found] { return found; });
  window_->root.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window_->root));
  QComboBox* ports = window_->port_dropdown;
  QCOMPARE(ports->lineEdit()->placeholderText(), placeholder);
  // Only a placeholder: the field holds nothing, and a click flashes nothing to it.
  QCOMPARE(ports->currentText(), QString());
  QCOMPARE(ports->lineEdit()->text(), QString());
  // Whole in the field, which is as wide as for the longest board name.
  const int room = ports->lineEdit()->contentsRect().width();
  QVERIFY2(ports->lineEdit()->fontMetrics().horizontalAdvance(placeholder) <= room,
           qPrintable(QStringLiteral("%1 pixels of text in %2")
                          .arg(ports->lineEdit()->fontMetrics().horizontalAdvance(placeholder))
                          .arg(room)));
}

void TestWindow::run_shows_output_and_returns_to_idle() {
  stand_in_.play(
      "Connecting....\nWriting at 0x00080000... (50 %)\nWrote 4096 bytes at 0x00000000\nDone\n");
  QVERIFY(run_once(QStringLiteral("NodeMCU")));
  MainWindow& w = *window_;
  QVERIFY(boxes_->seen.isEmpty());
  QVERIFY(w.progress->isHidden());
  QCOMPARE(w.progress->value(), 0);
  QVERIFY(w.output_text->isVisible());
  QCOMPARE(w.output_text->toPlainText(), before_the_tool +
                                             "Connecting....\nWriting at 0x00080000... (50 "
                                             "%)\nWrote 4096 bytes at 0x00000000\nDone\n" +
                                             flashed);
  QCOMPARE(stand_in_.record().value("argv").toVariant().toStringList().at(1),
           QStringLiteral("/dev/ttyUSB0"));
  QVERIFY(w.output_text->isVisible());
  QVERIFY(y_in(w, w.output_text) > y_in(w, w.flash_button));
  // Room for 48 columns and 10 lines of the fixed-width font.
  QCOMPARE(w.output_text->font(), QFontDatabase::systemFont(QFontDatabase::FixedFont));
  const QFontMetrics metrics(w.output_text->font());
  const QSize text_area = w.output_text->viewport()->size() -
                          QSize(2, 2) * std::ceil(w.output_text->document()->documentMargin());
  QVERIFY2(text_area.width() >= metrics.horizontalAdvance(QString(48, QLatin1Char('0'))),
           qPrintable(QString::number(text_area.width())));
  QVERIFY2(text_area.height() >= 10 * metrics.lineSpacing(),
           qPrintable(QString::number(text_area.height())));
}

void TestWindow::failed_run_shows_its_box_above_a_busy_window() {
  MainWindow& w = *window_;
  boxes_->snapshot = [&w] {
    return QStringLiteral("button %1, bar %2 above output %3: %4")
        .arg(w.flash_button->isEnabled() ? "on" : "off")
        .arg(w.progress->isVisible() && y_in(w, w.progress) < y_in(w, w.output_text) ? "shown"
                                                                                     : "misplaced")
        .arg(w.output_text->isVisible() ? "shown" : "hidden")
        .arg(w.output_text->toPlainText());
  };
  // A typed name that is no entry is looked up as it stands.
  QVERIFY(run_once(QStringLiteral("My own board")));
  const QString words = QStringLiteral("Firmware not found for the selected board.");
  const QString fetching = QStringLiteral("Fetching the catalogue from 127.0.0.1 ...\n");
  QCOMPARE(boxes_->seen,
           QStringList{"Error: " + words +
                       " [button off, bar shown above output shown: " + fetching + words + "\n]"});
  QVERIFY(w.progress->isHidden());
  // Once the box is dismissed, the window still says what went wrong, and what to do.
  QVERIFY(w.output_text->isVisible());
  QCOMPARE(w.output_text->toPlainText(),
           fetching + words +
               "\nThe catalogue has no board \"My own board\": pick a board from "
               "the list.\n");
}

// Starts a run whose tool, once it has written its first line, holds until `release` exists;
// true once that line is on view.
bool TestWindow::start_run_held_until(const QString& release) {
  QFile::remove(release);
  stand_in_.play("Connecting....\nWrote 4096 bytes at 0x00000000\n");
  StandIn::set("STANDIN_HOLD_UNTIL", QFile::encodeName(release));
  window_->board_dropdown->setEditText(QStringLiteral("NodeMCU"));
  window_->port_dropdown->setEditText(QStringLiteral("/dev/ttyUSB0"));
  QTest::mouseClick(window_->flash_button, Qt::LeftButton);
  return wait_in_event_loop(
      [this] { return window_->output_text->toPlainText().contains("Connecting"); }, run_limit_ms);
}

void TestWindow::second_run_clears_the_output_first() {
  stand_in_.play("first run\n");
  QVERIFY(run_once(QStringLiteral("NodeMCU")));
  QCOMPARE(window_->output_text->toPlainText(), before_the_tool + "first run\n" + no_write);
  stand_in_.play("second run\n");
  QVERIFY(run_once(QStringLiteral("NodeMCU")));
  QCOMPARE(window_->output_text->toPlainText(), before_the_tool + "second run\n" + no_write);
}

void TestWindow::closing_during_a_run_asks_then_stops_the_tool() {
  MainWindow& w = *window_;
  stand_in_.play("Connecting....\n");
  StandIn::set("STANDIN_HOLD", "50");
  w.board_dropdown->setEditText(QStringLiteral("NodeMCU"));
  w.port_dropdown->setEditText(QStringLiteral("/dev/ttyUSB0"));
  QTest::mouseClick(w.flash_button, Qt::LeftButton);
  QVERIFY(wait_in_event_loop([&] { return w.output_text->toPlainText().contains("Connecting"); },
                             run_limit_ms));

  boxes_->question_answer = QMessageBox::No;
  QVERIFY(!w.root.close());
  QCOMPARE(boxes_->seen.size(), 1);
  QVERIFY(boxes_->seen[0].startsWith("Flash in progress: A flash is in progress."));
  QVERIFY(w.root.isVisible());
  QVERIFY(w.session.worker() != nullptr);
  QVERIFY(!w.flash_button->isEnabled());
  QVERIFY(!stand_in_.record().value("completed").toBool());

  boxes_->question_answer = QMessageBox::Yes;
  w.root.close();
  QVERIFY(wait_in_event_loop([&] { return !w.root.isVisible(); }, run_limit_ms));
  QCOMPARE(boxes_->seen.size(), 2);
  QVERIFY(w.session.worker() == nullptr);
  const QJsonObject record = stand_in_.record();
  QVERIFY(!record.value("completed").toBool());
  QVERIFY(stand_in_.has_exited());
}

void TestWindow::return_in_the_close_question_keeps_the_run_going() {
  // Return, pressed out of habit in the question, takes its default: No. The flash goes on, and
  // ends as any other does once the stand-in is let go.
  MainWindow& w = *window_;
  const QString release = temp_.filePath(QStringLiteral("let the tool end"));
  QVERIFY(start_run_held_until(release));

  bool return_answered = false;
  boxes_->on_box = [&](QMessageBox* box) {
    // As a key from the keyboard comes: to the box's window, which gives it to its focus.
    QTest::keyClick(box->windowHandle(), Qt::Key_Return);
    return_answered = !box->isVisible();
    if (!return_answered)
      box->reject();
    return false;
  };
  QVERIFY(!w.root.close());
  QCOMPARE(boxes_->seen.size(), 1);
  QVERIFY(boxes_->seen[0].startsWith("Flash in progress: "));
  QVERIFY2(return_answered, "Return left the question open");
  QVERIFY(!w.session.stopping());
  QVERIFY(w.root.isVisible());
  QVERIFY(w.session.run_in_progress());
  QVERIFY(!stand_in_.has_exited());

  write_file(release, QByteArray());
  QVERIFY(wait_in_event_loop([&] { return w.flash_button->isEnabled(); }, run_limit_ms));
  QCOMPARE(w.output_text->toPlainText(),
           before_the_tool + "Connecting....\nWrote 4096 bytes at 0x00000000\n" + flashed);
  QVERIFY(stand_in_.record().value("completed").toBool());
  QVERIFY(w.root.isVisible());
}

void TestWindow::yes_after_the_run_ended_while_asking_closes_the_window() {
  // The run ends while the question is open: Yes then has no run to stop, and quits at once.
  MainWindow& w = *window_;
  const QString release = temp_.filePath(QStringLiteral("let the tool end"));
  QVERIFY(start_run_held_until(release));

  bool ended_while_asking = false;
  boxes_->question_answer = QMessageBox::Yes;
  boxes_->on_box = [&](QMessageBox*) {
    write_file(release, QByteArray());
    ended_while_asking = wait_in_event_loop(
        [&] { return w.flash_button->isEnabled() && w.session.worker() == nullptr; }, run_limit_ms);
    return true; // answered Yes
  };
  w.root.close();
  QVERIFY(ended_while_asking);
  QCOMPARE(boxes_->seen.size(), 1);
  QVERIFY(wait_in_event_loop([&] { return !w.root.isVisible(); }, 2000));
  QCOMPARE(w.output_text->toPlainText(),
           before_the_tool + "Connecting....\nWrote 4096 bytes at 0x00000000\n" + flashed);
  QVERIFY(stand_in_.record().value("completed").toBool());
}

void TestWindow::end_of_a_recorded_run_is_in_view_data() {
  // Every recorded session that failed, and a success, replayed by the stand-in
  // in the window as it starts, at its first size, against a port as the user meets it.
  QTest::addColumn<QString>("session"); // version/case
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("port"); // {device}, {missing}, {held}: see below
  QTest::addColumn<bool>("advice");  // whether advice follows the closing line
  const QMap<QString, QString> ports = {
      {"permission-denied", "{device}"}, // of a group the user is not in
      {"no-such-device", "{missing}"},   // a path where nothing is
      {"port-busy", "{held}"},           // a device that another program holds open
      {"nothing-at-the-port", "socket://127.0.0.1:PORT"},
  };
  const QStringList without_advice = {"checksum-mismatch", "nothing-at-the-port", "success"};
  for (const RecordedSession& recorded : recorded_sessions()) {
    // A success in one version: the others end the same way.
    if (recorded.status == 0 && !(recorded.name == "success" && recorded.version == "esptool-5.3"))
      continue;
    QTest::addRow("%s %s", qPrintable(recorded.version), qPrintable(recorded.name))
        << recorded.version + '/' + recorded.name << recorded.status
        << ports.value(recorded.name, QStringLiteral("/dev/ttyUSB0"))
        << !without_advice.contains(recorded.name);
  }
}

void TestWindow::end_of_a_recorded_run_is_in_view() {
  // What the user must read at the end (the tool's reason, in the closing line, and the advice,
  // or the line that says the flash worked) is on view without scrolling, in whole words.
  QFETCH(QString, session);
  QFETCH(int, status);
  QFETCH(QString, port);
  QFETCH(bool, advice);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString device = dir.filePath(QStringLiteral("ttyUSB0"));
  make_port_file(device);
  std::optional<PortHolder> holder; // a serial monitor left open
  if (port == "{held}") {
    holder.emplace(device);
    QVERIFY(holder->started());
  }
  port.replace("{device}", device)
      .replace("{held}", device)
      .replace("{missing}", dir.filePath(QStringLiteral("ttyUSB9")));
  StandIn::set("STANDIN_RECORDED", QFile::encodeName(TEST_SOURCE_DIR "/esptool-output/" + session));
  StandIn::set("STANDIN_EXIT_CODE", QByteArray::number(status));
  MainWindow& w = *window_;
  w.board_dropdown->setEditText(QStringLiteral("NodeMCU"));
  w.port_dropdown->setEditText(port);
  QTest::mouseClick(w.flash_button, Qt::LeftButton);
  QVERIFY(wait_in_event_loop([&w] { return w.flash_button->isEnabled(); }, run_limit_ms));
  QCOMPARE(w.root.size(), QSize(400, 400));

  // The program's own lines are those after the tool's.
  const QByteArray image = QFile::encodeName(temp_.filePath(QStringLiteral("firmware.bin")));
  // Each line as the area shows it: a carriage return, alone or before a line feed, ends one.
  const QString tool_text =
      before_the_tool +
      QString::fromUtf8(read_file(TEST_SOURCE_DIR "/esptool-output/" + session + ".merged")
                            .replace("{image}", image))
          .replace(QRegularExpression(QStringLiteral("\r\n?")), QStringLiteral("\n"));
  const QString text = w.output_text->toPlainText();
  QVERIFY2(text.startsWith(tool_text), qPrintable(text));
  const QStringList own = text.mid(tool_text.size()).split('\n', Qt::SkipEmptyParts);
  QCOMPARE(own.size(), advice ? 2 : 1);
  if (status == 0) {
    QVERIFY2(own[0].startsWith("NodeMCU flashed: "), qPrintable(own[0]));
  } else {
    // The closing line gives the tool's reason, taken from its output.
    const QString opening = QStringLiteral("esptool.py failed (exit status %1): ").arg(status);
    QVERIFY2(own[0].startsWith(opening), qPrintable(own[0]));
    const QString reason = own[0].mid(opening.size());
    QVERIFY2(tool_text.contains(reason) || tool_text.contains(reason.chopped(1)),
             qPrintable(reason));
  }
  if (port == device && holder)
    QCOMPARE(own[1], QStringLiteral("Another program is using %1 (sleep, process %2): close it, "
                                    "then flash again.")
                         .arg(device)
                         .arg(holder->pid()));

  const QString picture =
      QCoreApplication::applicationDirPath() + "/screenshots/" + QString(session).replace('/', '-');
  QVERIFY(QDir().mkpath(QFileInfo(picture).path()));
  // As the user sees it once the window has settled: the bar's place given back to the area.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QVERIFY(w.root.grab().save(picture + ".png"));
  // From the area's layout: every visual line of the program's own lines lies inside the
  // viewport, and none ends inside a word.
  const QRectF viewport = w.output_text->viewport()->rect();
  QTextBlock block = w.output_text->document()->lastBlock();
  if (block.text().isEmpty())
    block = block.previous();
  for (qsizetype i = own.size() - 1; i >= 0; --i, block = block.previous()) {
    QCOMPARE(block.text(), own[i]);
    const QPointF at = OutputGeometry::block_position(w.output_text, block);
    const QTextLayout* layout = block.layout();
    QVERIFY(layout->lineCount() > 0);
    for (int n = 0; n < layout->lineCount(); ++n) {
      const QTextLine line = layout->lineAt(n);
      const QRectF place = line.rect().translated(at);
      QVERIFY2(viewport.contains(place),
               qPrintable(QStringLiteral("line %1 of \"%2\" at %3,%4 %5x%6, outside %7x%8")
                              .arg(n)
                              .arg(own[i])
                              .arg(place.x())
                              .arg(place.y())
                              .arg(place.width())
                              .arg(place.height())
                              .arg(viewport.width())
                              .arg(viewport.height())));
      const qsizetype end = line.textStart() + line.textLength();
      if (n + 1 < layout->lineCount())
        QVERIFY2(!own[i][end - 1].isLetterOrNumber() || !own[i][end].isLetterOrNumber(),
                 qPrintable(QStringLiteral("\"%1\" broken after \"%2\"")
                                .arg(own[i], own[i].mid(line.textStart(), line.textLength()))));
    }
  }
  QVERIFY(boxes_->seen.isEmpty());
}

QTEST_MAIN(TestWindow)
#include "test_window.moc"
