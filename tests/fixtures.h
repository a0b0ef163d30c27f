// What the tests share: the local HTTPS server, the stand-in flashing tool first on PATH, and a
// recorder of the window operations a run asks for. The window tests' own are in
// window_fixture.h.
#pragma once

#include "echo.h"
#include "http_client.h"
#include "window_operations.h"

#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>

// tests/https_server.py on 127.0.0.1, with a CA made for this test process, or for the whole
// test run when FLASHER_TEST_CERTIFICATES names the folder that CTest's test_certificates
// makes them in.
class HttpsServer {
public:
  HttpsServer() = default;
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer();

  // Starts the server and waits, for a bounded time, until it listens. Empty on success.
  QString start();
  QString url(const QString& path) const;
  // The same routes over plain HTTP, over TLS with an expired certificate, and over TLS with
  // one that is valid only from tomorrow.
  QString plain_url(const QString& path) const;
  QString expired_url(const QString& path) const;
  QString future_url(const QString& path) const;
  // An HTTP proxy that refuses every request, a tunnel's among them, with status 403.
  QString refusing_proxy() const;
  // An HTTP proxy that makes a tunnel to any port of 127.0.0.1; given a number as the user name
  // of its address (http://407:secret@...), it answers the request for a tunnel with that status.
  QString tunnelling_proxy() const;
  // An address that accepts a connection and then never answers, not even with a handshake.
  QString mute_url() const;
  QString ca_file() const { return dir_.filePath(QStringLiteral("ca.pem")); }
  QString other_ca_file() const { return dir_.filePath(QStringLiteral("other-ca.pem")); }
  // Serves `content` at `path` from now on.
  void put(const QString& path, const QByteArray& content) const;
  void put_catalogue(const QByteArray& json) const;
  // Serves `image` at `path` and a catalogue with one entry, for `board`, pointing at it.
  void put_board(const QString& board, const QString& path, const QByteArray& image) const;
  // The catalogue at its usual path on this server, trusting this server's CA.
  NetworkSettings network() const;

private:
  QTemporaryDir dir_;
  QProcess process_;
  int port_ = 0;
  int mute_port_ = 0;
  int plain_port_ = 0;
  int expired_port_ = 0;
  int future_port_ = 0;
  int proxy_port_ = 0;
  int tunnel_port_ = 0;
};

// The proxy variables of this process (https_proxy, all_proxy, no_proxy, in both cases),
// unset while this lives, so that only what a test sets counts, and as they were afterwards.
class ProxyVariables {
public:
  ProxyVariables();
  ProxyVariables(const ProxyVariables&) = delete;
  ProxyVariables& operator=(const ProxyVariables&) = delete;
  ~ProxyVariables();

  void set(const QString& name, const QString& value);

private:
  QList<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

// Puts tests/standin/esptool.py first on PATH for this process, and tells it what to play.
class StandIn {
public:
  StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn();

  void play(const QByteArray& output);
  static void set(const char* name, const QByteArray& value);
  // What the last started stand-in recorded: "argv", "no_color", "pid"; empty if none started.
  QJsonObject record() const;
  void forget_record() const;
  // How many stand-ins have started for a flash since the record was last forgotten, and how
  // many for the check before one ("version").
  int starts() const;
  int version_checks() const;
  // The process group of each of those starts.
  QList<pid_t> groups() const;
  // What each stand-in since then found in its image: {"pid", "when": "start" or "end", "argv",
  // "sha256"}, in the order seen.
  QList<QJsonObject> images() const;
  // Whether the last started stand-in is gone: exited and reaped, not merely quiet.
  bool has_exited() const;

private:
  QTemporaryDir dir_;
  QByteArray saved_path_;
};

// A temporary file in place of one of the program's standard streams, with the Echo that a run
// writes to it.
class CapturedStream {
public:
  CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream();

