// The shared test fixtures.
#include "fixtures.h"

#include "step_lines.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <cerrno>
#include <csignal>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the stand-in does, as set by a test; STANDIN_LOG stays for the fixture's lifetime.
const char* const stand_in_behaviour[] = {
    "STANDIN_PLAY",        "STANDIN_RECORDED",   "STANDIN_AFTER_BYTES",  "STANDIN_STDERR_BYTES",
    "STANDIN_IGNORE_TERM", "STANDIN_HOLD",       "STANDIN_CLOSE_STDOUT", "STANDIN_SIGNAL",
    "STANDIN_EXIT_CODE",   "STANDIN_HOLD_UNTIL", "STANDIN_BROKEN",       "STANDIN_LEAVE_CHILD",
    "STANDIN_BOARD"};

// The system's own python3, found on the system's default search path (confstr's _CS_PATH),
// which the set-up installs: a python3 earlier on the user's PATH may be a version manager's
// shim, which takes ten times as long to start as Python itself, and the server needs nothing
// but the standard library.
QString system_python() {
  // confstr asked with no buffer returns the size the value needs, terminating NUL included, so
  // the string is made that long and the second call fills it; c_str then stops at that NUL.
  std::string default_path(::confstr(_CS_PATH, nullptr, 0), '\0');
  ::confstr(_CS_PATH, default_path.data(), default_path.size());
  const QString found = QStandardPaths::findExecutable(
      QStringLiteral("python3"),
      QString::fromLocal8Bit(default_path.c_str()).split(QLatin1Char(':'), Qt::SkipEmptyParts));
  // With no python3 on the default path, the bare name is left for QProcess to look up on the
  // user's PATH.
  return found.isEmpty() ? QStringLiteral("python3") : found;
}

// Starting Python and making the certificates takes well under a second; this is the ceiling.
constexpr int server_start_limit_ms = 30000;

} // namespace

