// The window tests' fixture; see window_fixture.h.
#include "window_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTest>

std::unique_ptr<MainWindow> open_window(const HttpsServer& server, const QString& temp_dir) {
  // The picture is read from the working directory, as a user starts the program.
  if (!QDir::setCurrent(QStringLiteral(TEST_SOURCE_DIR "/../assets")))
    return nullptr;
  auto window = build_window(server.network(), temp_dir);
  window->root.show();
  if (!QTest::qWaitForWindowExposed(&window->root))
    return nullptr;
  return window;
}

bool wait_in_event_loop(const std::function<bool()>& condition, int limit_ms) {
  if (condition())
    return true;
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    if (condition())
      loop.quit();
  });
  look.start(1);
  QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
  loop.exec();
  return condition();
}

BoxAnswerer::BoxAnswerer() {
  QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
  timer_.start(10);
}

void BoxAnswerer::answer() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr || !box->isVisible())
    return;
  // Boxes live on the stack, so a new one may well reuse an old one's address: a mark on the
  // box itself tells them apart.
  const char* const mark = "answerer-seen";
  if (box->property(mark).toBool())
    return; // left open on purpose
  box->setProperty(mark, true);
  QString entry = box->windowTitle() + ": " + box->text();
  if (snapshot)
    entry += " [" + snapshot() + "]";
  seen.append(entry);
  if (on_box && !on_box(box))
    return;
  if (QAbstractButton* button = box->button(question_answer))
    button->click();
  else
    box->accept();
}

QString WindowFixture::start_fixture() {
  QApplication::setQuitOnLastWindowClosed(false);
  if (!temp_.isValid())
    return QStringLiteral("no temporary folder: ") + temp_.errorString();
  return server_.start();
}

bool WindowFixture::open_test_window() {
  reset_stand_in_environment();
  stand_in_.forget_record();
  window_ = open_window(server_, temp_.path());
  boxes_ = std::make_unique<BoxAnswerer>();
  return window_ != nullptr;
}

void WindowFixture::close_test_window() {
  boxes_.reset();
  window_.reset();
}