  Echo* echo() { return echo_.get(); }
  // Everything written so far.
  QByteArray text() const;

private:
  std::FILE* file_;
  std::unique_ptr<Echo> echo_;
};

// Records the window operations as readable entries, such as "progress 50" or
// "box Error: Firmware path not found".
class Recorder {
public:
  WindowOperations operations();
  const QStringList& log() const { return log_; }
  // What follows `prefix` in each entry that starts with it, in order: entries("progress ")
  // are the bar's values.
  QStringList entries(QLatin1String prefix) const;
  QStringList boxes() const { return entries(QLatin1String("box ")); }
  // The texts appended to the output area, in order.
  QStringList appended() const { return entries(QLatin1String("append ")); }
  // How many lines each request to append lines carried.
  const QList<qsizetype>& batches() const { return batches_; }
  void clear() {
    log_.clear();
    batches_.clear();
  }

private:
  QStringList log_;
  QList<qsizetype> batches_;
};

// The program's own lines before the tool's, each ending in a line feed, as the output area
// shows them: a run that fetches the catalogue, then an image of `image_bytes` that the server
// announces, from the test server, for a board whose flash is `flash_size`.
QStringList lines_before_the_tool(qint64 image_bytes, const QString& flash_size = "1MB");

// A catalogue with one entry, built as JSON so that any board name is written correctly.
QByteArray catalogue_json(const QString& board, const QJsonValue& entry);

// A well-formed ESP8266 image that boots from address 0, `size` bytes long (a multiple of 16,
// at least 32; anything else is a mistake in the test and ends it): the magic byte 0xE9, one
// segment that fills the file, and its checksum in the last byte. `fill` varies the segment's
// bytes, so that two images of one size differ. Flash mode dio, 1MB, 40m in its header.
// tests/firmware_image.py makes the same bytes for the Python fixtures.
QByteArray firmware_image(qsizetype size, quint8 fill = 0);

// One of the files that esptool makes of real programs, as tests/firmware_image.py lays it out
// (its LAYOUTS name them: "esp8266_deepsleep.bin", "esp32s2_application.bin", ...); a script
// that fails ends the test.
QByteArray esptool_layout(const QString& name);

// A shell script named esptool.py in `folder`, of the kind some ways of installing the tool
// make, that runs the stand-in without exec: it waits for the stand-in and exits with its
// status.
void write_wrapper(const QString& folder);

// A program of this user that holds `path` open, as a serial monitor left open holds its port:
// `sleep` with the file as its standard input, ended and waited for with this object.
class PortHolder {
public:
  explicit PortHolder(const QString& path);
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  ~PortHolder();

  // Whether it has started, waited for with a bound.
  bool started();
  qint64 pid() const { return process_.processId(); }

private:
  QProcess process_;
};

// Whether no process of the group is alive any more: a zombie, which a container's init may
// never reap, is not.
bool group_is_gone(pid_t group);

// Clears what a test told the stand-in to do.
void reset_stand_in_environment();

// A figure of this process from /proc/self/status ("VmRSS", "VmHWM", "Threads"), without its
// unit; -1 when there is none.
qint64 process_status(const QByteArray& field);

// A file's bytes, or "<unreadable>".
QByteArray read_file(const QString& path);
// Writes a file whole; a test that cannot is no test, so failure ends it.
void write_file(const QString& path, const QByteArray& content);

// Whether `text` is `pattern`, in which * stands for any text and + for any text but none. They
// stand where a library's own words go (libcurl's, OpenSSL's, Qt's), which change between
// releases: a test asks only that a reason is there, never for its wording.
bool matches(const QString& text, const QString& pattern);

// A stand-in for a serial port's device node: an empty file at `path`, readable and writable by
// its owner and its group, of a group other than root's (plugdev where the tests may choose,
// as root may). Returns the group's name, as the advice after a failed flash should give it.
QString make_port_file(const QString& path);

// One recorded session of the real tool in tests/esptool-output/, for the stand-in to replay.
struct RecordedSession {
  QString version; // its folder, "esptool-4.12"
  QString name;    // its case, "port-busy"
  int status = 0;  // the tool's exit status in it
  // The recording without its suffix, as STANDIN_RECORDED takes it.
  QString path() const;
};

// Every recorded session, version by version, in the order of each version's exit-codes.txt.
// A folder that cannot be read is a broken checkout, which ends the test.
QList<RecordedSession> recorded_sessions();
