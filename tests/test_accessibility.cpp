// The window as a keyboard user and a screen reader meet it, on the offscreen platform: the
// tab order, the keys that press the button, and the names the controls are announced by.
#include "advice.h"
#include "window_fixture.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A run against the local server ends in well under a second; this is only the ceiling.
constexpr int run_limit_ms = 30000;

} // namespace

class TestAccessibility : public QObject, protected WindowFixture {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void tab_order_follows_the_stack();
  void controls_are_announced_by_name();
  void keys_on_the_focused_control_data();
  void keys_on_the_focused_control();
  void typed_text_is_what_the_run_uses_data();
  void typed_text_is_what_the_run_uses();
  void completions_are_offered_and_go_in_when_picked();

private:
  // Which control has the keyboard focus, by name; empty if none of them.
  QString focused() const;
  QStringList tab_through(int presses, Qt::Key key = Qt::Key_Tab);
  // Types `text` as key presses into the window, which hands each to whatever has the focus,
  // an open popup first, as the window system does.
  void type(const QString& text);
};

void TestAccessibility::initTestCase() {
  const QString problem = start_fixture();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  server_.put_board(QStringLiteral("NodeMCU"), QStringLiteral("/nodemcu.bin"),
                    firmware_image(4096));
}

void TestAccessibility::init() {
  reset_stand_in_environment();
  stand_in_.forget_record();
  window_ = build_window(server_.network(), temp_.path(), [] { return QList<SerialPort>{}; });
  window_->root.show();
  window_->root.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window_->root));
}

void TestAccessibility::cleanup() {
  close_test_window();
}

QString TestAccessibility::focused() const {
  const MainWindow& w = *window_;
  const std::pair<QWidget*, const char*> controls[] = {
      {w.board_dropdown, "board list"}, {w.port_dropdown, "port list"},
      {w.flash_button, "button"},       {w.progress, "bar"},
      {w.output_text, "output area"},
  };
  QWidget* focus = QApplication::focusWidget();
  for (const auto& [control, name] : controls)
    if (focus != nullptr && (focus == control || control->isAncestorOf(focus)))
      return QString::fromLatin1(name);
  return focus == nullptr ? QString()
                          : QStringLiteral("other: ") + focus->metaObject()->className();
}

QStringList TestAccessibility::tab_through(int presses, Qt::Key key) {
  QStringList seen{focused()};
  for (int i = 0; i < presses; ++i) {
    QTest::keyClick(QApplication::focusWidget(), key);
    seen.append(focused());
  }
  return seen;
}

void TestAccessibility::type(const QString& text) {
  for (const QChar c : text)
    QTest::keyClick(window_->root.windowHandle(), c.toLatin1());
}

void TestAccessibility::tab_order_follows_the_stack() {
  // At start the first control of the stack has the focus, and Tab goes down the stack and
  // round again; the captions and the hidden bar and output area are passed over.
  QCOMPARE(tab_through(3), (QStringList{"board list", "port list", "button", "board list"}));
  QCOMPARE(tab_through(3, Qt::Key_Backtab),
           (QStringList{"board list", "button", "port list", "board list"}));

  // Once a run has shown them, the output area can be reached to read and copy the tool's
  // lines; the bar only shows, and is never in the way. Tab leaves the output area again.
  window_operations(*window_).show_progress_and_output();
  window_operations(*window_).append_lines(
      {{QStringLiteral("Writing at 0x00000000 (0 %)\n"), 0.0}});
  QTRY_VERIFY(window_->output_text->isVisible());
  QCOMPARE(tab_through(4),
           (QStringList{"board list", "port list", "button", "output area", "board list"}));
  QCOMPARE(tab_through(2, Qt::Key_Backtab), (QStringList{"board list", "output area", "button"}));
}

