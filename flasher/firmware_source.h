// The firmware catalogue and the image download: two HTTPS GETs on the flash run's worker
// thread, each reporting its own failures through the window's error box.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

struct NetworkSettings {
  QString catalogue_url;
  // A CA bundle to trust instead of the system's; empty means the system's store.
  QString ca_file;
  // No limit on the whole transfer (a big image on a slow line must finish), but a connection
  // that cannot be made, or that stops delivering bytes, must not hang a run for ever.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
};

// The built-in catalogue address and time limits.
NetworkSettings default_network_settings();

// What the catalogue lookup and the download are handed by the run that asks for them.
struct SourceContext {
  // A modal error box; returns once the user has dismissed it.
  std::function<void(const QString& title, const QString& message)> show_error;
  NetworkSettings network = default_network_settings();
  QString temp_dir;                        // empty: the system's temporary directory
  const std::atomic<bool>* stop = nullptr; // set when the user quits; ends a transfer early

  bool stop_requested() const { return stop != nullptr && stop->load(); }
};

struct CatalogueLookup {
  std::optional<QJsonValue> entry; // nothing: the board is missing or its entry is empty
  QString problem;                 // set when the catalogue itself is unusable
};

// Looks `board_name` up in a catalogue body, exactly as spelt.
CatalogueLookup find_board_entry(const QByteArray& body, const QString& board_name);

// Yields the board's entry (not yet checked for its members), or nothing.
std::optional<QJsonValue> get_firmware_data(const QString& board_name, const SourceContext& source);

// Streams the image at `url` to firmware.bin in the temporary directory and yields its path.
// When another user's file holds that name, the image goes to firmware.bin in a folder of the
// user's own instead: velkor-flasher in $XDG_CACHE_HOME, else in ~/.cache.
std::optional<QString> download_firmware(const QString& url, const SourceContext& source);

// The temporary directory when the run names none: $TMPDIR when it is an absolute path to a
// directory, else /tmp. Never a relative path, which would put the image in the working
// directory, where a firmware.bin of the user's own build may lie.
QString system_temp_dir();
