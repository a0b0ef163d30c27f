// The catalogue and the download against a real HTTPS server on 127.0.0.1 with its own CA.
#include "firmware_source.h"
#include "fixtures.h"
#include "flasher_version.h"
#include "image_place.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The bytes of a body that is no image: one past the size limit, or one never looked at.
QByteArray pattern(int size) {
  QByteArray bytes;
  bytes.reserve(size);
  for (int i = 0; i < size; ++i)
    bytes.append(static_cast<char>(i % 256));
  return bytes;
}

// A file's owner and permission bits, or -1 for both when there is no file.
struct Mode {
  long owner = -1;
  long bits = -1;
};

Mode mode_of(const QString& path) {
  struct stat status {};
  if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
    return {};
  return {static_cast<long>(status.st_uid), static_cast<long>(status.st_mode & 07777)};
}

// The variables that say where the image goes; "<unset>" takes one away.
void set_variable(const char* name, const QString& value) {
  if (value == QLatin1String("<unset>"))
    qunsetenv(name);
  else
    qputenv(name, QFile::encodeName(value));
}

const char* const place_variables[] = {"TMPDIR", "XDG_CACHE_HOME", "HOME"};

// Another user's uid, for files that this user can neither use nor remove.
constexpr uid_t other_user = 65534;

// A board whose flash holds any image that the download takes.
const ImageTarget any_flash{.board = QStringLiteral("NodeMCU"),
                            .flash_size = QStringLiteral("16MB"),
                            .flash_size_given = true};

// The download as a run makes it, for such a board; yields the image's path, and lets it go.
std::optional<QString> download(const QString& url, const SourceContext& source) {
  const std::optional<FirmwareImage> image = download_firmware(url, any_flash, source);
  return image ? std::optional(image->path()) : std::nullopt;
}

} // namespace

class TestFirmwareSource : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void catalogue_entry_found();
  void catalogue_without_the_board_shows_no_box();
  void catalogue_failures_data();
  void catalogue_failures();

  void requests_name_the_program();
  void download_streams_the_image();
  void empty_body_is_refused();
  void second_download_replaces_the_first();
  void held_image_sends_the_next_download_beside_it();
  void hard_link_at_the_image_path_is_left_alone();
  void hard_link_made_while_the_reply_waits_is_refused();
  void download_error_status_leaves_earlier_image();
  void download_cut_midway_leaves_a_partial_file();
  void download_follows_at_most_five_redirects_data();
  void download_follows_at_most_five_redirects();
  void download_stops_past_16_mib_data();
  void download_stops_past_16_mib();
  void download_refusals_data();
  void download_refusals();
  void the_steps_are_told_data();
  void the_steps_are_told();
  void stalled_server_gives_up_data();
  void stalled_server_gives_up();
  void slow_body_arrives_whole();
  void stop_during_a_stalled_transfer_data();
  void stop_during_a_stalled_transfer();
  void image_path_that_is_not_ours_data();
  void image_path_that_is_not_ours();
  void earlier_image_of_ours_is_kept_private();
  void image_path_is_always_absolute_data();
  void image_path_is_always_absolute();
  void another_users_image_is_left_alone_data();
  void another_users_image_is_left_alone();
  void home_of_another_user_from_the_user_database();
  void own_folder_that_cannot_be_used_data();
  void own_folder_that_cannot_be_used();

private:
  SourceContext context();
  // Puts another user's firmware.bin in the temporary directory; false when not root.
  bool put_foreign_image() const;
  // {temp} stands for the test's temporary directory.
  QString in_temp(QString path) const {
    return path.replace(QLatin1String("{temp}"), temp_.path());
  }

  HttpsServer server_;
  Recorder recorder_;
  QStringList lines_; // what the steps said, in order
  QTemporaryDir temp_;
  QString working_directory_;
  QList<std::optional<QByteArray>> saved_variables_;
};

SourceContext TestFirmwareSource::context() {
  // Never the real user's home either.
  return {.show_error = recorder_.operations().show_error,
          .show_line = [this](const QString& line) { lines_.append(line); },
          .network = server_.network(),
          .temp_dir = temp_.path(),
          .user_home = temp_.filePath(QStringLiteral("cache/listed-home"))};
}

void TestFirmwareSource::initTestCase() {
  const QString problem = server_.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  QVERIFY(temp_.isValid());
  working_directory_ = QDir::currentPath();
  for (const char* name : place_variables)
    saved_variables_.append(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name))
                                                            : std::nullopt);
}

void TestFirmwareSource::init() {
  recorder_.clear();
  lines_.clear();
  QFile::remove(temp_.filePath(QStringLiteral("firmware.bin")));
  // Never the real user's cache.
  qputenv("XDG_CACHE_HOME", QFile::encodeName(temp_.filePath(QStringLiteral("cache"))));
  QDir(temp_.filePath(QStringLiteral("cache"))).removeRecursively();
}

void TestFirmwareSource::cleanup() {
  QDir::setCurrent(working_directory_);
  for (qsizetype i = 0; i < saved_variables_.size(); ++i)
    if (saved_variables_[i])
      qputenv(place_variables[i], *saved_variables_[i]);
    else
      qunsetenv(place_variables[i]);
}

bool TestFirmwareSource::put_foreign_image() const {
  if (::geteuid() != 0)
    return false;
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(path, "not yours");
  return ::chown(QFile::encodeName(path).constData(), other_user, other_user) == 0;
}