void TestAccessibility::controls_are_announced_by_name() {
  const MainWindow& w = *window_;
  window_operations(*window_).show_progress_and_output();
  struct Expected {
    QWidget* widget;
    QString name;
    QAccessible::Role role;
  };
  const Expected controls[] = {
      {w.board_dropdown, QStringLiteral("Select Board:"), QAccessible::ComboBox},
      {w.port_dropdown, QStringLiteral("Select Serial Port:"), QAccessible::ComboBox},
      {w.flash_button, QStringLiteral("Flash Firmware"), QAccessible::Button},
      {w.progress, QStringLiteral("Flash progress"), QAccessible::ProgressBar},
      {w.output_text, QStringLiteral("Flashing tool output"), QAccessible::EditableText},
  };
  for (const Expected& control : controls) {
    // What an assistive technology asks of the control, not only the widget's property.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control.widget);
    QVERIFY2(accessible != nullptr, qPrintable(control.name));
    QCOMPARE(accessible->text(QAccessible::Name), control.name);
    QCOMPARE(accessible->role(), control.role);
  }
  // Each list is also labelled by its caption, the caption's text being the list's name.
  for (auto [caption, list] :
       {std::pair{w.board_label, w.board_dropdown}, std::pair{w.port_label, w.port_dropdown}}) {
    QCOMPARE(caption->buddy(), list);
    QCOMPARE(list->accessibleName(), caption->text());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(list);
    bool labelled = false;
    for (const auto& [other, relation] : accessible->relations(QAccessible::Label))
      labelled = labelled || other->object() == caption;
    QVERIFY2(labelled, qPrintable(caption->text()));
  }
  // A screen reader reads the empty port field's placeholder (no adapter was found here) as the
  // list's description.
  QCOMPARE(QAccessible::queryAccessibleInterface(w.port_dropdown)->text(QAccessible::Description),
           QStringLiteral("No adapter found: type the port"));
  // Whatever a list holds, typed or picked, is its value; its name stays the caption.
  QTest::keyClicks(w.board_dropdown, QStringLiteral("NodeMCU"));
  QTest::keyClicks(w.port_dropdown, QStringLiteral("/dev/ttyUSB0"));
  for (auto [caption, list] :
       {std::pair{w.board_label, w.board_dropdown}, std::pair{w.port_label, w.port_dropdown}}) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(list);
    QCOMPARE(accessible->text(QAccessible::Name), caption->text());
    QCOMPARE(accessible->text(QAccessible::Value), list->currentText());
    QCOMPARE(accessible->role(), QAccessible::ComboBox);
    // The field that takes the typing is still reachable from the list.
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(list->lineEdit());
    QVERIFY(accessible->indexOfChild(field) >= 0);
    QCOMPARE(accessible->child(accessible->indexOfChild(field)), field);
  }
  QCOMPARE(w.board_dropdown->currentText(), QStringLiteral("NodeMCU"));
  QCOMPARE(w.port_dropdown->currentText(), QStringLiteral("/dev/ttyUSB0"));

  // The output area is for reading: it takes no typing.
  QTest::keyClicks(w.output_text, QStringLiteral("typed"));
  QCOMPARE(w.output_text->toPlainText(), QString());
}

void TestAccessibility::keys_on_the_focused_control_data() {
  QTest::addColumn<QString>("control");
  QTest::addColumn<int>("key");
  QTest::addColumn<bool>("starts_a_run");
  QTest::newRow("Space presses the button") << "button" << int(Qt::Key_Space) << true;
  QTest::newRow("Return presses the button") << "button" << int(Qt::Key_Return) << true;
  QTest::newRow("keypad Enter presses the button") << "button" << int(Qt::Key_Enter) << true;
  QTest::newRow("Return in the board list starts nothing")
      << "board list" << int(Qt::Key_Return) << false;
  QTest::newRow("Return in the port list starts nothing")
      << "port list" << int(Qt::Key_Return) << false;
}

void TestAccessibility::keys_on_the_focused_control() {
  QFETCH(QString, control);
  QFETCH(int, key);
  QFETCH(bool, starts_a_run);
  MainWindow& w = *window_;
  stand_in_.play("Writing at 0x00000000 (0 %)\nWrote 4096 bytes\nDone\n");
  w.board_dropdown->setEditText(QStringLiteral("NodeMCU"));
  w.port_dropdown->setEditText(QStringLiteral("/dev/ttyUSB0"));
  QWidget* target = w.flash_button;
  if (control != QLatin1String("button"))
    target = control == QLatin1String("board list") ? w.board_dropdown : w.port_dropdown;
  target->setFocus(Qt::TabFocusReason);
  QTRY_COMPARE(focused(), control);

  // Twice: after the first run, the output area is on view, and next to the button in the
  // tab order, when the press lends the focus away.
  for (int press = 0; press < (starts_a_run ? 2 : 1); ++press) {
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
    // A press starts the run at once, which disables the button before anything else happens.
    QCOMPARE(w.flash_button->isEnabled(), !starts_a_run);
    if (!starts_a_run)
      break;
    QVERIFY(wait_in_event_loop(
        [&] { return w.flash_button->isEnabled() && stand_in_.has_exited(); }, run_limit_ms));
    QCOMPARE(w.output_text->toPlainText(),
             lines_before_the_tool(4096).join(QString()) +
                 "Writing at 0x00000000 (0 %)\nWrote 4096 bytes\nDone\n" +
                 success_line(QStringLiteral("NodeMCU"), 4096, false) + '\n');
    // The button lent the focus away while it was disabled, and has it back: the same key
    // flashes again.
    QCOMPARE(focused(), control);
  }
  if (!starts_a_run) {
    QVERIFY(stand_in_.record().isEmpty());
    QVERIFY(w.output_text->isHidden());
  }
  // What was typed is left as it was.
  QCOMPARE(w.board_dropdown->currentText(), QStringLiteral("NodeMCU"));
  QCOMPARE(w.port_dropdown->currentText(), QStringLiteral("/dev/ttyUSB0"));
}

