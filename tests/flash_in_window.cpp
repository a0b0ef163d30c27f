// One flash in the program's window, in a process of its own with the standard streams it was
// started with, for tests that start the program as a user would (as another user, say): the
// program itself fetches only from its built-in catalogue address, this one from the test's own
// server. The window, its echo and the run are the program's own; only the click is this one's.
//   flash_in_window CATALOGUE_URL CA_FILE TEMP_DIR BOARD PORT SHOWN_FILE
// Once the run has ended, writes the text of the output area to SHOWN_FILE, closes the window and
// exits 0; exits 1 if the run does not end within a minute, 2 on a wrong command line.
#include "window.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <curl/curl.h>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s CATALOGUE_URL CA_FILE TEMP_DIR BOARD PORT SHOWN_FILE\n",
                 argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  ignore_broken_pipe_signal();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 1;
  {
    NetworkSettings network = default_network_settings();
    network.catalogue_url = QString::fromLocal8Bit(argv[1]);
    network.ca_file = QString::fromLocal8Bit(argv[2]);
    const auto window = build_window(network, QString::fromLocal8Bit(argv[3]));
    window->session.quit_on_termination_signals();
    window->root.show();
    window->board_dropdown->setEditText(QString::fromLocal8Bit(argv[4]));
    window->port_dropdown->setEditText(QString::fromLocal8Bit(argv[5]));
    window->flash_button->click();
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
      if (!window->flash_button->isEnabled() || window->session.worker() != nullptr)
        return;
      QFile shown(QString::fromLocal8Bit(argv[6]));
      if (shown.open(QIODevice::WriteOnly | QIODevice::Truncate))
        shown.write(window->output_text->toPlainText().toLocal8Bit());
      status = 0;
      window->root.close();
    });
    look.start(10);
    // As the session's end would, without a question.
    QTimer::singleShot(60000, &app, [] { std::raise(SIGTERM); });
    QApplication::exec();
  }
  curl_global_cleanup();
  return status;
}