void TestFirmwareSource::catalogue_entry_found() {
  server_.put_catalogue(R"({"NodeMCU":{"url":"https://example.invalid/n.bin","chip":"esp8266"},)"
                        R"("Wemos D1":{"url":"w"}})");
  const auto entry = get_firmware_data(QStringLiteral("NodeMCU"), context());
  QVERIFY(entry);
  QCOMPARE(entry->toObject().value("url").toString(),
           QStringLiteral("https://example.invalid/n.bin"));
  QVERIFY(recorder_.log().isEmpty());
}

void TestFirmwareSource::catalogue_without_the_board_shows_no_box() {
  server_.put_catalogue(R"({"NodeMCU":{"url":"u"},"Wemos D1":{}})");
  for (const char* board : {"Velkor Lookout", "Wemos D1", "nodemcu", ""}) {
    QVERIFY2(!get_firmware_data(QString::fromUtf8(board), context()), board);
    QVERIFY2(recorder_.log().isEmpty(), board);
  }
}

void TestFirmwareSource::catalogue_failures_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QByteArray>("body"); // the catalogue's body, when path is its own
  QTest::addColumn<bool>("trust_other_ca");
  QTest::addColumn<QString>("reason"); // * and + where a library's words go (see matches())

  const QString catalogue = QStringLiteral("/firmware/node/firmware-mapping.json");
  QTest::newRow("404") << "/status/404" << QByteArray() << false << "*404*";
  QTest::newRow("500") << "/status/500" << QByteArray() << false << "*500*";
  QTest::newRow("untrusted certificate") << catalogue << QByteArray("{}") << true << "+";
  QTest::newRow("broken transfer") << "/cut/1000" << QByteArray() << false << "+";
  QTest::newRow("redirect down to plain http")
      << "/redirect?to=http%3A%2F%2F127.0.0.1%3A9%2Fa.json" << QByteArray() << false
      << "the server redirected the catalogue to an address that is not https, which is refused";
  QTest::newRow("not JSON") << catalogue << QByteArray("<html>oops</html>") << false
                            << "the catalogue is not valid JSON (+ at byte 1)";
  QTest::newRow("top level not an object")
      << catalogue << QByteArray("[1,2]") << false << "the catalogue is not a JSON object";
}

void TestFirmwareSource::catalogue_failures() {
  QFETCH(QString, path);
  QFETCH(QByteArray, body);
  QFETCH(bool, trust_other_ca);
  QFETCH(QString, reason);
  if (!body.isEmpty())
    server_.put_catalogue(body);
  SourceContext run = context();
  run.network.catalogue_url = server_.url(path);
  if (trust_other_ca)
    run.network.ca_file = server_.other_ca_file();
  QVERIFY(!get_firmware_data(QStringLiteral("NodeMCU"), run));
  const QStringList boxes = recorder_.boxes();
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(matches(boxes[0], "Error: Failed to retrieve firmware data: " + reason),
           qPrintable(boxes[0]));
}

// The catalogue's request and the image's are made with the same settings.
void TestFirmwareSource::requests_name_the_program() {
  QByteArray echoed;
  const HttpResult result =
      http_get({.url = server_.url(QStringLiteral("/headers")), .max_size = 65536},
               server_.network(), {}, [&echoed](const char* data, size_t size) {
                 echoed.append(data, static_cast<qsizetype>(size));
                 return size;
               });
  QVERIFY2(!result.failed(), qPrintable(result.problem));
  QVERIFY(QByteArrayView(flasher_version).size() >= 3);
  QVERIFY2(echoed.split('\n').contains(QByteArray("User-Agent: velkor-flasher/") + flasher_version),
           echoed.constData());
}

void TestFirmwareSource::download_streams_the_image() {
  // Many receive buffers' worth, in pieces, and not a whole number of them.
  const int size = 3 * 1024 * 1024 + 16;
  const auto path = download(server_.url(QStringLiteral("/bytes/%1").arg(size)), context());
  QCOMPARE(path, temp_.filePath(QStringLiteral("firmware.bin")));
  QVERIFY(recorder_.log().isEmpty());
  QCOMPARE(read_file(*path), firmware_image(size));
}

void TestFirmwareSource::empty_body_is_refused() {
  const QString url = server_.url(QStringLiteral("/bytes/0"));
  QVERIFY(!download(url, context()));
  const QString empty = QStringLiteral("the file at %1 is empty").arg(url);
  QCOMPARE(recorder_.boxes(), QStringList{"Download Error: Failed to download firmware: " + empty});
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  QVERIFY(QFileInfo(path).isFile());
  QCOMPARE(QFileInfo(path).size(), 0);
  QCOMPARE(mode_of(path).bits, 0600); // a new file is its owner's alone
}

void TestFirmwareSource::second_download_replaces_the_first() {
  QVERIFY(download(server_.url(QStringLiteral("/bytes/50000")), context()));
  const auto path = download(server_.url(QStringLiteral("/bytes/320")), context());
  QVERIFY(path);
  QCOMPARE(read_file(*path), firmware_image(320));
}