void TestAccessibility::typed_text_is_what_the_run_uses_data() {
  QTest::addColumn<QString>("board");
  QTest::addColumn<QString>("port");
  QTest::addColumn<bool>("return_first");
  const QString port = QStringLiteral("/dev/ttyUSB0");
  // The one board name that begins another: it begins two.
  QTest::newRow("Wemos D1, the start of Wemos D1 Mini and Wemos D1 R2")
      << "Wemos D1" << port << false;
  QTest::newRow("a name in another case than its entry") << "nodemcu" << port << false;
  QTest::newRow("nodemcu, left with Return, then Tab") << "nodemcu" << port << true;
  QTest::newRow("a partial name") << "Wemos D" << port << false;
  QTest::newRow("/dev/ttyUSB1, the start of the entry /dev/ttyUSB10") << "NodeMCU"
                                                                      << "/dev/ttyUSB1" << false;
  QTest::newRow("/dev/ttyUSB1, left with Return, then Tab") << "NodeMCU"
                                                            << "/dev/ttyUSB1" << true;
}

// The keys a user presses: the name, Tab, the port, Tab, and Space on the button. The lists
// must hold exactly what was typed, and the run must flash that board's own image on that port.
void TestAccessibility::typed_text_is_what_the_run_uses() {
  QFETCH(QString, board);
  QFETCH(QString, port);
  QFETCH(bool, return_first);
  // Every name typed here, and every entry it could be completed or changed into, has an image
  // of its own.
  const QStringList boards = {"Wemos D1", "Wemos D1 Mini", "Wemos D1 R2",
                              "Wemos D",  "nodemcu",       "NodeMCU"};
  QJsonObject catalogue;
  QHash<QString, QByteArray> images;
  for (qsizetype i = 0; i < boards.size(); ++i) {
    const QString path = QStringLiteral("/typed-%1.bin").arg(i);
    images[boards[i]] = firmware_image(4096, static_cast<quint8>(i + 1));
    server_.put(path, images[boards[i]]);
    catalogue[boards[i]] = QJsonObject{{QStringLiteral("url"), server_.url(path)}};
  }
  server_.put_catalogue(QJsonDocument(catalogue).toJson(QJsonDocument::Compact));
  window_ = build_window(server_.network(), temp_.path(), [] {
    return QList<SerialPort>{{QStringLiteral("/dev/ttyUSB10"), QString()}};
  });
  window_->root.show();
  window_->root.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window_->root));
  MainWindow& w = *window_;
  stand_in_.play("Done\n");

  QCOMPARE(focused(), QStringLiteral("board list"));
  const auto leave = [this, return_first] {
    if (return_first)
      QTest::keyClick(window_->root.windowHandle(), Qt::Key_Return);
    QTest::keyClick(window_->root.windowHandle(), Qt::Key_Tab);
  };
  type(board);
  leave();
  QCOMPARE(focused(), QStringLiteral("port list"));
  type(port);
  leave();
  QCOMPARE(focused(), QStringLiteral("button"));

  QTest::keyClick(window_->root.windowHandle(), Qt::Key_Space);
  QVERIFY(!w.flash_button->isEnabled());
  QVERIFY(wait_in_event_loop([&] { return w.flash_button->isEnabled() && stand_in_.has_exited(); },
                             run_limit_ms));
  const QStringList argv =
      stand_in_.record().value(QLatin1String("argv")).toVariant().toStringList();
  const qsizetype port_at = argv.indexOf(QLatin1String("--port")) + 1;
  QVERIFY2(port_at > 0 && port_at < argv.size(), qPrintable(argv.join(QLatin1Char(' '))));
  QCOMPARE(argv[port_at], port);
  const QString flashed = images.key(read_file(argv.last()), QStringLiteral("no board's"));
  QCOMPARE(flashed, board);
  QCOMPARE(w.board_dropdown->currentText(), board);
  QCOMPARE(w.port_dropdown->currentText(), port);
}

void TestAccessibility::completions_are_offered_and_go_in_when_picked() {
  MainWindow& w = *window_;
  QCOMPARE(focused(), QStringLiteral("board list"));
  type(QStringLiteral("Wemos D1"));
  QCOMPARE(w.board_dropdown->currentText(), QStringLiteral("Wemos D1"));
  // The entries that begin with the text, in the list's order, and none of them chosen yet.
  const QCompleter* completer = w.board_dropdown->completer();
  QTRY_VERIFY(completer->popup()->isVisible());
  QStringList offered;
  for (int row = 0; row < completer->completionModel()->rowCount(); ++row)
    offered << completer->completionModel()->index(row, 0).data().toString();
  QCOMPARE(offered, (QStringList{"Wemos D1 Mini", "Wemos D1", "Wemos D1 R2"}));
  QVERIFY(!completer->popup()->currentIndex().isValid());
  // Down to the third, and Return picks it.
  for (int i = 0; i < 3; ++i)
    QTest::keyClick(window_->root.windowHandle(), Qt::Key_Down);
  QTest::keyClick(window_->root.windowHandle(), Qt::Key_Return);
  QTRY_VERIFY(!completer->popup()->isVisible());
  QCOMPARE(w.board_dropdown->currentText(), QStringLiteral("Wemos D1 R2"));
  QCOMPARE(focused(), QStringLiteral("board list"));
}

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
