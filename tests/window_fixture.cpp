// The window tests' fixture; see window_fixture.h.
#include "window_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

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

namespace {

// Where the output area draws a paragraph, in its viewport's coordinates: what QPlainTextEdit
// keeps to itself and its subclasses, reached through pointers to its own members.
struct AreaGeometry : QPlainTextEdit {
  static QPointF block_position(const QPlainTextEdit* area, const QTextBlock& block) {
    const auto geometry = &AreaGeometry::blockBoundingGeometry;
    const auto offset = &AreaGeometry::contentOffset;
    return (area->*geometry)(block).translated((area->*offset)()).topLeft();
  }
};

} // namespace

QString not_in_view(MainWindow& window, const QStringList& lines) {
  // As the user sees it once the window has settled: the bar's place given back to the area.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  const QPlainTextEdit* area = window.output_text;
  const QRectF viewport = area->viewport()->rect();
  QTextBlock block = area->document()->lastBlock();
  if (block.text().isEmpty())
    block = block.previous();
  for (qsizetype i = lines.size() - 1; i >= 0; --i, block = block.previous()) {
    if (block.text() != lines[i])
      return QStringLiteral("the area has \"%1\" where \"%2\" belongs").arg(block.text(), lines[i]);
    const QPointF at = AreaGeometry::block_position(area, block);
    const QTextLayout* layout = block.layout();
    for (int n = 0; n < layout->lineCount(); ++n) {
      const QTextLine line = layout->lineAt(n);
      const QRectF place = line.rect().translated(at);
      if (!viewport.contains(place))
        return QStringLiteral("line %1 of \"%2\" lies at %3,%4, outside %5x%6")
            .arg(n)
            .arg(lines[i])
            .arg(place.x())
            .arg(place.y())
            .arg(viewport.width())
            .arg(viewport.height());
      const qsizetype end = line.textStart() + line.textLength();
      if (n + 1 < layout->lineCount() && lines[i][end - 1].isLetterOrNumber() &&
          lines[i][end].isLetterOrNumber())
        return QStringLiteral("\"%1\" is broken after \"%2\"")
            .arg(lines[i], lines[i].mid(line.textStart(), line.textLength()));
    }
  }
  return {};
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