void TestFirmwareSource::held_image_sends_the_next_download_beside_it() {
  // Two windows of one user: the first run's tool still reads firmware.bin.
  const QString shared = temp_.filePath(QStringLiteral("firmware.bin"));
  std::optional<FirmwareImage> first =
      download_firmware(server_.url(QStringLiteral("/bytes/4096")), any_flash, context());
  QVERIFY(first);
  QCOMPARE(first->path(), shared);

  std::optional<FirmwareImage> second =
      download_firmware(server_.url(QStringLiteral("/bytes/8192")), any_flash, context());
  QVERIFY2(second, qPrintable(recorder_.boxes().join('\n')));
  const QString beside = second->path();
  QCOMPARE(QFileInfo(beside).path(), temp_.path());
  QVERIFY2(matches(QFileInfo(beside).fileName(), "firmware-+.bin"), qPrintable(beside));
  QCOMPARE(mode_of(beside).bits, 0600);
  QCOMPARE(read_file(shared), firmware_image(4096));
  QCOMPARE(read_file(beside), firmware_image(8192));
  second.reset();
  QVERIFY(!QFileInfo::exists(beside)); // gone with its run

  // One refused goes too.
  QVERIFY(!download(server_.url(QStringLiteral("/bytes/100")), context()));
  QCOMPARE(QDir(temp_.path()).entryList({QStringLiteral("firmware*")}, QDir::Files),
           QStringList{"firmware.bin"});
  QCOMPARE(read_file(shared), firmware_image(4096));

  first.reset();
  QCOMPARE(download(server_.url(QStringLiteral("/bytes/1024")), context()), shared);
  QCOMPARE(read_file(shared), firmware_image(1024));
}

void TestFirmwareSource::hard_link_at_the_image_path_is_left_alone() {
  // Where hard links are not protected, anybody may give a file of the user's a second name at
  // the shared path; it stays as it is, and the image goes to the user's own folder.
  const QString thesis = temp_.filePath(QStringLiteral("thesis.txt"));
  const QString shared = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(thesis, "the user's thesis");
  QCOMPARE(::link(QFile::encodeName(thesis).constData(), QFile::encodeName(shared).constData()), 0);
  const auto removed = qScopeGuard([&] { QFile::remove(thesis); });
  QCOMPARE(download(server_.url(QStringLiteral("/bytes/1024")), context()),
           temp_.filePath(QStringLiteral("cache/velkor-flasher/firmware.bin")));
  QCOMPARE(recorder_.boxes(), QStringList());
  QCOMPARE(read_file(thesis), QByteArray("the user's thesis"));

  // And one at the image path in that folder is refused.
  const QString own = temp_.filePath(QStringLiteral("cache/velkor-flasher/firmware.bin"));
  QVERIFY(QFile::remove(own));
  QCOMPARE(::link(QFile::encodeName(thesis).constData(), QFile::encodeName(own).constData()), 0);
  QVERIFY(!download(server_.url(QStringLiteral("/bytes/1024")), context()));
  QCOMPARE(recorder_.boxes(),
           QStringList{"Download Error: Failed to download firmware: cannot write " + own +
                       ": it has more than one hard link, which is refused"});
  QCOMPARE(read_file(thesis), QByteArray("the user's thesis"));
}

void TestFirmwareSource::hard_link_made_while_the_reply_waits_is_refused() {
  // The place is chosen before the request goes out. A hard link put at firmware.bin after that,
  // while the server has sent its headers and holds the body back, is refused by the file's own
  // check when the first byte arrives, and the linked file stays as it was.
  const QString thesis = temp_.filePath(QStringLiteral("thesis.txt"));
  const QString shared = temp_.filePath(QStringLiteral("firmware.bin"));
  const QString mark = temp_.filePath(QStringLiteral("headers sent"));
  write_file(thesis, "the user's thesis");
  const auto removed = qScopeGuard([&] { QFile::remove(thesis); });
  const SourceContext source = context();
  const QString url =
      server_.url(QStringLiteral("/hold/1024?mark=") + QUrl::toPercentEncoding(mark));
  std::optional<QString> result;
  std::thread downloading([&] { result = download(url, source); });
  // However the test ends, the server is let go on and the download ends.
  auto joined = qScopeGuard([&] {
    QFile::remove(mark);
    downloading.join();
  });
  QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(mark); }, 10000));
  QVERIFY(!QFileInfo::exists(shared));
  QCOMPARE(::link(QFile::encodeName(thesis).constData(), QFile::encodeName(shared).constData()), 0);
  joined.dismiss();
  const bool let_go = QFile::remove(mark);
  downloading.join();
  QVERIFY(let_go);

  QVERIFY(!result);
  QCOMPARE(recorder_.boxes(),
           QStringList{"Download Error: Failed to download firmware: cannot write " + shared +
                       ": it has more than one hard link, which is refused"});
  QCOMPARE(read_file(thesis), QByteArray("the user's thesis"));
}

void TestFirmwareSource::download_error_status_leaves_earlier_image() {
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(path, "earlier image");
  QVERIFY(!download(server_.url(QStringLiteral("/status/404")), context()));
  const QStringList boxes = recorder_.boxes();
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(matches(boxes[0], "Download Error: Failed to download firmware: *404*"),
           qPrintable(boxes[0]));
  QCOMPARE(read_file(path), QByteArray("earlier image"));
}

void TestFirmwareSource::download_cut_midway_leaves_a_partial_file() {
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(path, "earlier image");
  QVERIFY(!download(server_.url(QStringLiteral("/cut/100000")), context()));
  const QStringList boxes = recorder_.boxes();
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].startsWith("Download Error: Failed to download firmware: "),
           qPrintable(boxes[0]));
  QCOMPARE(read_file(path), firmware_image(200000).left(100000));
}

void TestFirmwareSource::download_follows_at_most_five_redirects_data() {
  QTest::addColumn<int>("redirects");
  QTest::newRow("two redirects are followed") << 2;
  QTest::newRow("five redirects are followed") << 5;
  QTest::newRow("six redirects are refused") << 6;
}

