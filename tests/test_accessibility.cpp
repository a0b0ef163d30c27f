// The window as a keyboard user and a screen reader meet it, on the offscreen platform: the
// tab order, the keys that press the button, and the names the controls are announced by.
#include "fixtures.h"
#include "window.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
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

class TestAccessibility : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void tab_order_follows_the_stack();
  void controls_are_announced_by_name();
  void keys_on_the_focused_control_data();
  void keys_on_the_focused_control();

private:
  // Which control has the keyboard focus, by name; empty if none of them.
  QString focused() const;
  QStringList tab_through(int presses, Qt::Key key = Qt::Key_Tab);

  HttpsServer server_;
  StandIn stand_in_;
  QTemporaryDir temp_;
  std::unique_ptr<MainWindow> window_;
};

void TestAccessibility::initTestCase() {
  QApplication::setQuitOnLastWindowClosed(false);
  const QString problem = server_.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  QVERIFY(temp_.isValid());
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
  window_.reset();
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
  stand_in_.play("Writing at 0x00000000 (0 %)\nDone\n");
  w.board_dropdown->setEditText(QStringLiteral("NodeMCU"));
  w.port_dropdown->setEditText(QStringLiteral("/dev/ttyUSB0"));
  QWidget* target = w.flash_button;
  if (control != QLatin1String("button"))
    target = control == QLatin1String("board list") ? w.board_dropdown : w.port_dropdown;
  target->setFocus(Qt::TabFocusReason);
  QTRY_COMPARE(focused(), control);

  QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
  // A press starts the run at once, which disables the button before anything else happens.
  QCOMPARE(w.flash_button->isEnabled(), !starts_a_run);
  if (starts_a_run) {
    QTRY_VERIFY_WITH_TIMEOUT(w.flash_button->isEnabled() && stand_in_.has_exited(), run_limit_ms);
    QCOMPARE(w.output_text->toPlainText(), QStringLiteral("Writing at 0x00000000 (0 %)\nDone\n"));
    // The button lent the focus away while it was disabled, and has it back: the same key
    // flashes again.
    QCOMPARE(focused(), control);
  } else {
    QVERIFY(stand_in_.record().isEmpty());
    QVERIFY(w.output_text->isHidden());
  }
  // What was typed is left as it was.
  QCOMPARE(w.board_dropdown->currentText(), QStringLiteral("NodeMCU"));
  QCOMPARE(w.port_dropdown->currentText(), QStringLiteral("/dev/ttyUSB0"));
}

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
