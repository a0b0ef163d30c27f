// One flash run: catalogue lookup, download, the flashing tool and its output, then the window
// back to idle.
#pragma once

#include "advice.h"
#include "catalogue.h"
#include "echo.h"
#include "firmware_source.h"
#include "stop_flag.h"
#include "tool_command.h"
#include "tool_output.h"
#include "window_operations.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <chrono>
#include <functional>
#include <optional>

// What one flash run works with, fixed when the run starts: the window operations it asks for,
// the network settings, where the image goes, the flag that says the user is quitting, and the
// program's own standard streams.
struct RunContext {
  WindowOperations window;
  NetworkSettings network = default_network_settings();
  QString temp_dir;               // empty: the system's temporary directory
  StopFlag stop;                  // set when the user quits during the run
  Echo* echo = nullptr;           // where the tool's lines are echoed; none: nowhere
  Echo* standard_error = nullptr; // where the program's own lines are written too; none: nowhere
  // The adapters offered at start-up, which the advice after a failure names.
  QStringList ports_found;
  // How long the tool is given to end after SIGTERM before it is killed, when the run stops it.
  std::chrono::milliseconds stop_grace{3000};
  // How long "<tool> version" may take before the tool is taken for one that cannot run. A
  // Python tool's first start from a cold disk can take some seconds.
  std::chrono::milliseconds tool_check_limit{10000};
  // Told, just before the tool is started, that from now on the board may be written to; the
  // run looks at `stop` only after that, so that a quit either comes first and no tool starts,
  // or comes later and meets a run whose tool has started. False: the run ends there instead.
  std::function<bool()> tool_starting = [] { return true; };
};

// What the catalogue lookup and the download need of a run.
inline SourceContext source_context(const RunContext& run) {
  return {.show_error = run.window.show_error,
          .show_line =
              [&window = run.window](const QString& line) {
                window.append_lines({{line + QLatin1Char('\n'), std::nullopt}});
              },
          .network = run.network,
          .temp_dir = run.temp_dir,
          .stop = run.stop,
          .user_home = {}};
}

// Runs one flash; always ends with the window reset, whichever way it ends.
void flash_firmware(const QString& board_name, const QString& port_name, const RunContext& run);

// Says on `standard_error` how many lines `echo` has left out since it was last asked,
// if any. Lines that still wait to go out are not among them. Either may be none.
void report_dropped_echo(Echo* echo, Echo* standard_error);