void TestFirmwareSource::download_follows_at_most_five_redirects() {
  QFETCH(int, redirects);
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(path, "earlier image");
  QString url = server_.url(QStringLiteral("/bytes/1024"));
  for (int i = 0; i < redirects; ++i)
    url = server_.url(QStringLiteral("/redirect?to=") + QUrl::toPercentEncoding(url));

  const auto result = download(url, context());

  if (redirects <= 5) {
    QVERIFY2(result, qPrintable(recorder_.boxes().join('\n')));
    QCOMPARE(read_file(*result), firmware_image(1024));
    return;
  }
  QVERIFY(!result);
  QCOMPARE(recorder_.boxes(),
           QStringList{"Download Error: Failed to download firmware: the server redirected the "
                       "image more than 5 times, which is taken for a loop"});
  QCOMPARE(read_file(path), QByteArray("earlier image"));
}

void TestFirmwareSource::download_stops_past_16_mib_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("left_behind"); // "image", "earlier image" or "part of the image"

  QTest::newRow("16 MiB, length declared") << "/bytes/16777216"
                                           << "image";
  QTest::newRow("16 MiB, no length declared") << "/chunked/16777216"
                                              << "image";
  // One byte of the body and then silence: only a refusal of the declared length ends it before
  // the stall limit does.
  QTest::newRow("a byte more, length declared") << "/stall/16777217"
                                                << "earlier image";
  QTest::newRow("a byte more, no length declared") << "/chunked/16777217"
                                                   << "part of the image";
}

void TestFirmwareSource::download_stops_past_16_mib() {
  QFETCH(QString, path);
  QFETCH(QString, left_behind);
  const int limit = 16 * 1024 * 1024;
  const QString image = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(image, "earlier image");
  SourceContext run = context();
  run.network.stall_timeout = std::chrono::seconds(1);

  const auto result = download(server_.url(path), run);

  const QByteArray written = read_file(image);
  if (left_behind == "image") {
    QCOMPARE(result, image);
    QVERIFY(recorder_.log().isEmpty());
    QCOMPARE(written.size(), limit);
    QVERIFY(written == firmware_image(limit));
    return;
  }
  QVERIFY(!result);
  QCOMPARE(recorder_.boxes(), QStringList{"Download Error: Failed to download firmware: the image "
                                          "is larger than 16 MiB, which no ESP8266 can hold"});
  if (left_behind == "earlier image") {
    QCOMPARE(written, QByteArray("earlier image"));
  } else {
    QVERIFY2(written.size() > 0 && written.size() <= limit,
             qPrintable(QString::number(written.size())));
    QVERIFY(written == pattern(static_cast<int>(written.size())));
  }
}

void TestFirmwareSource::download_refusals_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<bool>("trust_other_ca");
  QTest::addColumn<QString>("reason"); // + where a library's words go (see matches())

  const QString not_web =
      QStringLiteral("the address is not an http or https address, which is refused");
  QTest::newRow("untrusted certificate") << "/bytes/10" << true << "+";
  QTest::newRow("certificate for another host name") << "//localhost/bytes/10" << false << "+";
  QTest::newRow("file URL from the catalogue") << "file:///etc/hostname" << false << not_web;
  QTest::newRow("ftp URL from the catalogue") << "ftp://127.0.0.1/firmware.bin" << false << not_web;
  // libcurl would guess http for it and fetch it.
  QTest::newRow("address without a scheme") << "{host}/bytes/10" << false << not_web;
  // The same rule as for the catalogue's entries, which refuse it before any download.
  QTest::newRow("address without a host") << "https:///bytes/10" << false << not_web;
  QTest::newRow("redirect down to plain http")
      << "/redirect?to=http%3A%2F%2F127.0.0.1%3A9%2Fa.bin" << false
      << "the server redirected the image to an address that is not https, which is refused";
  QTest::newRow("redirect loop")
      << "/loop" << false
      << "the server redirected the image more than 5 times, which is taken for a loop";
  QTest::newRow("empty URL") << "" << false << not_web;
}

void TestFirmwareSource::download_refusals() {
  QFETCH(QString, url);
  QFETCH(bool, trust_other_ca);
  QFETCH(QString, reason);
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(path, "earlier image");
  SourceContext run = context();
  if (trust_other_ca)
    run.network.ca_file = server_.other_ca_file();
  if (url.startsWith(QLatin1String("//localhost")))
    url = server_.url(url.mid(11))
              .replace(QLatin1String("//127.0.0.1"), QLatin1String("//localhost"));
  else if (url.startsWith('/'))
    url = server_.url(url);
  else if (url.startsWith(QLatin1String("{host}")))
    url = server_.url(url.mid(6)).section(QLatin1String("://"), 1);
  QVERIFY(!download(url, run));
  const QStringList boxes = recorder_.boxes();
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(matches(boxes[0], "Download Error: Failed to download firmware: " + reason),
           qPrintable(boxes[0]));
  QCOMPARE(read_file(path), QByteArray("earlier image"));
}

