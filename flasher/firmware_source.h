// The two calls the flash run makes for its firmware: the board's catalogue entry and the
// downloaded image. Both block on the run's worker thread and show their own error box.
#pragma once

#include "fetch_advice.h"
#include "http_client.h"
#include "image_check.h"
#include "image_file.h"
#include "stop_flag.h"

#include <QJsonValue>
#include <QString>
#include <functional>
#include <optional>

// The built-in catalogue address and time limits.
NetworkSettings default_network_settings();

// What the catalogue lookup and the download are handed by the run that asks for them.
struct SourceContext {
  // A modal error box; returns once the user has dismissed it.
  std::function<void(const QString& title, const QString& message)> show_error;
  // A line of the program's own that says what is being done; none: said nowhere.
  std::function<void(const QString& line)> show_line;
  NetworkSettings network = default_network_settings();
  QString temp_dir; // empty: the system's temporary directory
  StopFlag stop;    // set when the user quits; ends a transfer early
  // The home folder that the user database gives for the user the program runs as, taken when
  // $HOME belongs to somebody else; empty: looked up.
  QString user_home;
};

// Yields the board's entry (not yet checked for its members), or nothing; then `failure`, when
// given, says what failed, for the advice.
std::optional<QJsonValue> get_firmware_data(const QString& board_name, const SourceContext& source,
                                            EarlyFailure* failure = nullptr);

// Streams the image at `url` to firmware.bin where image_place() says, reads it back, and
// yields it unless it is no image that `target` can boot (the box says why); then `failure`,
// when given, says what failed, for the advice.
std::optional<FirmwareImage> download_firmware(const QString& url, const ImageTarget& target,
                                               const SourceContext& source,
                                               EarlyFailure* failure = nullptr);
