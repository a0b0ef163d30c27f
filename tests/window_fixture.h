// What the window tests share: the window as a user starts it against the local HTTPS server
// and the stand-in esptool.py, its message boxes answered as they open, and a wait that keeps
// the window's event loop running. WindowFixture holds them for a test class.
#pragma once

#include "fixtures.h"
#include "window.h"

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>

// The window as a user starts it, from assets/ where its picture is, against `server`: shown
// and exposed. Empty if that failed.
std::unique_ptr<MainWindow> open_window(const HttpsServer& server, const QString& temp_dir);

// Waits, for at most `limit_ms`, until `condition` holds, running the GUI thread's event loop
// all the while: QTest::qWaitFor sleeps between its looks, and every window operation of a run
// would wait out one of those sleeps.
bool wait_in_event_loop(const std::function<bool()>& condition, int limit_ms);

// What of `lines`, the output area's last paragraphs, is not on view in whole words in the
// window as it is now: a visual line outside the viewport, or a line broken inside a word.
// Empty when all of it is on view.
QString not_in_view(MainWindow& window, const QStringList& lines);

// Answers every modal message box as it opens, from inside the box's own event loop, and
// records its title and text together with what `snapshot` says of the window at that moment.
class BoxAnswerer {
public:
  BoxAnswerer();
  QMessageBox::StandardButton question_answer = QMessageBox::No;
  std::function<QString()> snapshot;
  // Called for each box as it opens; a box for which it returns false is left open. It runs
  // inside the box's event loop, so it can do what a user could do while the box is up.
  std::function<bool(QMessageBox*)> on_box;
  QStringList seen;

private:
  void answer();
  QTimer timer_;
};

// The window tests' base, beside QObject: the server, the stand-in, a temporary folder for the
// image, the window and the box answerer. The test class calls these from its own
// initTestCase, init and cleanup.
class WindowFixture {
protected:
  // For initTestCase: the server started, and the application kept alive when the test closes
  // a window. Empty on success, else what went wrong.
  QString start_fixture();
  // For init: the stand-in told nothing and its record forgotten; then the window, opened as a
  // user starts it, and a fresh box answerer. False if the window could not be opened.
  bool open_test_window();
  // For cleanup: the answerer, then the window.
  void close_test_window();

  HttpsServer server_;
  StandIn stand_in_;
  QTemporaryDir temp_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<BoxAnswerer> boxes_;
};