void TestFirmwareSource::the_steps_are_told_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QStringList>("lines"); // after the download's own

  QTest::newRow("an image whose length is announced")
      << "/bytes/3145744"
      << QStringList{"Receiving 3,145,744 bytes ...",
                     "Image checked: 3,145,744 bytes, an ESP8266 image, fits the 16MB flash."};
  QTest::newRow("an image sent in chunks, its length not announced")
      << "/chunked/4096"
      << QStringList{"Image checked: 4,096 bytes, an ESP8266 image, fits the 16MB flash."};
  QTest::newRow("after a redirect, the length of the image's reply")
      << "/redirect?to=%2Fbytes%2F64"
      << QStringList{"Receiving 64 bytes ...", "Image checked: 64 bytes, an ESP8266 image, "
                                               "fits the 16MB flash."};
  QTest::newRow("a refused image has no verdict")
      << "/bytes/100" << QStringList{"Receiving 100 bytes ..."};
}

void TestFirmwareSource::the_steps_are_told() {
  QFETCH(QString, path);
  QFETCH(QStringList, lines);
  download(server_.url(path), context());
  QCOMPARE(lines_, QStringList{"Downloading the image from 127.0.0.1 ..."} + lines);
}

void TestFirmwareSource::stalled_server_gives_up_data() {
  QTest::addColumn<QString>("url"); // {mute}: a server that never completes a handshake
  QTest::addColumn<bool>("catalogue");
  QTest::addColumn<QString>("box");
  QTest::addColumn<QString>("quiet"); // the line said while it waits

  const QString stalled =
      QStringLiteral("Download Error: Failed to download firmware: the server sent no data for "
                     "0.6 seconds");
  const QString waits = QStringLiteral(
      "Nothing received from 127.0.0.1 for 0.05 seconds; waiting up to 0.55 seconds more.");
  QTest::newRow("a body that stops") << "/stall" << false << stalled << waits;
  QTest::newRow("a reply that never comes") << "/silent" << false << stalled << waits;
  QTest::newRow("a catalogue whose reply never comes") << "/silent" << true
                                                       << "Error: Failed to retrieve firmware "
                                                          "data: the server sent no data for 0.6 "
                                                          "seconds"
                                                       << waits;
  QTest::newRow("a connection never made")
      << "{mute}" << true
      << "Error: Failed to retrieve firmware data: no connection to the server could be made "
         "within 0.6 seconds"
      << "No connection to 127.0.0.1 after 0.05 seconds; waiting up to 0.55 seconds more.";
}

void TestFirmwareSource::stalled_server_gives_up() {
  // The built-in limits are 30 s and 60 s, and the user is told of the wait after 10 s. Only
  // the limit that the row waits out is short; the other is long enough for any machine. The
  // notice must come between 0.05 s and the limit: a worker thread that a loaded machine wakes
  // some 0.15 s late passes both at once, and the notice is rightly not told, so the limit
  // leaves half a second for that.
  QFETCH(QString, url);
  QFETCH(bool, catalogue);
  QFETCH(QString, box);
  QFETCH(QString, quiet);
  SourceContext run = context();
  run.network.stall_timeout = std::chrono::milliseconds(url == "{mute}" ? 10000 : 600);
  run.network.connect_timeout = std::chrono::milliseconds(url == "{mute}" ? 600 : 10000);
  run.network.quiet_notice = std::chrono::milliseconds(50);
  url = url == "{mute}" ? server_.mute_url() : server_.url(url);
  if (catalogue) {
    run.network.catalogue_url = url;
    QVERIFY(!get_firmware_data(QStringLiteral("NodeMCU"), run));
  } else {
    QVERIFY(!download(url, run));
  }
  QCOMPARE(recorder_.boxes(), QStringList{box});
  // A slow handshake may have had a quiet spell of its own before; the one waited out is told.
  QVERIFY2(lines_.contains(quiet), qPrintable(lines_.join('\n')));
}

void TestFirmwareSource::slow_body_arrives_whole() {
  // Five pieces, 250 ms apart: each gap is well past the notice and well inside the stall
  // limit, and the whole takes longer than the stall limit and the connect limit both. So the
  // connect limit must not hold for the whole transfer, each piece must start the quiet time
  // again, and each gap must be told once.
  SourceContext run = context();
  run.network.connect_timeout = std::chrono::milliseconds(500);
  run.network.stall_timeout = std::chrono::milliseconds(400);
  run.network.quiet_notice = std::chrono::milliseconds(100);
  const std::optional<QString> path =
      download(server_.url(QStringLiteral("/slow/8192?pieces=5&gap=250")), run);
  QVERIFY2(path, qPrintable(recorder_.boxes().join('\n')));
  QCOMPARE(read_file(*path).size(), 8192);
  // The handshake may have had a quiet spell of its own; the body's begin with its reply.
  const QStringList body_lines = lines_.mid(lines_.indexOf("Receiving 8,192 bytes ..."));
  QCOMPARE(body_lines.filter(QStringLiteral("Nothing received")).size(), 4);
}

void TestFirmwareSource::stop_during_a_stalled_transfer_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<bool>("catalogue");
  QTest::newRow("a download, after the first byte of the body") << "/stall/100000" << false;
  QTest::newRow("a catalogue, waiting for the reply") << "/silent" << true;
}