// Asks the server to stop with SIGTERM and waits up to five seconds; only if it is still running
// then is it killed, with another five-second wait to reap it.
HttpsServer::~HttpsServer() {
  if (process_.state() == QProcess::NotRunning)
    return;
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

// Returns an empty string once the server has reported its ports, else a message with the
// process's error and every line it printed, so a failed start can be diagnosed from the test log
// alone.
QString HttpsServer::start() {
  if (!dir_.isValid())
    return QStringLiteral("no temporary folder for the server");
  // The server's stderr goes straight to the test's stderr, so only stdout is read here, and only
  // for the ports line.
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QStringList arguments = {QStringLiteral(TEST_SOURCE_DIR "/https_server.py"),
                           QStringLiteral("--dir"), dir_.path()};
  // Made once for the whole run, where CTest runs the tests; else the server makes its own.
  if (const QString shared = qEnvironmentVariable("FLASHER_TEST_CERTIFICATES"); !shared.isEmpty())
    arguments << QStringLiteral("--certificates") << shared;
  process_.start(system_python(), arguments);
  // One deadline covers every wait, so a server that keeps printing other lines still cannot hold
  // the start past the limit.
  const QDeadlineTimer deadline(server_start_limit_ms);
  QByteArray seen;
  while (!deadline.hasExpired()) {
    // It waits only when no whole line is buffered; a wait that ends without data, by timeout or
    // by the server exiting, leaves the loop and the start fails.
    if (!process_.canReadLine() &&
        !process_.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
      break;
    while (process_.canReadLine()) {
      const QByteArray line = process_.readLine().trimmed();
      seen += line + '\n';
      // "PORT <n> MUTE <m> ...": each port after its name.
      if (const QList<QByteArray> words = line.split(' ');
          words.size() == 14 && words[0] == "PORT") {
        // The order here follows the order of the names in the server's line: with 14 words there
        // are 7 name and value pairs, the values at words 1, 3, ..., 13. For "PORT 4431 MUTE 4432
        // ...", port_ becomes 4431 and mute_port_ 4432.
        int* const ports[] = {&port_,        &mute_port_,  &plain_port_, &expired_port_,
                              &future_port_, &proxy_port_, &tunnel_port_};
        for (qsizetype i = 0; i < 7; ++i)
          *ports[i] = words[2 * i + 1].toInt();
        // The server keeps running after this; only the destructor stops it.
        return {};
      }
    }
  }
  return QStringLiteral("the HTTPS test server did not start: ") + process_.errorString() +
         QStringLiteral("; it said: ") + QString::fromLocal8Bit(seen);
}

QString HttpsServer::url(const QString& path) const {
  return QStringLiteral("https://127.0.0.1:%1%2").arg(port_).arg(path);
}

QString HttpsServer::plain_url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(plain_port_).arg(path);
}

QString HttpsServer::expired_url(const QString& path) const {
  return QStringLiteral("https://127.0.0.1:%1%2").arg(expired_port_).arg(path);
}

QString HttpsServer::future_url(const QString& path) const {
  return QStringLiteral("https://127.0.0.1:%1%2").arg(future_port_).arg(path);
}

// The proxy addresses carry no path; a client sends its requests through them.
QString HttpsServer::refusing_proxy() const {
  return QStringLiteral("http://127.0.0.1:%1").arg(proxy_port_);
}

QString HttpsServer::tunnelling_proxy() const {
  return QStringLiteral("http://127.0.0.1:%1").arg(tunnel_port_);
}

QString HttpsServer::mute_url() const {
  return QStringLiteral("https://127.0.0.1:%1/firmware.bin").arg(mute_port_);
}

// The server's files live under the folder's www directory, so a path of "/x/y.bin" lands in
// www/x/y.bin, its folders made first; any write that fails ends the test program.
void HttpsServer::put(const QString& path, const QByteArray& content) const {
  const QString file_path = dir_.filePath(QStringLiteral("www") + path);
  QDir().mkpath(QFileInfo(file_path).path());
  QFile file(file_path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(content) != content.size())
    qFatal("cannot write the test server's file %s", qPrintable(file_path));
}

void HttpsServer::put_catalogue(const QByteArray& json) const {
  put(QStringLiteral("/firmware/node/firmware-mapping.json"), json);
}

// Writes the image, then replaces the whole catalogue with one holding only this board, so each
// call drops the boards that earlier calls put there.
void HttpsServer::put_board(const QString& board, const QString& path,
                            const QByteArray& image) const {
  put(path, image);
  put_catalogue(catalogue_json(board, QJsonObject{{QStringLiteral("url"), url(path)}}));
}

// Every image is 32 bytes of framing plus the segment: the 8-byte header, the 8-byte segment
// header, 15 bytes of padding and the checksum byte. A size of 48 therefore gives a 16-byte
// segment, and 33 or 40 is refused.
QByteArray firmware_image(qsizetype size, quint8 fill) {
  if (size < 32 || size % 16 != 0)
    qFatal("firmware_image: %lld bytes is no image size", static_cast<long long>(size));
  // Header (magic, segment count, flash mode, flash size and frequency, entry point), then the
  // segment's header (load address, length), its bytes, 15 bytes of padding and the checksum.
  const qsizetype length = size - 32;
  QByteArray image;
  image.reserve(size);
  // Appends a value low byte first.
  const auto le32 = [&image](quint32 value) {
    for (int shift = 0; shift < 32; shift += 8)
      image.append(static_cast<char>((value >> shift) & 0xff));
  };
  image.append("\xe9\x01\x02\x20", 4);
  le32(0x40100000);
  le32(0x40100000);
  le32(static_cast<quint32>(length));
  // The checksum is the XOR of every segment byte, starting from 0xef; the bytes depend on their
  // position and on fill, so two images of the same size differ when their fills do.
  quint8 checksum = 0xef;
  for (qsizetype i = 0; i < length; ++i) {
    const auto byte = static_cast<quint8>((i * 31 + 7 + fill) & 0xff);
    checksum ^= byte;
    image.append(static_cast<char>(byte));
  }
  // The padding and the checksum take the image's length to exactly size: 8 + 8 + length + 15 + 1.
  image.append(QByteArray(15, '\0'));
  image.append(static_cast<char>(checksum));
  return image;
}

// Points the catalogue at the path that put_catalogue writes to and gives the CA file from
// ca_file(), so a client reaches this server's catalogue.
NetworkSettings HttpsServer::network() const {
  NetworkSettings settings;
  settings.catalogue_url = url(QStringLiteral("/firmware/node/firmware-mapping.json"));
  settings.ca_file = ca_file();
  return settings;
}

// Each of the six names is saved as its value or as unset, which keeps a variable set to empty
// apart from one never set, and then cleared, so a test begins with no proxy from the environment.
ProxyVariables::ProxyVariables() {
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    saved_.append(
        {name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
    qunsetenv(name);
  }
}

// Puts back each saved name: one that was set gets its old value, one that was not is unset again.
ProxyVariables::~ProxyVariables() {
  for (const auto& [name, value] : saved_)
    if (value)
      qputenv(name.constData(), *value);
    else
      qunsetenv(name.constData());
}

void ProxyVariables::set(const QString& name, const QString& value) {
  qputenv(qPrintable(name), value.toUtf8());
}

// Putting the standin folder first on PATH makes its esptool.py the one a run finds; the behaviour
// variables are cleared so that no setting from an earlier test carries over.
StandIn::StandIn() : saved_path_(qgetenv("PATH")) {
  qputenv("PATH", QByteArray(TEST_SOURCE_DIR "/standin:") + saved_path_);
  reset_stand_in_environment();
  qputenv("STANDIN_LOG", QFile::encodeName(dir_.filePath(QStringLiteral("record.json"))));
}

StandIn::~StandIn() {
  qputenv("PATH", saved_path_);
  reset_stand_in_environment();
  qunsetenv("STANDIN_LOG");
}

// The output goes through a file, and STANDIN_PLAY names that file.
void StandIn::play(const QByteArray& output) {
  const QString path = dir_.filePath(QStringLiteral("play"));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(output) != output.size())
    qFatal("cannot write the stand-in's output");
  qputenv("STANDIN_PLAY", QFile::encodeName(path));
}

void StandIn::set(const char* name, const QByteArray& value) {
  qputenv(name, value);
}

// An empty object comes back when no record exists yet, when forget_record has removed it, or when
// it holds no JSON object.
QJsonObject StandIn::record() const {
  QFile file(dir_.filePath(QStringLiteral("record.json")));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

// Signal 0 only checks that the pid exists; ESRCH means there is no such process. With no pid in
// the record it reports false, and a process not yet reaped still exists, so it is also false
// then.
bool StandIn::has_exited() const {
  const int pid = record().value(QLatin1String("pid")).toInt();
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the record and the three logs kept beside it, so that starts, version_checks, groups and
// images count afresh from here.
void StandIn::forget_record() const {
  QFile::remove(dir_.filePath(QStringLiteral("record.json")));
  QFile::remove(dir_.filePath(QStringLiteral("record.json.starts")));
  QFile::remove(dir_.filePath(QStringLiteral("record.json.versions")));
  QFile::remove(dir_.filePath(QStringLiteral("record.json.images")));
}

// The images log holds one JSON object per line; empty lines, such as the one after the final line
// feed, are skipped.
QList<QJsonObject> StandIn::images() const {
  QList<QJsonObject> seen;
  QFile file(dir_.filePath(QStringLiteral("record.json.images")));
  if (file.open(QIODevice::ReadOnly))
    for (const QByteArray& line : file.readAll().split('\n'))
      if (!line.isEmpty())
        seen.append(QJsonDocument::fromJson(line).object());
  return seen;
}

// One line feed per logged start; a missing log reads as "<unreadable>", which holds no line feed,
// so the count is 0.
int StandIn::starts() const {
  return static_cast<int>(
      read_file(dir_.filePath(QStringLiteral("record.json.starts"))).count('\n'));
}

int StandIn::version_checks() const {
  return static_cast<int>(
      read_file(dir_.filePath(QStringLiteral("record.json.versions"))).count('\n'));
}

// Takes the second word of each two-word line in both logs, starts first, as a process group id;
// the "<unreadable>" of a missing log is a single word and adds nothing.
QList<pid_t> StandIn::groups() const {
  QList<pid_t> groups;
  for (const char* log : {"record.json.starts", "record.json.versions"})
    for (const QByteArray& line : read_file(dir_.filePath(QLatin1String(log))).split('\n'))
      if (const QList<QByteArray> ids = line.split(' '); ids.size() == 2)
        groups.append(static_cast<pid_t>(ids[1].toInt()));
  return groups;
}

// Fails the test program unless the script exits normally with status 0 within 30 seconds; the
// layout is whatever it printed on stdout.
QByteArray esptool_layout(const QString& name) {
  QProcess script;
  script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  script.start(system_python(), {QStringLiteral(TEST_SOURCE_DIR "/firmware_image.py"),
                                 QStringLiteral("--layout"), name});
  if (!script.waitForFinished(30000) || script.exitStatus() != QProcess::NormalExit ||
      script.exitCode() != 0)
    qFatal("tests/firmware_image.py made no %s", qPrintable(name));
  return script.readAllStandardOutput();
}

void write_wrapper(const QString& folder) {
  const QString path = QDir(folder).filePath(QStringLiteral("esptool.py"));
  // The stand-in is not the script's last command, which a shell may exec in place of itself.
  write_file(path, "#!/bin/sh\n\"" TEST_SOURCE_DIR "/standin/esptool.py\" \"$@\"\nexit $?\n");
  if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
    qFatal("cannot make the wrapper executable");
}

// A group counts as gone when no process in /proc belongs to it, zombies (Z) and dead ones (X)
// aside. After the last ")" and its space come the state, the parent and the group, so fields[0]
// is the state and fields[2] the group.
bool group_is_gone(pid_t group) {
  QDir proc(QStringLiteral("/proc"));
  for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (!entry.front().isDigit())
      continue;
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
    const QByteArray stat = read_file(proc.filePath(entry + QStringLiteral("/stat")));
    // A process that ends mid-scan reads as "<unreadable>": lastIndexOf gives -1, mid(1) leaves
    // one word, and the size check skips it.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 2 && fields[2].toInt() == group && fields[0] != "Z" && fields[0] != "X")
      return false;
  }
  return true;
}

// Clears only the behaviour variables; STANDIN_LOG stays for as long as the StandIn does.
void reset_stand_in_environment() {
  for (const char* name : stand_in_behaviour)
    qunsetenv(name);
}

CapturedStream::CapturedStream() : file_(std::tmpfile()) {
  if (file_ == nullptr)
    qFatal("no temporary file for a captured stream");
  echo_ = std::make_unique<Echo>(::fileno(file_));
}

// The Echo is destroyed before the file whose descriptor it was given is closed.
CapturedStream::~CapturedStream() {
  echo_.reset();
  std::fclose(file_);
}

QByteArray CapturedStream::text() const {
  // Read where it lies, without moving the offset that the writes go on from.
  QByteArray bytes;
  char buffer[65536];
  // Reads from offset bytes.size(), 64 KiB at a time, until pread returns 0 at the end or -1 on an
  // error.
  for (ssize_t n; (n = ::pread(::fileno(file_), buffer, sizeof buffer, bytes.size())) > 0;)
    bytes.append(buffer, n);
  return bytes;
}

// The operations hold pointers into this Recorder, so they must not be called after it is
// destroyed.
WindowOperations Recorder::operations() {
  QStringList* log = &log_;
  QList<qsizetype>* batches = &batches_;
  return {
      .set_button_enabled = [log](bool on) { log->append(on ? "button on" : "button off"); },
      .hide_output = [log] { log->append(QStringLiteral("hide output")); },
      .clear_output = [log] { log->append(QStringLiteral("clear output")); },
      .show_progress_and_output = [log] { log->append(QStringLiteral("show bar and output")); },
      .set_progress =
          [log](double v) { log->append(QStringLiteral("progress ") + QString::number(v)); },
      // As the window does it: the lines' text first, then the bar to each of their values.
      .append_lines =
          [log, batches](const QList<OutputLine>& lines) {
            // One count per call, so a test can tell how many reads a run handed over and how many
            // lines came with each.
            batches->append(lines.size());
            for (const OutputLine& line : lines)
              log->append(QStringLiteral("append ") + line.text);
            for (const OutputLine& line : lines)
              if (line.percent)
                log->append(QStringLiteral("progress ") + QString::number(*line.percent));
          },
      .reset_ui = [log] { log->append(QStringLiteral("reset")); },
      .announce = [log](const QString& text) { log->append(QStringLiteral("announce ") + text); },
      .show_error = [log](const QString& title,
                          const QString& message) { log->append("box " + title + ": " + message); },
  };
}

// Gives every log entry that begins with the prefix, minus the prefix: for "append " the entry
// "append abc" gives "abc".
QStringList Recorder::entries(QLatin1String prefix) const {
  QStringList found;
  for (const QString& entry : log_)
    if (entry.startsWith(prefix))
      found.append(entry.mid(prefix.size()));
  return found;
}

// Builds, with the server's address fixed, the four lines that come before the tool's own output,
// each ended by a line feed, so tests compare them whatever port the server took.
QStringList lines_before_the_tool(qint64 image_bytes, const QString& flash_size) {
  const QString server = QStringLiteral("https://127.0.0.1/");
  const ImageTarget target{.flash_size = flash_size, .flash_size_given = true};
  return {catalogue_fetch_line(server) + '\n', image_download_line(server) + '\n',
          image_length_line(image_bytes) + '\n', image_verdict_line(image_bytes, target) + '\n'};
}

QByteArray catalogue_json(const QString& board, const QJsonValue& entry) {
  return QJsonDocument(QJsonObject{{board, entry}}).toJson(QJsonDocument::Compact);
}

// A status line reads "Field:   value unit"; the first word after the colon is returned, so
// "VmRSS:   1234 kB" gives 1234. It gives -1 when the field is absent or the file cannot be
// opened.
qint64 process_status(const QByteArray& field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (status.open(QIODevice::ReadOnly))
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith(field + ':'))
        return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

// An unreadable file gives the marker "<unreadable>" rather than an empty array, so callers can
// tell a missing file from an empty one.
QByteArray read_file(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void write_file(const QString& path, const QByteArray& content) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(content) != content.size())
    qFatal("cannot write %s", qPrintable(path));
}

// The whole pattern is escaped, then only its escaped "*" and "+" become ".*" and ".+", and it
// must match all of the text: "a*c" matches "ac" and "abbc", "a+c" only "abbc", and any other
// character stands for itself.
bool matches(const QString& text, const QString& pattern) {
  const QRegularExpression expression(
      QRegularExpression::anchoredPattern(QRegularExpression::escape(pattern)
                                              .replace(QLatin1String("\\*"), QLatin1String(".*"))
                                              .replace(QLatin1String("\\+"), QLatin1String(".+"))));
  return expression.match(text).hasMatch();
}

// The sleep's stdin is opened on the path, so the port stays open for 30 seconds or until the
// destructor kills it; started waits up to 10 seconds for the process.
PortHolder::PortHolder(const QString& path) {
  process_.setStandardInputFile(path);
  process_.start(QStringLiteral("sleep"), {QStringLiteral("30")});
}

PortHolder::~PortHolder() {
  process_.kill();
  process_.waitForFinished(10000);
}

bool PortHolder::started() {
  return process_.waitForStarted(10000);
}

// The file gets mode 0660 and, as root, the plugdev group, or gid 4242 when there is none;
// otherwise it keeps the user's own group. It returns the group's name, or its number when no
// group has that id.
QString make_port_file(const QString& path) {
  write_file(path, QByteArray());
  gid_t gid = ::getegid();
  if (::geteuid() == 0) {
    const group* plugdev = ::getgrnam("plugdev");
    gid = plugdev != nullptr ? plugdev->gr_gid : 4242;
  }
  const QByteArray name = QFile::encodeName(path);
  if (::chown(name.constData(), static_cast<uid_t>(-1), gid) != 0 ||
      ::chmod(name.constData(), 0660) != 0)
    qFatal("cannot give %s its group", name.constData());
  const group* entry = ::getgrgid(gid);
  return entry != nullptr ? QString::fromLocal8Bit(entry->gr_name) : QString::number(gid);
}

QString RecordedSession::path() const {
  return QStringLiteral(TEST_SOURCE_DIR "/esptool-output/%1/%2").arg(version, name);
}

// Each version's exit-codes.txt holds rows of "<case> exit <status>"; the third word is the
// status, and a row that lacks it gives 0.
QList<RecordedSession> recorded_sessions() {
  QList<RecordedSession> sessions;
  for (const QString version : {QStringLiteral("esptool-3.3"), QStringLiteral("esptool-4.12"),
                                QStringLiteral("esptool-5.3")}) {
    const QString codes =
        QStringLiteral(TEST_SOURCE_DIR "/esptool-output/%1/exit-codes.txt").arg(version);
    const QByteArray rows = read_file(codes);
    if (rows == "<unreadable>")
      qFatal("cannot read %s", qPrintable(codes));
    for (const QByteArray& row : rows.trimmed().split('\n')) {
      const QList<QByteArray> words = row.simplified().split(' '); // "<case> exit <status>"
      sessions.append({version, QString::fromLatin1(words[0]), words.value(2).toInt()});
    }
  }
  return sessions;
}