void TestFirmwareSource::stop_during_a_stalled_transfer() {
  // The limits lie far beyond the wait below: only the stop can end the transfer in time.
  QFETCH(QString, path);
  QFETCH(bool, catalogue);
  std::atomic<bool> stop = false;
  std::atomic<bool> ended = false;
  std::atomic<bool> under_way = false;
  SourceContext run = context();
  run.stop = &stop;
  run.network.stall_timeout = std::chrono::seconds(20);
  // Told after a wait that shows the request to be out, and the server not answering; and
  // after libcurl's own timers of the connection (its 200 ms for a second address among them),
  // which would look at the flag in their stead.
  run.network.quiet_notice = std::chrono::milliseconds(300);
  run.show_line = [&under_way](const QString& line) {
    if (line.startsWith(QLatin1String("Nothing received")))
      under_way = true;
  };
  run.network.catalogue_url = server_.url(path);
  bool failed = false;
  std::thread worker([&] {
    failed = catalogue ? !get_firmware_data(QStringLiteral("NodeMCU"), run)
                       : !download(server_.url(path), run);
    ended = true;
  });
  const bool waiting = QTest::qWaitFor([&under_way] { return under_way.load(); }, 10000);
  QElapsedTimer since_the_stop;
  since_the_stop.start();
  stop = true;
  const bool stopped = QTest::qWaitFor([&ended] { return ended.load(); }, 10000);
  const qint64 stop_ms = since_the_stop.elapsed();
  worker.join();
  QVERIFY(waiting);
  QVERIFY2(stopped, "the transfer went on after the stop");
  // The flag is looked at every 50 ms; a user who quits takes a fifth of a second for "at once".
  QVERIFY2(stop_ms < 500, qPrintable(QStringLiteral("the stop took %1 ms").arg(stop_ms)));
  QVERIFY(failed);
}

void TestFirmwareSource::image_path_that_is_not_ours_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("reason");
  QTest::newRow("symbolic link") << "link"
                                 << "it is a symbolic link, which is not followed";
  QTest::newRow("FIFO, which must not hang the run") << "fifo"
                                                     << "it is not a regular file";
  QTest::newRow("directory") << "directory"
                             << "Is a directory";
}

void TestFirmwareSource::image_path_that_is_not_ours() {
  QFETCH(QString, kind);
  QFETCH(QString, reason);
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  const QString target = temp_.filePath(QStringLiteral("target"));
  write_file(target, "not yours");
  const QByteArray native = QFile::encodeName(path);
  if (kind == "link")
    QVERIFY(QFile::link(target, path));
  else if (kind == "fifo")
    QCOMPARE(::mkfifo(native.constData(), 0600), 0);
  else
    QVERIFY(QDir().mkdir(path));
  QVERIFY(!download(server_.url(QStringLiteral("/bytes/100")), context()));
  QCOMPARE(recorder_.boxes(),
           QStringList{"Download Error: Failed to download firmware: cannot write " + path + ": " +
                       reason});
  QCOMPARE(read_file(target), QByteArray("not yours"));
  QFile::remove(path);
  QDir().rmdir(path);
}

void TestFirmwareSource::earlier_image_of_ours_is_kept_private() {
  const QString path = temp_.filePath(QStringLiteral("firmware.bin"));
  write_file(path, QByteArray(5000, 'x'));
  QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadOther));
  QVERIFY(download(server_.url(QStringLiteral("/bytes/32")), context()));
  QCOMPARE(read_file(path), firmware_image(32));
  struct stat status {};
  QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
  QCOMPARE(status.st_mode & 07777, 0600u);
}

void TestFirmwareSource::image_path_is_always_absolute_data() {
  QTest::addColumn<QString>("tmpdir"); // TMPDIR, or <unset>
  QTest::addColumn<QString>("expected");

  QTest::newRow("TMPDIR not set") << "<unset>"
                                  << "/tmp";
  QTest::newRow("TMPDIR empty") << ""
                                << "/tmp";
  QTest::newRow("TMPDIR relative, a folder in the working directory") << "build"
                                                                      << "/tmp";
  QTest::newRow("TMPDIR relative and missing") << "tmp"
                                               << "/tmp";
  QTest::newRow("TMPDIR absolute and missing") << "{temp}/missing"
                                               << "/tmp";
  QTest::newRow("TMPDIR a file") << "{temp}/project/firmware.bin"
                                 << "/tmp";
  QTest::newRow("TMPDIR a folder") << "{temp}/tmp"
                                   << "{temp}/tmp";
  QTest::newRow("TMPDIR a folder, with a slash at its end") << "{temp}/tmp/"
                                                            << "{temp}/tmp";
}

void TestFirmwareSource::image_path_is_always_absolute() {
  // Started from an ESP project's folder, where the user's own build lies.
  QFETCH(QString, tmpdir);
  QFETCH(QString, expected);
  expected = in_temp(expected);
  const QString project = temp_.filePath(QStringLiteral("project"));
  const QString own_build = QDir(project).filePath(QStringLiteral("firmware.bin"));
  QDir(project).removeRecursively();
  QVERIFY(QDir().mkpath(QDir(project).filePath(QStringLiteral("build"))));
  QVERIFY(QDir().mkpath(temp_.filePath(QStringLiteral("tmp"))));
  write_file(own_build, "the user's own build");
  QVERIFY(QFile::setPermissions(own_build, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadGroup | QFileDevice::ReadOther));
  QVERIFY(QDir::setCurrent(project));
  set_variable("TMPDIR", in_temp(tmpdir));

  SourceContext run = context();
  run.temp_dir.clear();
  // /tmp is the machine's: an image of another user's there sends ours to our own folder.
  const QString shared = QDir(expected).filePath(QStringLiteral("firmware.bin"));
  const Mode before = mode_of(shared);
  const QString path = before.owner >= 0 && before.owner != ::geteuid()
                           ? temp_.filePath(QStringLiteral("cache/velkor-flasher/firmware.bin"))
                           : shared;
  const auto as_found = qScopeGuard([&] {
    if (before.owner < 0)
      QFile::remove(shared);
  });
  const std::optional<QString> result = download(server_.url(QStringLiteral("/bytes/1024")), run);

  QCOMPARE(read_file(own_build), QByteArray("the user's own build"));
  QCOMPARE(mode_of(own_build).bits, 0644);
  QVERIFY(!QFileInfo::exists(QDir(project).filePath(QStringLiteral("build/firmware.bin"))));
  QVERIFY(!QFileInfo::exists(QDir(project).filePath(QStringLiteral("tmp"))));
  QVERIFY2(result, qPrintable(recorder_.boxes().join('\n')));
  QCOMPARE(*result, path);
  QCOMPARE(read_file(path), firmware_image(1024));
  QCOMPARE(system_temp_dir(), expected);
}

void TestFirmwareSource::another_users_image_is_left_alone_data() {
  QTest::addColumn<QString>("cache_home");    // XDG_CACHE_HOME, or <unset>
  QTest::addColumn<bool>("cache_of_another"); // XDG_CACHE_HOME is a folder of another user's
  QTest::addColumn<bool>("home_of_another");  // HOME belongs to another user
  QTest::addColumn<int>("folder_mode");       // of the program's folder beforehand; 0: none
  QTest::addColumn<QString>("folder");        // where the image goes instead

  QTest::newRow("XDG_CACHE_HOME") << "{temp}/cache/xdg" << false << false << 0
                                  << "{temp}/cache/xdg/velkor-flasher";
  QTest::newRow("no XDG_CACHE_HOME: ~/.cache, made for the user alone")
      << "<unset>" << false << false << 0 << "{temp}/cache/home/.cache/velkor-flasher";
  QTest::newRow("relative XDG_CACHE_HOME, which does not count")
      << "cache" << false << false << 0 << "{temp}/cache/home/.cache/velkor-flasher";
  QTest::newRow("the folder there, open to everybody: kept to its owner")
      << "{temp}/cache/xdg" << false << false << 0777 << "{temp}/cache/xdg/velkor-flasher";
  // Root started with sudo -E: nothing is made in the calling user's home or cache.
  QTest::newRow("HOME of another user's: the home that the user database gives")
      << "<unset>" << false << true << 0 << "{temp}/cache/listed-home/.cache/velkor-flasher";
  QTest::newRow("XDG_CACHE_HOME of another user's: ~/.cache")
      << "{temp}/cache/theirs" << true << false << 0 << "{temp}/cache/home/.cache/velkor-flasher";
  QTest::newRow("XDG_CACHE_HOME and HOME of another user's: the user database's home")
      << "{temp}/cache/theirs" << true << true << 0
      << "{temp}/cache/listed-home/.cache/velkor-flasher";
}

void TestFirmwareSource::another_users_image_is_left_alone() {
  // /tmp is sticky: another user's firmware.bin there can be neither used nor removed.
  QFETCH(QString, cache_home);
  QFETCH(bool, cache_of_another);
  QFETCH(bool, home_of_another);
  QFETCH(int, folder_mode);
  QFETCH(QString, folder);
  folder = in_temp(folder);
  if (!put_foreign_image())
    QSKIP("only root can make a file that belongs to another user");
  set_variable("XDG_CACHE_HOME", in_temp(cache_home));
  if (cache_of_another) {
    QVERIFY(QDir().mkpath(in_temp(cache_home)));
    QCOMPARE(::chown(QFile::encodeName(in_temp(cache_home)).constData(), other_user, other_user),
             0);
  }
  const QString home = temp_.filePath(QStringLiteral("cache/home"));
  set_variable("HOME", home);
  if (home_of_another) {
    QVERIFY(QDir().mkpath(home));
    QCOMPARE(::chown(QFile::encodeName(home).constData(), other_user, other_user), 0);
  }
  if (folder_mode != 0) {
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), folder_mode), 0);
  }
  const QString path = QDir(folder).filePath(QStringLiteral("firmware.bin"));
  const QString foreign = temp_.filePath(QStringLiteral("firmware.bin"));

  QCOMPARE(download(server_.url(QStringLiteral("/bytes/1024")), context()), path);
  QCOMPARE(download(server_.url(QStringLiteral("/bytes/320")), context()), path);

  QCOMPARE(recorder_.boxes(), QStringList());
  QCOMPARE(read_file(path), firmware_image(320));
  QCOMPARE(mode_of(path).bits, 0600);
  QCOMPARE(mode_of(folder).bits, 0700);
  if (cache_home == QLatin1String("<unset>"))
    QCOMPARE(mode_of(QFileInfo(folder).path()).bits, 0700); // ~/.cache, made here
  QCOMPARE(read_file(foreign), QByteArray("not yours"));
  QCOMPARE(mode_of(foreign).owner, static_cast<long>(other_user));
  if (home_of_another)
    QCOMPARE(QDir(home).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList());
  if (cache_of_another)
    QCOMPARE(
        QDir(in_temp(cache_home)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
        QStringList());
}

void TestFirmwareSource::home_of_another_user_from_the_user_database() {
  // Root started with sudo -E keeps the calling user's HOME. With no home handed in, the one
  // the user database gives for the effective user is taken, as getpwuid(3) answers it.
  const QString home = temp_.filePath(QStringLiteral("cache/home"));
  QVERIFY(QDir().mkpath(home));
  if (::geteuid() == 0)
    QCOMPARE(::chown(QFile::encodeName(home).constData(), other_user, other_user), 0);
  // Anybody else is not root, who owns the root folder.
  set_variable("HOME", ::geteuid() == 0 ? home : QStringLiteral("/"));
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr)
    QSKIP("the user database has no entry for this user");
  const QString listed = QFile::decodeName(entry->pw_dir);
  QVERIFY(QDir::isAbsolutePath(listed));
  QCOMPARE(home_folder(QString()), listed);
  // One handed in is taken instead, and an own HOME is kept.
  QCOMPARE(home_folder(QStringLiteral("/home/ada")), QStringLiteral("/home/ada"));
  set_variable("HOME", temp_.filePath(QStringLiteral("cache")));
  QCOMPARE(home_folder(QString()), temp_.filePath(QStringLiteral("cache")));
}

void TestFirmwareSource::own_folder_that_cannot_be_used_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("reason"); // after "cannot write ..."; + where the system's words go

  const QString instead =
      QStringLiteral("{shared}: it belongs to another user, and the folder to use instead, "
                     "{folder}, cannot be used: ");
  QTest::newRow("folder is a symbolic link")
      << "link" << instead + "it is a symbolic link, which is not followed";
  QTest::newRow("folder is a file") << "file" << instead + "it is not a folder";
  QTest::newRow("folder of another user's") << "foreign" << instead + "it belongs to another user";
  QTest::newRow("cache folder that cannot be made") << "unmakeable" << instead + "+";
  QTest::newRow("no home folder")
      << "no home"
      << "{shared}: it belongs to another user, and there is no home folder (HOME) to use instead";
  QTest::newRow("cache folder to be made in another user's folder")
      << "in foreign" << instead + "it would be made in {foreign}, which belongs to another user";
  QTest::newRow("link in place of the image in the folder")
      << "image link"
      << "{folder}/firmware.bin: it is a symbolic link, which is not followed";
  QTest::newRow("another user's image in the folder")
      << "foreign image"
      << "{folder}/firmware.bin: it belongs to another user";
}

void TestFirmwareSource::own_folder_that_cannot_be_used() {
  // Every check that the shared path has holds in the user's own folder too.
  QFETCH(QString, kind);
  QFETCH(QString, reason);
  if (!put_foreign_image())
    QSKIP("only root can make a file that belongs to another user");
  const QString cache = temp_.filePath(QStringLiteral("cache"));
  const QString folder = QDir(cache).filePath(QStringLiteral("velkor-flasher"));
  const QString elsewhere = temp_.filePath(QStringLiteral("cache/elsewhere"));
  QVERIFY(QDir().mkpath(elsewhere));
  const QString own_file = QDir(elsewhere).filePath(QStringLiteral("own file"));
  write_file(own_file, "the user's own file");
  const QString foreign = temp_.filePath(QStringLiteral("cache/theirs"));
  if (kind == "link") {
    QVERIFY(QFile::link(elsewhere, folder));
  } else if (kind == "file") {
    write_file(folder, "a file");
  } else if (kind == "foreign") {
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chown(QFile::encodeName(folder).constData(), other_user, other_user), 0);
  } else if (kind == "unmakeable") {
    qputenv("XDG_CACHE_HOME", QFile::encodeName(own_file + "/cache"));
  } else if (kind == "no home") {
    qunsetenv("XDG_CACHE_HOME");
    qunsetenv("HOME");
  } else if (kind == "in foreign") {
    QVERIFY(QDir().mkpath(foreign));
    QCOMPARE(::chown(QFile::encodeName(foreign).constData(), other_user, other_user), 0);
    qputenv("XDG_CACHE_HOME", QFile::encodeName(foreign + "/cache"));
  } else if (kind == "foreign image") {
    QVERIFY(QDir().mkpath(folder));
    const QString image = QDir(folder).filePath(QStringLiteral("firmware.bin"));
    write_file(image, "not yours either");
    QCOMPARE(::chown(QFile::encodeName(image).constData(), other_user, other_user), 0);
  } else {
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::link(own_file, QDir(folder).filePath(QStringLiteral("firmware.bin"))));
  }
  const QString shown_folder = kind == "unmakeable"   ? own_file + "/cache/velkor-flasher"
                               : kind == "in foreign" ? foreign + "/cache/velkor-flasher"
                                                      : folder;

  QVERIFY(!download(server_.url(QStringLiteral("/bytes/100")), context()));

  const QStringList boxes = recorder_.boxes();
  QCOMPARE(boxes.size(), 1);
  const QString expected =
      QStringLiteral("Download Error: Failed to download firmware: cannot "
                     "write ") +
      QString(reason)
          .replace(QLatin1String("{shared}"), temp_.filePath(QStringLiteral("firmware.bin")))
          .replace(QLatin1String("{folder}"), shown_folder)
          .replace(QLatin1String("{foreign}"), foreign);
  QVERIFY2(matches(boxes[0], expected), qPrintable(boxes[0]));
  QCOMPARE(read_file(own_file), QByteArray("the user's own file"));
  if (kind == "in foreign")
    QCOMPARE(QDir(foreign).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
  if (kind == "foreign image")
    QCOMPARE(read_file(QDir(folder).filePath(QStringLiteral("firmware.bin"))),
             QByteArray("not yours either"));
  QCOMPARE(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
           QStringList{"own file"});
  QCOMPARE(read_file(temp_.filePath(QStringLiteral("firmware.bin"))), QByteArray("not yours"));
}

QTEST_GUILESS_MAIN(TestFirmwareSource)
#include "test_firmware_source.moc"
